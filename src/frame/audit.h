// The audit trail: one line per change that the program asks of the manager
// server (mailbox creation, update and deletion, configuration changes) and
// per log off, appended to <program folder>_private/audit.log.
//
// Line form, fields separated by TAB, ending in LF:
//   yyyy-mm-dd hh:nn:ss  user  remote  action  mailbox  verdict  detail
// Control bytes (TAB included) inside a field become blanks and a field is
// cut to kMaxAuditField bytes, so one entry is always one line and a value
// cannot forge another. Callers pass no secret: no password, key or token,
// and for an update the field names only.
#pragma once

#include <cstddef>
#include <string>

#include "frame/clock.h"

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

// Appends AuditLine(now, entry) to `private_folder` + "audit.log" with one
// write on a file opened for appending, so lines of concurrent requests do
// not mix. False when the file cannot be opened or written (the caller's
// answer does not depend on it); the line then goes to standard error, the
// web server's error log, so that the change is still traced.
bool AppendAudit(const std::string& private_folder, DateTime now, const AuditEntry& entry);

}  // namespace frame
