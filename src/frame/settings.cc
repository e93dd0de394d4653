/*
 * Reads an installation's settings list and gives typed access to it through the settings table.
 * LoadSettingsList tries the private file first, then the program folder's file, then the start
 * folder's file. DeriveSettings copies a few values into fields of Settings, and SaveSettings
 * writes the list back to the private file. Each typed accessor looks up the key's row and aborts
 * when the row's kind does not suit the accessor. It then reads the trimmed value within the row's
 * range, and falls back to the row's default when the value is empty or does not fit.
 */
#include "frame/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "frame/files.h"
#include "sys/files.h"
#include "text/text.h"

namespace frame {
namespace {

// A key read with an accessor of another kind: a broken invariant, found
// by any test that reaches the read.
[[noreturn]] void WrongAccessor(const SettingRow& row, std::string_view accessor) {
  // The key and the accessor are printed to stderr before the process aborts, so a wrong accessor
  // never returns a value.
  std::fprintf(stderr, "quorvel.cgi: setting \"%.*s\" read with Settings::%.*s\n",
               static_cast<int>(row.name.size()), row.name.data(),
               static_cast<int>(accessor.size()), accessor.data());
  std::abort();
}

const SettingRow& RowFor(SettingKey key, std::string_view accessor,
                         std::initializer_list<SettingKind> kinds) {
  // The first of `kinds` that equals the row's kind returns the row; when none does, WrongAccessor
  // aborts, which is why no return follows the loop.
  const SettingRow& row = RowOf(key);
  for (SettingKind kind : kinds) {
    if (row.kind == kind) return row;
  }
  WrongAccessor(row, accessor);
}

// The number a numeric row reads as, when its value is set and within range.
std::optional<int64_t> InRange(const Settings& settings, const SettingRow& row) {
  // For a row with min 1 and max 65535, " 8080 " gives 8080, while "70000" or "abc" give nullopt,
  // which the callers turn into the default.
  return text::ParseInteger(text::Trim(settings.list.Value(row.name)), row.min, row.max);
}

std::string WithSlash(std::string folder) {
  // An empty folder becomes "/".
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

LoadedSettings LoadSettingsList(const std::string& program_folder, const std::string& start_dir) {
  LoadedSettings loaded;
  auto own = sys::ReadFile(program_folder + "_private/settings.inf", kMaxFileBytes);
  std::expected<std::string, std::string> file;
  if (own) {
    file = std::move(*own);
  } else {
    const int number = own.error().number;
    // ENOENT and ENOTDIR mean there is no private file yet. Any other error means the file exists
    // but cannot be read, and the message is kept.
    if (number != ENOENT && number != ENOTDIR) loaded.unreadable = own.error().message;
    // The startup error is set on every failure of the private file, a missing one included, and
    // the message is escaped before it goes into HTML.
    loaded.startup_error =
        "<html><p><b>Error:</b> " + text::HtmlEscape(own.error().message) + "</p></html>";
    file = ReadWholeFile(program_folder + "settings.inf");
    // This is tried only when the program folder's file also failed and a start folder is given;
    // WithSlash adds the "/".
    if (!file && !start_dir.empty()) file = ReadWholeFile(WithSlash(start_dir) + "settings.txt");
  }
  // When all three files fail, the list stays empty and every accessor gives its default.
  if (file) loaded.list = ValueList::FromFileText(*file);
  return loaded;
}

std::string Settings::Text(SettingKey key) const {
  const SettingRow& row =
      RowFor(key, "Text",
             {SettingKind::kText, SettingKind::kHost, SettingKind::kHostPort, SettingKind::kFolder,
              SettingKind::kNetworks, SettingKind::kAddressMask});
  std::string value = text::Trim(list.Value(row.name));
  // An empty or blank value gives the row's fallback; any other text is returned as it stands,
  // unchecked.
  return value.empty() ? std::string(row.fallback) : value;
}

bool Settings::IsSet(SettingKey key) const {
  return !text::Trim(list.Value(RowOf(key).name)).empty();
}

int64_t Settings::Number(SettingKey key) const {
  const SettingRow& row = RowFor(key, "Number", {SettingKind::kNumber});
  // An empty, non-numeric or out-of-range value reads as DefaultNumber(key).
  return InRange(*this, row).value_or(DefaultNumber(key));
}

int Settings::Port(SettingKey key) const {
  const SettingRow& row = RowFor(key, "Port", {SettingKind::kPort});
  // A port row with no fallback can only be read through PortIfSet, since Port would have no
  // default to give.
  if (row.fallback.empty()) WrongAccessor(row, "Port (no default: use PortIfSet)");
  return static_cast<int>(InRange(*this, row).value_or(DefaultPort(key)));
}

std::optional<int> Settings::PortIfSet(SettingKey key) const {
  const SettingRow& row = RowFor(key, "PortIfSet", {SettingKind::kPort});
  if (const auto port = InRange(*this, row)) return static_cast<int>(*port);
  return std::nullopt;
}

std::chrono::milliseconds Settings::Duration(SettingKey key) const {
  const SettingRow& row = RowFor(key, "Duration", {SettingKind::kSeconds, SettingKind::kMillis});
  const auto number = InRange(*this, row);
  if (!number) return DefaultDuration(key);
  // A kSeconds value of 30 gives 30000 ms; a kMillis value of 30 gives 30 ms.
  return row.kind == SettingKind::kSeconds ? std::chrono::seconds(*number)
                                           : std::chrono::milliseconds(*number);
}

bool Settings::Flag(SettingKey key) const {
  const SettingRow& row = RowFor(key, "Flag", {SettingKind::kFlag});
  const std::string value = text::Trim(list.Value(row.name));
  const bool fits = text::SameText(value, "yes") || text::SameText(value, "no");
  // A value that is neither yes nor no in any case is replaced by the row's fallback, which then
  // decides: "YES" gives true, while "true" reads as the default.
  return text::SameText(fits ? std::string_view(value) : row.fallback, "yes");
}

bool Settings::HasWord(SettingKey key, std::string_view word) const {
  const SettingRow& row = RowFor(key, "HasWord", {SettingKind::kWords});
  // A word the row does not list aborts, so a caller's typo cannot quietly read as false.
  if (!IsKnownWord(row, word)) WrongAccessor(row, "HasWord (a word the row lacks)");
  // Found anywhere, as it always was: "createupdate" holds both words.
  return text::LowerCase(list.Value(row.name)).find(text::LowerCase(word)) != std::string::npos;
}

void DeriveSettings(Settings* settings) {
  // A userpath of "/srv/q" gives "/srv/q/mailboxes/", and a value that already ends in "/" gets no
  // second one.
  settings->accounts_folder = WithSlash(settings->Text(SettingKey::kUserPath)) + "mailboxes/";
  settings->default_domain = settings->Text(SettingKey::kMyDomain);
  settings->manager_host = settings->Text(SettingKey::kMyIp);
  // These are read with Port, not PortIfSet, so both rows need a fallback or this call aborts.
  settings->receive_port = settings->Port(SettingKey::kReceivePort);
  settings->client_port = settings->Port(SettingKey::kClientPort);
  settings->description = settings->Text(SettingKey::kMyDescription);
}

int64_t MaxRequestBytes(const Settings& settings) {
  return settings.Number(SettingKey::kMaxRequestBytes);
}

manager::LinkLimits ManagerLinkLimits(const Settings& settings) {
  manager::LinkLimits limits;
  // Only the read limit comes from the settings; the other fields keep the values LinkLimits
  // starts with.
  limits.read = settings.Duration(SettingKey::kManagerTimeoutMs);
  return limits;
}

std::expected<void, std::string> SaveSettings(const Settings& settings) {
  // Not for every local user to read: the web server's user and its group.
  auto saved = sys::WriteFileAtomically(settings.SettingsFilePath(), settings.list.FileText(),
                                        {.mode = 0640});
  if (!saved) return std::unexpected(std::move(saved.error().message));
  return {};
}

}  // namespace frame
