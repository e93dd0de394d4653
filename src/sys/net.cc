/*
 * Connects the client's side of TCP or UDP over nonblocking sockets. A host is resolved with
 * getaddrinfo into Endpoints, and a socket is connected under a deadline. A connected socket is
 * wrapped as a Stream whose reads and writes return once the caller's deadline passes. Every wait
 * goes through WaitFor, which polls one descriptor for the milliseconds left until a Deadline.
 * Connector::ConnectHost resolves through the virtual Resolve and tries each address in turn
 * through the virtual Connect, under one overall deadline. SocketConnector hands out one shared
 * RealConnector. Failures carry kTimedOut, kClosed, kNotFound or kSystem, so callers can branch on
 * them.
 */
#include "sys/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "sys/address.h"

namespace sys {
namespace {

Error TimedOut() { return {ErrorCode::kTimedOut, ETIMEDOUT, "Timed out."}; }
// Every stream here is the client's end, so the peer is a server.
Error Closed() { return {ErrorCode::kClosed, 0, "Connection closed by the server."}; }

// Clamped to poll's range: a deadline already past gives 0, so poll checks readiness once without
// waiting, and a far deadline is capped at INT_MAX rather than wrapping to a negative value, which
// poll takes as no limit. 1500 ms left gives 1500; 20 ms past gives 0.
int MillisecondsUntil(Deadline deadline) {
  const auto left = std::chrono::duration_cast<Millis>(deadline - SteadyClock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

// Both are tested because the two names may have different values.
bool WouldBlock(int number) { return number == EAGAIN || number == EWOULDBLOCK; }

class SocketStream final : public Stream {
 public:
  explicit SocketStream(Socket socket) : socket_(std::move(socket)) {}

  std::expected<std::size_t, Error> Read(char* buffer, std::size_t size,
                                         Deadline deadline) override {
    // After Close, a read reports kClosed, as if the peer had shut down.
    if (socket_.fd() < 0) return std::unexpected(Closed());
    // Right after a send nothing can be there yet: wait first rather than
    // make a receive that fails.
    if (awaiting_reply_) {
      if (auto ready = WaitFor(socket_.fd(), POLLIN, deadline); !ready) {
        return std::unexpected(ready.error());
      }
    }
    for (;;) {
      // What has arrived is taken at once; poll only when nothing has, so a
      // long reply costs one call per chunk, not two.
      const ssize_t got = ::recv(socket_.fd(), buffer, size, MSG_DONTWAIT);
      // Any bytes end the wait for a reply, so later reads try recv before polling.
      if (got > 0) {
        awaiting_reply_ = false;
        return static_cast<std::size_t>(got);
      }
      if (got == 0) return std::unexpected(Closed());
      if (errno == EINTR) continue;
      // Only "nothing yet" leads to a wait; any other error ends the read with its errno.
      if (!WouldBlock(errno)) return std::unexpected(SystemError(errno));
      // Once readable, the loop tries recv again; a deadline that passes first gives kTimedOut.
      if (auto ready = WaitFor(socket_.fd(), POLLIN, deadline); !ready) {
        return std::unexpected(ready.error());
      }
    }
  }

  // Sends until every byte is taken. Any bytes sent set `awaiting_reply_`, so the next Read polls
  // before its first receive.
  std::expected<void, Error> Write(std::string_view bytes, Deadline deadline) override {
    while (!bytes.empty()) {
      if (socket_.fd() < 0) return std::unexpected(SystemError(ENOTCONN));
      // MSG_NOSIGNAL: a peer that has gone is an error to report, not a
      // signal that ends the process.
      const ssize_t sent =
          ::send(socket_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        awaiting_reply_ = true;
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      // A send that takes nothing is reported as EIO rather than retried for ever.
      if (sent == 0 || !WouldBlock(errno)) return std::unexpected(SystemError(sent ? errno : EIO));
      // The socket's send buffer is full: waits for room, at most until the deadline.
      if (auto ready = WaitFor(socket_.fd(), POLLOUT, deadline); !ready) {
        return std::unexpected(ready.error());
      }
    }
    return {};
  }

  // Peeks at one byte without waiting or taking it. A result of 0 means the peer shut down. Data
  // waiting, nothing yet, or EINTR count as open; any other error, such as a reset, counts as
  // closed.
  bool PeerClosed() override {
    if (socket_.fd() < 0) return true;
    char byte;
    const ssize_t got = ::recv(socket_.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0) return true;
    return got < 0 && !WouldBlock(errno) && errno != EINTR;
  }

  void Close() override { socket_.Close(); }

  std::optional<Endpoint> LocalEndpoint() override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (socket_.fd() < 0 ||
        ::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return std::nullopt;
    }
    // Only IPv4 and IPv6 addresses are passed on, because EndpointOf reads `sin_addr` or
    // `sin6_addr` by the family.
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return std::nullopt;
    return EndpointOf(reinterpret_cast<const sockaddr*>(&address), length);
  }

  int Descriptor() const override { return socket_.fd(); }

 private:
  Socket socket_;
  bool awaiting_reply_ = false;  // a send came after the last receive
};

class RealConnector final : public Connector {
 public:
  std::expected<std::vector<Endpoint>, Error> Resolve(const std::string& host,
                                                      uint16_t port) override {
    return sys::Resolve(host, port, SocketKind::kStream);
  }
  std::expected<std::unique_ptr<Stream>, Error> Connect(const Endpoint& endpoint,
                                                        Millis limit) override {
    auto socket = ConnectSocket(endpoint, SocketKind::kStream, DeadlineAfter(limit));
    if (!socket) return std::unexpected(socket.error());
    return MakeSocketStream(std::move(*socket));
  }
};

}  // namespace

// Copies at most the size of `address` storage but records the given length. `text` is the numeric
// form from inet_ntop; `local` is set when ScopeOf classes the address as kThisHost.
Endpoint EndpointOf(const sockaddr* address, socklen_t length) {
  Endpoint endpoint;
  std::memcpy(&endpoint.address, address, std::min<std::size_t>(length, sizeof endpoint.address));
  endpoint.length = length;
  char name[INET6_ADDRSTRLEN] = "";
  const void* raw =
      address->sa_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  ::inet_ntop(address->sa_family, raw, name, sizeof name);
  endpoint.text = name;
  endpoint.local = ScopeOf(endpoint.address) == AddressScope::kThisHost;
  return endpoint;
}

// Without the self check, a self-move would close the very descriptor it keeps.
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Set to -1 so a second Close does not close a number that may by then belong to another file.
void Socket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The time left is worked out again on each pass, so a restart after EINTR does not stretch the
// deadline. A ready result also covers error or hang-up events, which the caller's next recv, send
// or getsockopt reports.
std::expected<void, Error> WaitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, MillisecondsUntil(deadline));
    if (ready > 0) return {};
    if (ready == 0) return std::unexpected(TimedOut());
    if (errno != EINTR) return std::unexpected(SystemError(errno));
  }
}

