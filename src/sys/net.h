// Sockets with deadlines: the one seam for every TCP peer of the program
// (the manager server, mail servers, name servers over TCP). A Stream is a
// connected byte stream whose every call ends by its deadline; a Connector
// finds and opens them. SocketConnector() is the real thing; tests and fuzz
// targets supply scripted ones. Writes never raise SIGPIPE: a peer that has
// gone is an ordinary failure.
//
// Socket errors carry the reason alone in their message ("Connection
// refused", the resolver's text); each caller says in its own words what
// was being done.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"

namespace sys {

// The clock of every wait: steady, so that a change of the wall time
// neither stretches nor cuts a limit.
using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;
using Millis = std::chrono::milliseconds;

inline Deadline DeadlineAfter(Millis limit) { return SteadyClock::now() + limit; }

// One address of a host, as resolved.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string text;    // numeric form, for messages
  bool local = false;  // loopback or unspecified
};

// The Endpoint of a socket address (AF_INET or AF_INET6).
Endpoint EndpointOf(const sockaddr* address, socklen_t length);

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads what has arrived (at least one byte, at most `size`), waiting
  // until `deadline` when nothing has. kTimedOut: nothing came; kClosed: the
  // peer closed its side and nothing is left; kSystem: any other failure.
  [[nodiscard]] virtual std::expected<std::size_t, Error> Read(char* buffer, std::size_t size,
                                                               Deadline deadline) = 0;
  // Writes all of `bytes`, waiting until `deadline` for the peer to take
  // them. kTimedOut, or kSystem (EPIPE and the like when the peer has gone).
  [[nodiscard]] virtual std::expected<void, Error> Write(std::string_view bytes,
                                                         Deadline deadline) = 0;
  // True when the peer is known to have closed (checked without waiting).
  virtual bool PeerClosed() = 0;
  // Idempotent; later reads are kClosed, later writes fail.
  virtual void Close() = 0;
  // This side's address of the connection (what the peer sees us as);
  // nullopt when the stream cannot tell (a scripted one, a closed socket).
  virtual std::optional<Endpoint> LocalEndpoint() { return std::nullopt; }
  // The socket under the stream, for handing the connection on to another
  // process (the TLS helper); -1 when there is none (a scripted stream).
  virtual int Descriptor() const { return -1; }
};

class Connector {
 public:
  virtual ~Connector() = default;
  // The TCP addresses of `host` (a name or a numeric address), in the
  // resolver's order. kNotFound with the resolver's text.
  [[nodiscard]] virtual std::expected<std::vector<Endpoint>, Error> Resolve(const std::string& host,
                                                                            uint16_t port) = 0;
  // A stream connected to `endpoint` within `limit`.
  [[nodiscard]] virtual std::expected<std::unique_ptr<Stream>, Error> Connect(
      const Endpoint& endpoint, Millis limit) = 0;

  // Resolves `host` and tries its addresses in order until one connects,
  // all within `limit`. Here the message is a whole sentence naming the
  // host ("Host x not found: ...", "No host given.", "Invalid port 0.",
  // "Connect timed out.") or, for a refused connection, the reason alone.
  [[nodiscard]] std::expected<std::unique_ptr<Stream>, Error> ConnectHost(const std::string& host,
                                                                          int port, Millis limit);
};

// The process's real connector over sockets (stateless, lives for the
// process).
Connector& SocketConnector();

// ---- Lower-level parts, for protocols of their own (DNS over UDP) ----------

enum class SocketKind { kStream, kDatagram };

// An owned socket descriptor, closed when it goes.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() { Close(); }
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  void Close();

 private:
  int fd_;
};

[[nodiscard]] std::expected<std::vector<Endpoint>, Error> Resolve(const std::string& host,
                                                                  uint16_t port, SocketKind kind);
// A non-blocking socket connected to `endpoint` by `deadline` (a datagram
// socket is only bound to its peer, so that datagrams from elsewhere never
// arrive).
[[nodiscard]] std::expected<Socket, Error> ConnectSocket(const Endpoint& endpoint, SocketKind kind,
                                                         Deadline deadline);
// Waits until `fd` is ready for `events` (poll flags), at most until
// `deadline`: kTimedOut, or kSystem when poll fails.
[[nodiscard]] std::expected<void, Error> WaitFor(int fd, short events, Deadline deadline);
// A Stream over a connected stream socket.
std::unique_ptr<Stream> MakeSocketStream(Socket socket);

}  // namespace sys
