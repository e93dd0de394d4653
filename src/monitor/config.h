// The configuration page's pieces as pure functions: the "svrc" command
// line and the names of the keys a request changes.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "frame/request.h"
#include "frame/value_list.h"

namespace monitor {

// "svrc " followed by name="value" and a blank for every posted field, in
// order (a field without "=" is a name with an empty value; one without a
// name is no setting and is left out). Error: the name of the first field
// that cannot be sent: a name holding a blank, a double quote or a line
// break, or a value holding a double quote or a line break. The fields are
// read where they lie: a post of many tiny fields costs no more than its
// size.
[[nodiscard]] std::expected<std::string, std::string> ConfigCommand(const frame::FieldList& fields);

// Names of the posted fields (the token's "security" and nameless ones left
// out) whose value differs from the setting of that name; blank-separated.
std::string ChangedKeys(const frame::FieldList& fields, const frame::ValueList& settings);

}  // namespace monitor
