#include "monitor/config.h"

#include "manager/session.h"
#include "text/text.h"

namespace monitor {
namespace {

bool Holds(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

}  // namespace

std::expected<std::string, std::string> ConfigCommand(const frame::FieldList& fields) {
  std::string line = "svrc ";
  for (const std::string_view field : fields) {
    const std::string name = text::TextBefore(field, "=");
    if (name.empty()) continue;
    const std::string value = text::TextAfter(field, "=");
    if (manager::CarriesLineBreak(field) || Holds(name, " \"") || Holds(value, "\"")) {
      return std::unexpected(name);
    }
    // Every "=" of the value, too, is followed by a double quote.
    line += name + "=\"" + text::ReplaceText(value, "=", "=\"") + "\" ";
  }
  return line;
}

std::string ChangedKeys(const frame::FieldList& fields, const frame::ValueList& settings) {
  std::string keys;
  for (const std::string_view field : fields) {
    const std::string name = text::TextBefore(field, "=");
    if (name.empty() || text::SameText(name, "security")) continue;
    if (settings.Value(name) == text::TextAfter(field, "=")) continue;
    if (!keys.empty()) keys += ' ';
    keys += name;
  }
  return keys;
}

}  // namespace monitor
