#include "frame/factor_reset.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "frame/audit.h"
#include "frame/second_factor.h"
#include "frame/settings.h"

namespace frame {
namespace {

// Root acts as the owner of _private, so that a file it makes (the audit
// trail, say) is not left where the web server cannot write.
std::expected<void, std::string> BecomeOwnerOf(const std::string& folder) {
  if (geteuid() != 0) return {};
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) {
    return std::unexpected("cannot read " + folder + ": " + std::strerror(errno));
  }
  if (status.st_uid == 0) return {};
  if (setgroups(0, nullptr) != 0 || setgid(status.st_gid) != 0 || setuid(status.st_uid) != 0) {
    return std::unexpected("cannot become the owner of " + folder + ": " + std::strerror(errno));
  }
  return {};
}

Settings InstallationSettings(const std::string& program_folder) {
  Settings settings;
  settings.program_folder = program_folder;
  settings.list = LoadSettingsList(program_folder, "").list;
  DeriveSettings(&settings);
  return settings;
}

}  // namespace

int ResetFactorCommand(std::string_view user, const std::string& program_folder, DateTime now,
                       std::ostream& out) {
  const Settings settings = InstallationSettings(program_folder);
  if (auto became = BecomeOwnerOf(settings.PrivateFolder()); !became) {
    out << "FAIL reset-factor: " << became.error() << '\n';
    return 1;
  }
  const SecondFactorStore store(settings.PrivateFolder());
  const auto record = store.Load(user);
  if (record && !*record) {
    out << "ok   reset-factor: " << user << " has no second factor\n";
    return 0;
  }
  // A record that does not read is removed all the same: that is the way
  // out of it.
  if (auto removed = store.Remove(user); !removed) {
    out << "FAIL reset-factor: " << removed.error() << '\n';
    return 1;
  }
  AuditEntry entry;
  entry.user = "(host)";
  entry.remote = "--reset-factor";
  entry.action = "factor reset";
  entry.mailbox = std::string(user);
  entry.verdict = "switched off on the host";
  (void)AppendAudit(settings, now, entry);
  out << "ok   reset-factor: the second factor of " << user
      << " is off; its next logon asks for the pass phrase alone\n";
  return 0;
}

}  // namespace frame
