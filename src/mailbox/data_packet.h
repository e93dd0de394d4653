// The organisation and addressee tables of an account record. A record
// stores each as one line of XML, a data-set packet:
//
//   <DATAPACKET Version="2.0"><METADATA><FIELDS>
//     <FIELD attrname="Name" fieldtype="string" WIDTH="40"/> ...
//   </FIELDS></METADATA><ROWDATA>
//     <ROW Name="..." .../> ...
//   </ROWDATA></DATAPACKET>
//
// Each FIELD names a field by its "attrname"; each ROW holds a record, one
// attribute per field (an absent attribute is an empty text). Texts keep
// their line breaks (written as character references in the packet).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mailbox {

struct DataTable {
  std::vector<std::string> fields;             // field names, in packet order
  std::vector<std::vector<std::string>> rows;  // one text per field, in row order
};

// Reads a packet. nullopt when the text is not well-formed XML or its root
// element is not DATAPACKET.
std::optional<DataTable> ReadDataPacket(std::string_view packet);

// What the display page shows for a table that is empty or unreadable.
inline constexpr std::string_view kNotSet = "<p>Not set</p>";

// The organisation block: the fixed pattern of name, address, locality and
// post code, id, phone and fax, and three custom lines, filled from the
// first record (fields matched without regard to case, absent ones empty),
// texts escaped, line breaks as "<br>". kNotSet for an empty or unreadable
// packet.
std::string OrganisationBlock(std::string_view packet);

// The addressee table: a header row of field names, then at most `max_rows`
// records, texts escaped, an empty cell as "&nbsp;", line breaks as "<br>".
// kNotSet for an empty or unreadable packet.
inline constexpr std::size_t kMaxAddresseeRows = 20;
std::string AddresseeTable(std::string_view packet, std::size_t max_rows = kMaxAddresseeRows);

}  // namespace mailbox
