/*
 * Turns the XML data-set packets kept in an account record into HTML for the display page.
 * ReadDataPacket parses a packet with pugixml into a DataTable: the field names in packet order,
 * and for each row one text per field. OrganisationBlock fills a fixed pattern from the first row,
 * and AddresseeTable draws a header row and at most max_rows rows. Both give kNotSet for an empty
 * or unreadable packet, and every text taken from a packet is escaped before it joins the markup.
 */
#include "mailbox/data_packet.h"

#include <pugixml.hpp>

#include "text/text.h"

namespace mailbox {
namespace {

// Texts are byte strings: no conversion from a declared encoding, no
// whitespace or line-end normalisation in attribute values (a text's line
// breaks are part of it).
constexpr unsigned kParseOptions = pugi::parse_escapes | pugi::parse_cdata;

// Each "<#name>" is replaced by the escaped text of the field of that name; the rest is copied as
// markup. Every placeholder closes with ">", which FillOrganisationPattern relies on when it looks
// for the end of a name.
constexpr std::string_view kOrganisationPattern =
    "<#Name><br><#Address><br><#Locality>&nbsp;<#PostCode><br><#Id><br>PH:<#phone>&nbsp;"
    "FAX:<#fax><br><#custom1><br><#custom2><br><#custom3><hr>";

// Appends `value` escaped for the page, every line break (CR LF, CR or LF)
// as "<br>", in one pass.
void AppendCellHtml(std::string& html, std::string_view value) {
  // start is the first character not yet written. For "a\r\nb": "a" is written, then "<br>", the
  // LF is skipped, then "b", giving "a<br>b". For "a\n\nb" two "<br>" are written.
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\r' && value[i] != '\n') continue;
    text::AppendHtmlEscaped(html, value.substr(start, i - start));
    html += "<br>";
    if (value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n') ++i;
    start = i + 1;
  }
  text::AppendHtmlEscaped(html, value.substr(start));
}

void AppendCell(std::string& html, std::string_view tag, std::string_view value) {
  html.append("<").append(tag).append(">");
  AppendCellHtml(html, value);
  html.append("</").append(tag).append(">");
}

// The text of the field named `name` (case-blind) in `row`, or empty.
std::string FieldText(const DataTable& table, const std::vector<std::string>& row,
                      std::string_view name) {
  for (size_t i = 0; i < table.fields.size(); ++i) {
    // Indexing row by field position holds because ReadDataPacket gives every row exactly one text
    // per field. With duplicate names, the first match wins.
    if (text::SameText(table.fields[i], name)) return row[i];
  }
  return {};
}

std::string FillOrganisationPattern(const DataTable& table) {
  // With no rows, a row of empty texts of the right width is used, so every placeholder is filled
  // with empty text.
  const std::vector<std::string>& first =
      table.rows.empty() ? std::vector<std::string>(table.fields.size()) : table.rows.front();
  std::string out;
  std::string_view rest = kOrganisationPattern;
  while (!rest.empty()) {
    const size_t open = rest.find("<#");
    // When no "<#" remains, substr(0, npos) appends the rest of the pattern and the loop ends.
    out.append(rest.substr(0, open));
    if (open == std::string_view::npos) break;
    const size_t close = rest.find('>', open);
    const std::string_view name = rest.substr(open + 2, close - open - 2);
    out += text::HtmlEscape(FieldText(table, first, name));
    rest = rest.substr(close + 1);
  }
  // Only CR LF pairs are replaced here, after escaping, whereas AppendCellHtml also turns a lone
  // CR or LF into "<br>".
  return text::ReplaceText(out, "\r\n", "<br>");
}

}  // namespace

std::optional<DataTable> ReadDataPacket(std::string_view packet) {
  pugi::xml_document document;
  const pugi::xml_parse_result parsed =
      document.load_buffer(packet.data(), packet.size(), kParseOptions, pugi::encoding_utf8);
  const pugi::xml_node root = document.child("DATAPACKET");
  if (!parsed || !root) return std::nullopt;

  DataTable table;
  // A packet without METADATA gives no fields, so each row gets an empty list of texts.
  for (pugi::xml_node field : root.child("METADATA").child("FIELDS").children("FIELD")) {
    table.fields.emplace_back(field.attribute("attrname").value());
  }
  for (pugi::xml_node row : root.child("ROWDATA").children("ROW")) {
    std::vector<std::string>& texts = table.rows.emplace_back();
    for (const std::string& name : table.fields) {
      // pugixml returns an empty text for an absent attribute, so a missing value reads as "".
      texts.emplace_back(row.attribute(name.c_str()).value());
    }
  }
  return table;
}

std::string OrganisationBlock(std::string_view packet) {
  if (packet.empty()) return std::string(kNotSet);
  const std::optional<DataTable> table = ReadDataPacket(packet);
  if (!table) return std::string(kNotSet);
  return FillOrganisationPattern(*table);
}

std::string AddresseeTable(std::string_view packet, std::size_t max_rows) {
  if (packet.empty()) return std::string(kNotSet);
  const std::optional<DataTable> table = ReadDataPacket(packet);
  if (!table) return std::string(kNotSet);

  std::string html = "<Table border=\"1\" Width=\"100%\">";
  html += "<TR>";
  for (const std::string& field : table->fields) AppendCell(html, "TH", field);
  html += "</TR><br>";
  for (size_t r = 0; r < table->rows.size() && r < max_rows; ++r) {
    html += "<TR>";
    for (const std::string& value : table->rows[r]) {
      // Only data cells get "&nbsp;" for an empty text; header cells are written as they are.
      if (value.empty()) {
        html += "<TD>&nbsp;</TD>";
      } else {
        AppendCell(html, "TD", value);
      }
    }
    html += "</TR><br>";
  }
  html += "</Table>";
  return html;
}

}  // namespace mailbox
