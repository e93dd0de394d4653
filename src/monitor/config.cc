/*
 * Pure helpers behind the configuration page: splitting the posted "name=value" fields, checking
 * them, building the "svrc" command, spotting a change of the manager server's address, and
 * merging the server's answer into the settings file. Every field is split at its first "=", so a
 * value may itself hold "=". The settings table decides which keys belong to the server, and a key
 * it does not know counts as the server's. The action calls ConfigCommand, CheckConfigValues and
 * NewManagerAddress before sending, then MergeConfiguration once the answer has come.
 */
#include "monitor/config.h"

#include <utility>

#include "frame/settings_table.h"
#include "manager/session.h"
#include "text/text.h"

namespace monitor {
namespace {

// True when any one of `chars` occurs anywhere in `text`.
bool Holds(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

// A field's name (the text before its first "=") and value (after it;
// empty without "="), as views into the field.
std::pair<std::string_view, std::string_view> NameAndValue(std::string_view field) {
  // Only the first "=" splits: "a=b=c" gives the name "a" and the value "b=c".
  const std::size_t eq = field.find('=');
  if (eq == std::string_view::npos) return {field, {}};
  return {field.substr(0, eq), field.substr(eq + 1)};
}

// Whether the configuration page takes `name` from the server's answer.
bool IsServerKey(std::string_view name) {
  const auto key = frame::FindSetting(name);
  // A name the table does not know counts as the server's, so MergeConfiguration takes it from the
  // answer.
  return !key || frame::RowOf(*key).server;
}

// The posted value of `key` trimmed, or the setting when not posted.
std::string PostedOrSetting(const frame::FieldList& fields, const frame::Settings& settings,
                            frame::SettingKey key) {
  const std::string_view name = frame::RowOf(key).name;
  for (const std::string_view field : fields) {
    // The first posted field with this name, ignoring case, wins, and a posted empty value counts
    // as posted.
    if (text::SameText(NameAndValue(field).first, name)) {
      return text::Trim(NameAndValue(field).second);
    }
  }
  return text::Trim(settings.list.Value(name));
}

// "host receiveport clientport", each read by `read`.
template <typename Read>
std::string ManagerAddressOf(Read read) {
  using frame::SettingKey;
  // The settings and the post are read through this same function, so the two strings are equal
  // exactly when all three trimmed values are.
  return read(SettingKey::kMyIp) + " " + read(SettingKey::kReceivePort) + " " +
         read(SettingKey::kClientPort);
}

}  // namespace

bool IsFormOnlyField(std::string_view name) {
  return text::SameText(name, "security") || text::SameText(name, kConfirmField);
}

bool PostsChanges(const frame::FieldList& fields) {
  for (const std::string_view field : fields) {
    const std::string_view name = NameAndValue(field).first;
    // A field with an empty name, such as "=x", is no change.
    if (!name.empty() && !IsFormOnlyField(name)) return true;
  }
  return false;
}

std::vector<RefusedValue> CheckConfigValues(const frame::FieldList& fields) {
  std::vector<RefusedValue> refused;
  for (const std::string_view field : fields) {
    const auto [name, value] = NameAndValue(field);
    // Fields that fit, and keys the table does not know, give no reason and are not listed.
    if (auto reason = frame::CheckSetting(name, value)) {
      refused.push_back({std::string(name), std::move(*reason)});
    }
  }
  return refused;
}

std::string ManagerAddress(const frame::Settings& settings) {
  return ManagerAddressOf([&](frame::SettingKey key) {
    return text::Trim(settings.list.Value(frame::RowOf(key).name));
  });
}

std::optional<std::string> NewManagerAddress(const frame::FieldList& fields,
                                             const frame::Settings& settings) {
  const std::string next = ManagerAddressOf(
      [&](frame::SettingKey key) { return PostedOrSetting(fields, settings, key); });
  // A post that holds none of the three fields rebuilds the same text from the settings and so
  // gives nullopt.
  if (next == ManagerAddress(settings)) return std::nullopt;
  return next;
}

frame::ValueList MergeConfiguration(const frame::ValueList& file,
                                    const std::vector<std::string>& server_lines) {
  frame::ValueList answer;
  answer.Assign(server_lines);
  frame::ValueList merged = file;
  // Only the first line of each server name (where IndexOfName equals i) is updated; later
  // duplicates, the program's own keys and lines without a name stay as read.
  for (size_t i = merged.Count(); i-- > 0;) {
    const std::string name = merged.NameAt(i);
    if (name.empty() || !IsServerKey(name) || merged.IndexOfName(name) != static_cast<int>(i)) {
      continue;
    }
    // Set only when different, so that an unchanged line is written as read.
    const std::string value = answer.Value(name);
    if (merged.ValueAt(i) != value) merged.SetValue(name, value);
  }
  // Server keys the file still lacks are then appended as the answer's whole lines, in the
  // answer's order.
  for (size_t i = 0; i < answer.Count(); ++i) {
    const std::string name = answer.NameAt(i);
    if (name.empty() || !IsServerKey(name) || merged.IndexOfName(name) >= 0) continue;
    merged.Add(answer.Line(i));
  }
  return merged;
}

std::expected<std::string, std::string> ConfigCommand(const frame::FieldList& fields) {
  std::string line = "svrc ";
  for (const std::string_view field : fields) {
    const auto [name, value] = NameAndValue(field);
    // Nameless fields and the confirmation are skipped before any check, so they can never make
    // the command fail.
    if (name.empty() || text::SameText(name, kConfirmField)) continue;
    // The whole field is searched for line breaks, the name for a blank or quote, the value for a
    // quote; the first bad field stops the build, so no partial command is returned.
    if (manager::CarriesLineBreak(field) || Holds(name, " \"") || Holds(value, "\"")) {
      return std::unexpected(std::string(name));
    }
    // Every "=" of the value, too, is followed by a double quote. Written
    // straight into the line: a field is not copied on the way.
    line.append(name).append("=\"");
    // A field x=a=b is written as x="a="b" followed by a blank, and an empty value as x=""
    // followed by a blank.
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
    if (name.empty() || IsFormOnlyField(name)) continue;
    // The value is compared untrimmed with the setting, so a difference in spaces alone counts as
    // a change.
    if (settings.Value(name) == value) continue;
    if (!keys.empty()) keys += ' ';
    keys += name;
  }
  return keys;
}

}  // namespace monitor
