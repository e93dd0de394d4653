// The revocation list: the sessions that a log off ended. Tokens hold no
// server state (frame/token.h), so a log off records the session id sealed
// in them here, and every token check consults the list.
//
// File _private/revoked.txt, lines ending in LF:
//   retired <32 hex digits>     at most one, first: every token sealed under
//                               the token key of this fingerprint is void
//   <32 hex digits> <seconds>   a session id, and the clock's time (whole
//                               seconds since 1899-12-30) until which it
//                               is kept
//
// A writer locks the file (sys::LockedFile), reads it, drops the entries
// whose time has passed, adds its own and replaces the file whole
// (sys::WriteFileAtomically): concurrent log offs serialise and lose no
// entry, and a token check reads without the lock, as a reader sees the old
// list or the new one, never a part of one.
//
// The list holds at most a capacity of entries (kMaxRevokedSessions). Only
// an entry whose time has passed is ever dropped; expired ones go at every
// write. When a log off finds the list full of live entries, the token key
// is replaced (frame/token_key.h), which ends every session at once, and
// the list keeps only the retired key's fingerprint: the log off still
// holds, and the entries dropped guard tokens that no longer open. Naming
// the retired key closes the race with a request that read the old key just
// before the replacement and the list just after it.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "frame/clock.h"
#include "sys/error.h"

namespace frame {

// Far more log offs than a day of use makes; the file stays under 250 kB.
inline constexpr std::size_t kMaxRevokedSessions = 4096;

// What a log off did to the list.
enum class RevokeOutcome {
  kRecorded,           // the session is listed
  kEverySessionEnded,  // the list was full of live entries: the token key
                       // was replaced, so every session ended
};

class RevocationList {
 public:
  // `private_folder` ends in "/".
  explicit RevocationList(std::string private_folder, std::size_t capacity = kMaxRevokedSessions);

  // Whether a token of `session_id` that opened under the key with
  // `key_fingerprint` is void. Throws std::runtime_error when the list
  // exists but cannot be read: an ended session must not pass because a
  // file could not be read.
  [[nodiscard]] bool IsRevoked(std::string_view session_id, std::string_view key_fingerprint) const;

  // Lists `session_id` (32 hex digits) until `until`; entries whose time
  // lies before `now` are dropped. A failure of the file is returned, and
  // the session is then not listed.
  [[nodiscard]] std::expected<RevokeOutcome, sys::Error> Revoke(std::string_view session_id,
                                                                DateTime until, DateTime now) const;

  std::string Path() const { return private_folder_ + "revoked.txt"; }

 private:
  std::string private_folder_;
  std::size_t capacity_;
};

}  // namespace frame
