#include "frame/settings.h"

#include "frame/files.h"
#include "text/text.h"

namespace frame {
namespace {

int PortOr(const std::string& value, int fallback) {
  return static_cast<int>(text::ParseInteger(value, 1, 65535).value_or(fallback));
}

std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

LoadedSettings LoadSettingsList(const std::string& program_folder, const std::string& start_dir) {
  LoadedSettings loaded;
  auto file = ReadWholeFile(program_folder + "_private/settings.inf");
  if (!file) {
    loaded.startup_error =
        "<html><p><b>Error:</b> " + text::HtmlEscape(file.error()) + "</p></html>";
    file = ReadWholeFile(program_folder + "settings.inf");
    if (!file && !start_dir.empty()) file = ReadWholeFile(WithSlash(start_dir) + "settings.txt");
  }
  if (file) loaded.list = ValueList::FromFileText(*file);
  return loaded;
}

void DeriveSettings(Settings* settings) {
  const ValueList& list = settings->list;
  settings->accounts_folder = WithSlash(list.Value("userpath")) + "mailboxes/";
  settings->default_domain = list.Value("mydomain");
  settings->manager_host = list.Value("myip");
  settings->receive_port = PortOr(list.Value("receiveport"), kDefaultReceivePort);
  settings->client_port = PortOr(list.Value("clientport"), kDefaultClientPort);
  settings->description = list.Value("mydescription");
}

int64_t MaxRequestBytes(const Settings& settings) {
  return text::ParseInteger(settings.Value("maxrequestbytes"), 0, int64_t{1} << 40)
      .value_or(kDefaultMaxRequestBytes);
}

manager::LinkLimits ManagerLinkLimits(const Settings& settings) {
  constexpr int64_t kMaxReadMillis = 600000;
  manager::LinkLimits limits;
  if (const auto millis =
          text::ParseInteger(text::Trim(settings.Value("managertimeoutms")), 1, kMaxReadMillis)) {
    limits.read = manager::Millis(*millis);
  }
  return limits;
}

std::expected<void, std::string> SaveSettings(const Settings& settings) {
  return WriteFileAtomically(settings.SettingsFilePath(), settings.list.FileText());
}

}  // namespace frame
