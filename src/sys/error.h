// The error of a call into the operating system: what kind of failure (the
// caller branches on it), the system's error number, and a message to show.
#pragma once

#include <string>
#include <string_view>

namespace sys {

enum class ErrorCode {
  kSystem,    // a system call failed; `number` is its errno
  kTooLarge,  // more bytes than the caller allows (`number` is EFBIG)
  kExists,    // the target exists and may not be replaced (`number` is EEXIST)
  kTimedOut,  // the deadline passed before the peer was ready
  kClosed,    // the peer closed its side of the connection
  kNotFound,  // a host name the resolver does not know (`number` is 0)
};

struct Error {
  ErrorCode code = ErrorCode::kSystem;
  int number = 0;
  // For files: the whole sentence, e.g. `Cannot open file "PATH". REASON`.
  // For sockets: the reason alone ("Connection refused", the resolver's
  // text); each caller puts its own words around it.
  std::string message;
};

// An Error of kind kSystem for `number`, whose message is the system's text.
Error SystemError(int number);
// An Error of kind kSystem for a file: `Cannot VERB file "PATH". REASON`.
Error FileError(std::string_view verb, const std::string& path, int number);

}  // namespace sys
