/*
 * Checks the data-packet reader and the two HTML renderers built on it, using fixed XML.
 * ReadDataPacket takes the field names from METADATA and gives one value per field for each ROW.
 * OrganisationBlock renders the first record and AddresseeTable renders records as a table. Both
 * renderers answer "<p>Not set</p>" when the input is empty or cannot be read.
 */
#include "mailbox/data_packet.h"

#include <gtest/gtest.h>

#include <string>

namespace mailbox {
namespace {

// The first row uses entity and numeric character references and has no Locality attribute. The
// second row gives NAME only, so every absent attribute must read as an empty value.
constexpr std::string_view kOrganisation =
    "<?xml version=\"1.0\" standalone=\"yes\"?><DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
    "<FIELD attrname=\"NAME\" fieldtype=\"string\" WIDTH=\"40\"/>"
    "<FIELD attrname=\"Address\" fieldtype=\"string\" WIDTH=\"80\"/>"
    "<FIELD attrname=\"Locality\" fieldtype=\"string\" WIDTH=\"40\"/>"
    "<FIELD attrname=\"Phone\" fieldtype=\"string\" WIDTH=\"20\"/>"
    "</FIELDS><PARAMS/></METADATA><ROWDATA>"
    "<ROW NAME=\"Smith &amp; Co &lt;Clinic&gt;\" Address=\"1 High St&#13;&#10;Level 2\" "
    "Phone=\"555\"/>"
    "<ROW NAME=\"second\"/>"
    "</ROWDATA></DATAPACKET>";

TEST(DataPacketTest, ReadsFieldsAndRows) {
  auto table = ReadDataPacket(kOrganisation);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->fields, (std::vector<std::string>{"NAME", "Address", "Locality", "Phone"}));
  ASSERT_EQ(table->rows.size(), 2u);
  // References are decoded on reading. The missing Locality still takes its column as an empty
  // string, so each row has as many values as there are fields.
  EXPECT_EQ(table->rows[0],
            (std::vector<std::string>{"Smith & Co <Clinic>", "1 High St\r\nLevel 2", "", "555"}));
  EXPECT_EQ(table->rows[1], (std::vector<std::string>{"second", "", "", ""}));
}

TEST(DataPacketTest, OrganisationBlockFromFirstRecord) {
  // Text is escaped again for HTML, the CR LF becomes a break, and the empty Locality shows as
  // &nbsp;.
  EXPECT_EQ(OrganisationBlock(kOrganisation),
            "Smith &amp; Co &lt;Clinic&gt;<br>1 High St<br>Level 2<br>&nbsp;<br><br>PH:555&nbsp;"
            "FAX:<br><br><br><hr>");
}

TEST(DataPacketTest, EmptyOrUnreadableIsNotSet) {
  for (std::string_view packet :
       {std::string_view(""), std::string_view("<DATAPACKET><METADATA>"),
        std::string_view("<OTHER/>"), std::string_view("not xml at all")}) {
    EXPECT_EQ(OrganisationBlock(packet), "<p>Not set</p>") << packet;
    EXPECT_EQ(AddresseeTable(packet), "<p>Not set</p>") << packet;
  }
}

// Rows are numbered from n1. Only row 1 has a Mail value, and it holds an escaped '<' and a line
// feed reference.
std::string AddresseePacket(int rows) {
  std::string packet =
      "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS><FIELD attrname=\"Who\"/>"
      "<FIELD attrname=\"Mail\"/></FIELDS></METADATA><ROWDATA>";
  for (int i = 1; i <= rows; ++i) {
    packet +=
        "<ROW Who=\"n" + std::to_string(i) + "\" Mail=\"" + (i == 1 ? "a&lt;b&#10;c" : "") + "\"/>";
  }
  return packet + "</ROWDATA></DATAPACKET>";
}

TEST(DataPacketTest, AddresseeTableRendering) {
  EXPECT_EQ(AddresseeTable(AddresseePacket(2)),
            "<Table border=\"1\" Width=\"100%\"><TR><TH>Who</TH><TH>Mail</TH></TR><br>"
            "<TR><TD>n1</TD><TD>a&lt;b<br>c</TD></TR><br>"
            "<TR><TD>n2</TD><TD>&nbsp;</TD></TR><br></Table>");
}

// With zero rows the header row alone is rendered, not the Not set paragraph.
TEST(DataPacketTest, AddresseeTableShowsAtMostTwentyRecords) {
  const std::string html = AddresseeTable(AddresseePacket(25));
  EXPECT_NE(html.find("<TD>n20</TD>"), std::string::npos);
  EXPECT_EQ(html.find("<TD>n21</TD>"), std::string::npos);
  EXPECT_EQ(AddresseeTable(AddresseePacket(0)),
            "<Table border=\"1\" Width=\"100%\"><TR><TH>Who</TH><TH>Mail</TH></TR><br></Table>");
}

}  // namespace
}  // namespace mailbox
