/*
 * Implements the manager link's TCP connection over non-blocking sockets. Each send, recv and
 * connect is tried at once, and when it would block, poll() waits against a deadline fixed when
 * the call began, so one limit covers the whole call rather than each wait. RealTcpConnector
 * resolves the host and tries each address in turn under a single deadline. The first socket that
 * connects goes to a TcpConnection, which owns the descriptor and closes it on Close or
 * destruction.
 */
#include "manager/connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace manager {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 so that a passed deadline makes poll return at once; a negative timeout would make
// poll wait without end.
int RemainingMillis(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on `fd` until `deadline`; 0 on time-out, -1 on error.
int WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = poll(&entry, 1, RemainingMillis(deadline));
    // A poll cut short by a signal is retried with whatever time is then left; a result or any
    // other error goes back to the caller.
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

class TcpConnection : public Connection {
 public:
  explicit TcpConnection(int fd) : fd_(fd) {}
  ~TcpConnection() override { Close(); }

  // The deadline is set once, so a peer that takes bytes slowly gets the limit in total, not per
  // chunk; partial sends shrink the view and loop.
  IoResult Write(std::string_view bytes, Millis limit) override {
    const auto deadline = Clock::now() + limit;
    while (!bytes.empty()) {
      if (fd_ < 0) return {IoResult::kFailed, "Not connected."};
      // MSG_NOSIGNAL: a peer that has gone is an error to report, not a
      // signal that ends the process.
      const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const int ready = WaitFor(fd_, POLLOUT, deadline);
        // On a time-out, the bytes already sent stay sent, and the result does not say how many
        // there were.
        if (ready == 0) return {IoResult::kTimedOut, "Write timed out."};
        if (ready < 0) return {IoResult::kFailed, std::strerror(errno)};
        continue;
      }
      return {IoResult::kFailed, std::strerror(errno)};
    }
    return {};
  }

  // Returns after the first chunk that arrives and appends it to *out; a longer reply needs
  // further calls.
  IoResult Read(std::size_t max, Millis limit, std::string* out) override {
    if (fd_ < 0) return {IoResult::kClosed, "Not connected."};
    const auto deadline = Clock::now() + limit;
    for (;;) {
      // What has arrived is taken at once; poll only when nothing has, so a
      // long reply costs one call per chunk, not two.
      char chunk[65536];
      // At most max bytes, and never more than the 64 KiB buffer: with max 100000, one call reads
      // at most 65536 bytes.
      const std::size_t want = max < sizeof chunk ? max : sizeof chunk;
      const ssize_t got = recv(fd_, chunk, want, MSG_DONTWAIT);
      if (got > 0) {
        out->append(chunk, static_cast<std::size_t>(got));
        return {};
      }
      if (got == 0) return {IoResult::kClosed, "Connection closed by the server."};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return {IoResult::kFailed, std::strerror(errno)};
      const int ready = WaitFor(fd_, POLLIN, deadline);
      // A time-out carries an empty message, as the header promises a message only for kClosed and
      // kFailed.
      if (ready == 0) return {IoResult::kTimedOut, ""};
      if (ready < 0) return {IoResult::kFailed, std::strerror(errno)};
    }
  }

  // Peeks one byte without taking it: 0 means an orderly close, waiting data or would-block means
  // the connection is still open, and a hard error counts as closed.
  bool PeerClosed() override {
    if (fd_ < 0) return true;
    char byte;
    const ssize_t got = recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0) return true;
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
    return false;
  }

  // Setting fd_ to -1 makes a second Close, and the destructor after an explicit Close, do
  // nothing.
  void Close() override {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Connects one resolved address within the deadline; the socket is left
// non-blocking. Returns -1 and sets *error on failure.
int ConnectAddress(const addrinfo& address, Clock::time_point deadline, std::string* error) {
  // SOCK_NONBLOCK makes connect return EINPROGRESS so the wait can be bounded; SOCK_CLOEXEC keeps
  // the descriptor out of any program this process execs.
  const int fd = socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                        address.ai_protocol);
  if (fd < 0) {
    *error = std::strerror(errno);
    return -1;
  }
  if (connect(fd, address.ai_addr, address.ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    *error = std::strerror(errno);
    close(fd);
    return -1;
  }
  // A pending connect ends when the socket turns writable; SO_ERROR then says whether it succeeded
  // or why it failed.
  const int ready = WaitFor(fd, POLLOUT, deadline);
  int failure = 0;
  socklen_t size = sizeof failure;
  if (ready == 0) {
    *error = "Connect timed out.";
  } else if (ready < 0) {
    *error = std::strerror(errno);
  } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) {
    *error = std::strerror(errno);
  } else if (failure != 0) {
    *error = std::strerror(failure);
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

class RealTcpConnector : public Connector {
 public:
  std::unique_ptr<Connection> Connect(const std::string& host, int port, Millis limit,
                                      std::string* error) override {
    if (port < 1 || port > 65535) {
      *error = "Invalid port " + std::to_string(port) + ".";
      return nullptr;
    }
    if (host.empty()) {
      *error = "No host given.";
      return nullptr;
    }
    // One deadline spans all addresses, so a slow first address leaves less time for the others.
    const auto deadline = Clock::now() + limit;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (status != 0) {
      *error = std::string("Host ") + host + " not found: " + gai_strerror(status);
      return nullptr;
    }
    *error = "No address for host " + host + ".";
    int fd = -1;
    for (const addrinfo* address = found; address != nullptr && fd < 0;
         address = address->ai_next) {
      fd = ConnectAddress(*address, deadline, error);
    }
    freeaddrinfo(found);
    if (fd < 0) return nullptr;
    // A success clears the message left by earlier failed addresses.
    error->clear();
    return std::make_unique<TcpConnection>(fd);
  }
};

}  // namespace

Connector& TcpConnector() {
  static RealTcpConnector connector;
  return connector;
}

}  // namespace manager
