#include "monitor/config.h"

#include <utility>

#include "manager/session.h"
#include "text/text.h"

namespace monitor {
namespace {

bool Holds(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

// A field's name (the text before its first "=") and value (after it;
// empty without "="), as views into the field.
std::pair<std::string_view, std::string_view> NameAndValue(std::string_view field) {
  const std::size_t eq = field.find('=');
  if (eq == std::string_view::npos) return {field, {}};
  return {field.substr(0, eq), field.substr(eq + 1)};
}

}  // namespace

std::expected<std::string, std::string> ConfigCommand(const frame::FieldList& fields) {
  std::string line = "svrc ";
  for (const std::string_view field : fields) {
    const auto [name, value] = NameAndValue(field);
    if (name.empty()) continue;
    if (manager::CarriesLineBreak(field) || Holds(name, " \"") || Holds(value, "\"")) {
      return std::unexpected(std::string(name));
    }
    // Every "=" of the value, too, is followed by a double quote. Written
    // straight into the line: a field is not copied on the way.
    line.append(name).append("=\"");
    for (std::size_t at = 0;;) {
      const std::size_t eq = value.find('=', at);
      line.append(value.substr(at, eq == std::string_view::npos ? eq : eq + 1 - at));
      if (eq == std::string_view::npos) break;
      line += '"';
      at = eq + 1;
    }
    line.append("\" ");
  }
  return line;
}

std::string ChangedKeys(const frame::FieldList& fields, const frame::ValueList& settings) {
  std::string keys;
  for (const std::string_view field : fields) {
    const auto [name, value] = NameAndValue(field);
    if (name.empty() || text::SameText(name, "security")) continue;
    if (settings.Value(name) == value) continue;
    if (!keys.empty()) keys += ' ';
    keys += name;
  }
  return keys;
}

}  // namespace monitor
