// The configuration page's pieces as pure functions: the "svrc" command
// line, the names of the keys a request changes, the checks made before
// anything is sent, and the settings file that follows the server's answer.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/request.h"
#include "frame/settings.h"
#include "frame/value_list.h"

namespace monitor {

// The form's own field that confirms a change of the manager server's
// address; never sent to the server.
inline constexpr std::string_view kConfirmField = "confirm";

// Whether `name` is a field the server is told nothing about as a setting:
// the token's "security" and the confirmation.
bool IsFormOnlyField(std::string_view name);

// Whether the post carries anything besides the form's own fields.
bool PostsChanges(const frame::FieldList& fields);

struct RefusedValue {
  std::string field;
  std::string reason;  // frame::CheckSetting's words
};
// Every posted field whose value does not fit its settings-table row, in
// the order posted. Keys the table does not know pass.
std::vector<RefusedValue> CheckConfigValues(const frame::FieldList& fields);

// The manager server's address that the post asks for, as "host
// receiveport clientport" (values trimmed; a field not posted keeps the
// setting), when it differs from the settings; nullopt when the post leaves
// the address alone. A post that moves it is sent only with a "confirm"
// field holding this text.
std::optional<std::string> NewManagerAddress(const frame::FieldList& fields,
                                             const frame::Settings& settings);

// The manager server's address in the settings: "host receiveport
// clientport" as written (trimmed).
std::string ManagerAddress(const frame::Settings& settings);

// The settings file after the manager server answered with its
// configuration `server_lines`: the server's keys (rows marked `server`, and
// every key the table does not know) take the answer's values in place, are
// removed when the answer lacks them, and are appended when new; the
// program's own keys and the comments stay as the file has them, whatever
// the answer says about them.
frame::ValueList MergeConfiguration(const frame::ValueList& file,
                                    const std::vector<std::string>& server_lines);

// "svrc " followed by name="value" and a blank for every posted field, in
// order (a field without "=" is a name with an empty value; one without a
// name is no setting and is left out, and so is "confirm"). Error: the name of the first field
// that cannot be sent: a name holding a blank, a double quote or a line
// break, or a value holding a double quote or a line break. The fields are
// read where they lie: a post of many tiny fields costs no more than its
// size.
[[nodiscard]] std::expected<std::string, std::string> ConfigCommand(const frame::FieldList& fields);

// Names of the posted fields (the form's own fields and nameless ones left
// out) whose value differs from the setting of that name; blank-separated.
std::string ChangedKeys(const frame::FieldList& fields, const frame::ValueList& settings);

}  // namespace monitor
