/*
 * Sends DNS queries to a name server over real sockets and turns socket failures into the relay's
 * short failure texts. Each exchange sets one deadline from its limit, then resolves the server
 * and connects to its first address, so connecting, sending and waiting share one time budget.
 * Over UDP the query goes out as one datagram, and replies are read until the caller's accept test
 * takes one. Over TCP the query gets a two-byte length prefix, and the reply's prefix is read
 * before its body.
 */
#include "relay/net.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace relay {
namespace {

constexpr std::size_t kMaxDnsMessage = 65535;

bool TimedOut(const sys::Error& error) { return error.code == sys::ErrorCode::kTimedOut; }

// The first address of a name server, connected.
std::expected<sys::Socket, std::string> ConnectNameServer(const std::string& server, uint16_t port,
                                                          sys::SocketKind kind,
                                                          sys::Deadline deadline) {
  auto endpoints = sys::Resolve(server, port, kind);
  // Only the first resolved address is tried; if it fails, the exchange ends there.
  if (!endpoints) return std::unexpected(ResolveFailure(server, endpoints.error()));
  auto socket = sys::ConnectSocket(endpoints->front(), kind, deadline);
  if (!socket) return std::unexpected(ConnectFailure(endpoints->front(), socket.error()));
  return std::move(*socket);
}

}  // namespace

std::string ResolveFailure(std::string_view host, const sys::Error& error) {
  return "cannot resolve " + std::string(host) + ": " + error.message;
}

std::string ConnectFailure(const sys::Endpoint& endpoint, const sys::Error& error) {
  return "connect to " + endpoint.text + ": " + (TimedOut(error) ? "time-out" : error.message);
}

std::string ReadFailure(const sys::Error& error) {
  if (TimedOut(error)) return "time-out waiting for reply";
  if (error.code == sys::ErrorCode::kClosed) return "connection closed by peer";
  return "read: " + error.message;
}

std::string WriteFailure(const sys::Error& error) {
  return TimedOut(error) ? "time-out while sending" : "write: " + error.message;
}

std::expected<std::string, std::string> SocketDnsTransport::ExchangeUdp(
    const std::string& server, std::string_view query, std::chrono::milliseconds limit,
    const std::function<bool(std::string_view)>& accept) {
  const sys::Deadline deadline = sys::DeadlineAfter(limit);
  auto socket = ConnectNameServer(server, port_, sys::SocketKind::kDatagram, deadline);
  if (!socket) return std::unexpected(socket.error());
  // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE; a datagram goes whole or not at all, so
  // any other count is a failure.
  if (::send(socket->fd(), query.data(), query.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(query.size())) {
    return std::unexpected("send to name server " + server + ": " +
                           sys::SystemError(errno).message);
  }
  // 65535 bytes is the largest DNS message, so a single recv takes any datagram whole.
  std::string datagram(kMaxDnsMessage, '\0');
  for (;;) {
    if (!sys::WaitFor(socket->fd(), POLLIN, deadline)) {
      return std::unexpected("no answer from name server " + server);
    }
    const ssize_t n = ::recv(socket->fd(), datagram.data(), datagram.size(), MSG_DONTWAIT);
    // EINTR, or readiness without data (EAGAIN), goes back to waiting, still bound by the same
    // deadline.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      return std::unexpected("name server " + server + ": " + sys::SystemError(errno).message);
    }
    datagram.resize(static_cast<std::size_t>(n));
    if (accept(datagram)) return datagram;
    // A datagram that the accept test rejects is dropped, and the buffer is made full size again
    // for the next recv.
    datagram.assign(kMaxDnsMessage, '\0');
  }
}

std::expected<std::string, std::string> SocketDnsTransport::ExchangeTcp(
    const std::string& server, std::string_view query, std::chrono::milliseconds limit) {
  const sys::Deadline deadline = sys::DeadlineAfter(limit);
  auto socket = ConnectNameServer(server, port_, sys::SocketKind::kStream, deadline);
  if (!socket) return std::unexpected(socket.error());
  const std::unique_ptr<sys::Stream> stream = sys::MakeSocketStream(std::move(*socket));
  std::string framed;
  // Length prefix, high byte first: a 300-byte query gives the bytes 1 and 44.
  framed += static_cast<char>(query.size() >> 8);
  framed += static_cast<char>(query.size() & 0xFF);
  framed += query;
  if (auto sent = stream->Write(framed, deadline); !sent) {
    return std::unexpected(WriteFailure(sent.error()));
  }
  std::string reply;
  char buffer[4096];
  // At first only the two prefix bytes are wanted; once they are in, want becomes 2 plus the
  // stated length (bytes 0 and 40 make 42). A read never asks for more than is still wanted.
  std::size_t want = 2;
  while (reply.size() < want) {
    auto n = stream->Read(buffer, std::min(sizeof buffer, want - reply.size()), deadline);
    if (!n)
      return std::unexpected("name server " + server + " over TCP: " + ReadFailure(n.error()));
    reply.append(buffer, *n);
    if (want == 2 && reply.size() == 2) {
      want = 2 + (static_cast<uint8_t>(reply[0]) << 8 | static_cast<uint8_t>(reply[1]));
    }
  }
  // The prefix is dropped; a stated length of 0 gives an empty reply.
  return reply.substr(2);
}

std::string LocalHostName() {
  char name[256] = "";
  // Passing one byte less than the buffer keeps the final zero in place if gethostname truncates;
  // a failure or an empty name gives "localhost".
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

}  // namespace relay
