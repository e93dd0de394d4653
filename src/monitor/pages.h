// Pieces the monitoring actions share: reading manager replies and putting
// settings into page values.
#pragma once

#include <string>
#include <string_view>

#include "frame/web_module.h"
#include "manager/session.h"

namespace monitor {


// Reads a command's status line. Throws std::runtime_error when the read
// fails or no line came within the read limit (an empty line).
std::string ReadStatusLine(manager::ManagerSession& session);

// Adds every name=value line of the settings list to the page values, the
// values HTML-escaped (they mirror the manager server's configuration).
void CopySettingsToPageValues(frame::TWebModule1& module);

// The name of the first of `values` (name, value pairs) that holds CR, LF or
// NUL and so cannot go into a command line; empty when all can.
std::string FirstUnsendable(std::initializer_list<std::pair<std::string_view, std::string_view>> values);

// The answer for a value that cannot be sent: names the field, code 550.
std::string UnsendablePage(frame::TWebModule1& module, std::string_view field);

}  // namespace monitor
