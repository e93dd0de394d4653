// The TCP seam of the manager link: a Connector opens a Connection to a host
// and port. TcpConnector() is the real thing (blocking sockets driven with
// poll(), so every wait has a limit); tests may supply their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace manager {

using Millis = std::chrono::milliseconds;

// Outcome of one I/O call. `message` is set for kClosed and kFailed.
struct IoResult {
  enum State { kOk, kTimedOut, kClosed, kFailed };
  State state = kOk;
  std::string message;
  bool ok() const { return state == kOk; }
};

// One open connection. Not copyable; closing is idempotent.
class Connection {
 public:
  virtual ~Connection() = default;
  // Writes all of `bytes` (waiting at most `limit` for the peer to take
  // them). kFailed with the system's message when the peer has gone; never
  // raises SIGPIPE.
  virtual IoResult Write(std::string_view bytes, Millis limit) = 0;
  // Waits at most `limit` for data and appends at most `max` bytes that
  // arrived to *out. kTimedOut when nothing came, kClosed when the peer
  // closed its side and nothing is left to read.
  virtual IoResult Read(std::size_t max, Millis limit, std::string* out) = 0;
  // True when the peer is known to have closed (checked without waiting).
  virtual bool PeerClosed() = 0;
  virtual void Close() = 0;
};

class Connector {
 public:
  virtual ~Connector() = default;
  // Opens a connection to `host` (a name or an address) and `port` within
  // `limit`. On failure returns nullptr and stores a message in *error.
  virtual std::unique_ptr<Connection> Connect(const std::string& host, int port, Millis limit,
                                              std::string* error) = 0;
};

// The process's real TCP connector (stateless, lives for the process).
Connector& TcpConnector();

}  // namespace manager
