// The audit trail: one line per change that the program asks of the manager
// server (mailbox creation, update and deletion, configuration changes), per
// logon attempt and log off, and per manager's page refused to another user,
// appended to <program folder>_private/audit.log (docs/audit.md).
//
// Line form, fields separated by TAB, ending in LF:
//   yyyy-mm-dd hh:nn:ss  user  remote  action  mailbox  verdict  detail  hash
// Control bytes (TAB included) inside a field become blanks and a field is
// cut to kMaxAuditField bytes, so one entry is always one line and a value
// cannot forge another. Callers pass no secret: no password, key or token,
// and for an update the field names only.
//
// The trail is tamper-evident: `hash` is HMAC-SHA-256, in hex, under the
// installation's _private/audit.key, over the previous line's hash, an LF
// and the line's first seven fields (the first line of the chain has ""
// before its LF). A line changed, removed, inserted or moved breaks the
// chain at that place; only a holder of the key can mend it. Appends are
// serialised by a lock on _private/audit.lock, so each line chains to the
// one before it. Past a size the trail is renamed to audit.log.1 (replacing
// the older one) and the new trail opens with the line
//   time  -  -  rotate  ""  continued  "continues audit.log.1 after " HASH  hash
// which carries the old trail's last hash. Lines without a hash (written
// before the trail was chained) may only open the oldest file.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/clock.h"
#include "frame/settings.h"

namespace frame {

inline constexpr std::size_t kMaxAuditField = 256;

struct AuditEntry {
  std::string user;     // logged-on user id
  std::string remote;   // remote host or address of the request
  std::string action;   // "create", "update", "delete", "config", ...
  std::string mailbox;  // the account concerned; empty when none
  std::string verdict;  // the manager server's answer, or why nothing was sent
  std::string detail;   // e.g. the field names of an update; never values
};

// The line for `entry` at time `now`, with its LF.
std::string AuditLine(DateTime now, const AuditEntry& entry);

// Appends AuditLine(now, entry), chained, to `private_folder` + "audit.log"
// with one write, rotating first when the trail has reached `rotate_bytes`.
// False when it cannot be written (the caller's answer does not depend on
// it); the line then goes to standard error, the web server's error log, so
// that the change is still traced.
bool AppendAudit(const std::string& private_folder, DateTime now, const AuditEntry& entry,
                 std::size_t rotate_bytes);
// The same in the installation's _private, rotating at "auditrotatebytes".
bool AppendAudit(const Settings& settings, DateTime now, const AuditEntry& entry);

// One file of the trail as read whole.
struct AuditFile {
  std::string name;  // "audit.log.1" or "audit.log"
  std::string content;
};

// The trail as kept: audit.log.1 (when kept), then audit.log (when
// present). A file past kMaxAuditFileRead bytes is not read (keep
// "auditrotatebytes" below it); the error names the file.
inline constexpr std::size_t kMaxAuditFileRead = 256u << 20;
[[nodiscard]] std::expected<std::vector<AuditFile>, std::string> ReadAuditFiles(
    const std::string& private_folder);

enum class AuditChainState {
  kIntact,      // every chained line checks out
  kBroken,      // `file` and `line` name the first line that does not
  kUnreadable,  // a trail file or the key could not be read: `reason`
};

// How the first line that fails looks against its neighbours. A hash
// covers the line before, so a changed line and one whose predecessor was
// removed look alike.
enum class AuditBreak {
  kNone,
  kChanged,     // the next line chains to it: it was changed, or lines before it removed
  kInserted,    // the next line chains to the line before it: inserted or moved here
  kNoHash,      // a line without a hash after the chain began: inserted
  kNotCarried,  // the rotation line does not carry audit.log.1's last hash: lines
                // cut from the end of audit.log.1, or that file replaced
  kUnknown,     // the last line, or neither neighbour tells
};

// The break in words, e.g. "changed, or a line before it removed".
[[nodiscard]] std::string_view AuditBreakWords(AuditBreak how);

struct AuditChainCheck {
  AuditChainState state = AuditChainState::kIntact;
  std::string file;      // "audit.log" or "audit.log.1"
  std::size_t line = 0;  // 1-based, within `file`
  AuditBreak how = AuditBreak::kNone;
  std::string reason;
  std::size_t chained_lines = 0;
  std::size_t unchained_lines = 0;  // from before the chain
};

// Checks the chain through audit.log.1 (when kept) and audit.log.
[[nodiscard]] AuditChainCheck CheckAuditChain(const std::string& private_folder);
// The same over files already read (ReadAuditFiles), with the key of
// `private_folder`.
[[nodiscard]] AuditChainCheck CheckAuditChain(const std::string& private_folder,
                                              std::span<const AuditFile> files);

}  // namespace frame
