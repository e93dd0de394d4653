/*
 * Helpers the monitoring actions share, working through the web module's page values or a manager
 * session; a failed read throws for the caller to catch, and an unsendable value becomes a 550
 * response page.
 */
#include "monitor/pages.h"

#include <stdexcept>

#include "text/text.h"

namespace monitor {

std::string ReadStatusLine(manager::ManagerSession& session) {
  auto line = session.ReadLine();
  if (!line) throw std::runtime_error(line.error());
  // An empty line is handled like a failed read, so callers catch one exception type for both.
  if (line->empty()) throw std::runtime_error("No status line came from the server.");
  return std::move(*line);
}

void CopySettingsToPageValues(frame::TWebModule1& module) {
  const frame::ValueList& list = module.ServerSettings.list;
  for (size_t i = 0; i < list.Count(); ++i) {
    if (list.Line(i).find('=') == std::string::npos) continue;  // a comment: never a tag
    module.PageValues.Add(list.NameAt(i) + "=" + text::HtmlEscape(list.ValueAt(i)));
  }
}

std::string FirstUnsendable(
    std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  for (const auto& [name, value] : values) {
    // Stops at the first offender, so only one field is named even when several fail.
    if (manager::CarriesLineBreak(value)) return std::string(name);
  }
  return "";
}

std::string UnsendablePage(frame::TWebModule1& module, std::string_view field) {
  return module.ResponsePage(
      "The field \"" + text::HtmlEscape(field) + "\" holds a character that cannot be sent.", 550);
}

}  // namespace monitor