std::expected<std::vector<Endpoint>, Error> Resolve(const std::string& host, uint16_t port,
                                                    SocketKind kind) {
  addrinfo hints{};
  // AF_UNSPEC asks for both IPv4 and IPv6; the port goes in as a decimal service string.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = kind == SocketKind::kStream ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // Any resolver failure, temporary ones included, becomes kNotFound with number 0 and the
  // resolver's own text.
  if (status != 0) return std::unexpected(Error{ErrorCode::kNotFound, 0, ::gai_strerror(status)});
  std::vector<Endpoint> endpoints;
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    if (address->ai_family == AF_INET || address->ai_family == AF_INET6) {
      endpoints.push_back(EndpointOf(address->ai_addr, address->ai_addrlen));
    }
  }
  ::freeaddrinfo(found);
  // Reached when every result was of another family.
  if (endpoints.empty()) return std::unexpected(Error{ErrorCode::kNotFound, 0, "no address"});
  return endpoints;
}

std::expected<Socket, Error> ConnectSocket(const Endpoint& endpoint, SocketKind kind,
                                           Deadline deadline) {
  const int type = kind == SocketKind::kStream ? SOCK_STREAM : SOCK_DGRAM;
  // Nonblocking from the start, so connect returns EINPROGRESS instead of waiting without a limit.
  Socket socket(::socket(endpoint.address.ss_family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.fd() < 0) return std::unexpected(SystemError(errno));
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&endpoint.address),
                endpoint.length) == 0) {
    // A connect that completes at once, as one for UDP does, needs no wait.
    return socket;
  }
  if (errno != EINPROGRESS) return std::unexpected(SystemError(errno));
  if (auto ready = WaitFor(socket.fd(), POLLOUT, deadline); !ready) {
    return std::unexpected(ready.error());
  }
  int failure = 0;
  socklen_t size = sizeof failure;
  // Once the socket is writable, SO_ERROR holds the connect's outcome, such as ECONNREFUSED; 0
  // means connected.
  if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &failure, &size) != 0) failure = errno;
  if (failure != 0) return std::unexpected(SystemError(failure));
  return socket;
}

std::unique_ptr<Stream> MakeSocketStream(Socket socket) {
  return std::make_unique<SocketStream>(std::move(socket));
}

std::expected<std::unique_ptr<Stream>, Error> Connector::ConnectHost(const std::string& host,
                                                                     int port, Millis limit) {
  // Checked before the cast to uint16_t, so 70000 is refused rather than wrapping to 4464.
  if (port < 1 || port > 65535) {
    return std::unexpected(
        Error{ErrorCode::kSystem, EINVAL, "Invalid port " + std::to_string(port) + "."});
  }
  if (host.empty()) return std::unexpected(Error{ErrorCode::kNotFound, 0, "No host given."});
  // Taken before resolving, so time spent in the resolver counts against `limit`.
  const Deadline deadline = DeadlineAfter(limit);
  // Resolve and Connect are virtual, so a derived Connector can replace how names are resolved and
  // how connections are made.
  auto endpoints = Resolve(host, static_cast<uint16_t>(port));
  if (!endpoints) {
    Error error = endpoints.error();
    // Wrapped as, e.g., "Host h not found: REASON", keeping the resolver's kind and number.
    error.message = "Host " + host + " not found: " + error.message;
    return std::unexpected(error);
  }
  // Returned only when Resolve gives an empty list, which the virtual Resolve of a derived
  // Connector may do.
  Error last{ErrorCode::kNotFound, 0, "No address for host " + host + "."};
  for (const Endpoint& endpoint : *endpoints) {
    const Millis left = std::chrono::duration_cast<Millis>(deadline - SteadyClock::now());
    // Each address gets whatever time is left, never less than 0; once the deadline is spent,
    // later attempts time out at once unless the connect completes immediately.
    auto stream = Connect(endpoint, std::max(left, Millis(0)));
    if (stream) return stream;
    // Only the last address's failure is reported; earlier ones are dropped.
    last = stream.error();
    if (last.code == ErrorCode::kTimedOut) last.message = "Connect timed out.";
  }
  return std::unexpected(last);
}

// A function-local static: one RealConnector, built on first use and shared by every caller; it
// holds no state.
Connector& SocketConnector() {
  static RealConnector connector;
  return connector;
}

}  // namespace sys
