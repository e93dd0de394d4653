#include "relay/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace relay {
namespace {

constexpr std::size_t kMaxDnsMessage = 65535;

int MillisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), INT32_MAX));
}

// Waits for `events` on `fd` until `deadline`; false on time-out or error.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, MillisecondsUntil(deadline));
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

std::string ErrnoText(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

class FdStream : public Stream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  ~FdStream() override { ::close(fd_); }
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  std::expected<std::size_t, std::string> Read(char* buffer, std::size_t size,
                                               Clock::time_point deadline) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, size, MSG_DONTWAIT);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return std::unexpected("connection closed by peer");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(ErrnoText("read"));
      if (!WaitFor(fd_, POLLIN, deadline)) return std::unexpected("time-out waiting for reply");
    }
  }

  std::expected<void, std::string> Write(std::string_view bytes,
                                         Clock::time_point deadline) override {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return std::unexpected(ErrnoText("write"));
      }
      if (!WaitFor(fd_, POLLOUT, deadline)) return std::unexpected("time-out while sending");
    }
    return {};
  }

 private:
  int fd_;
};

bool IsLocalAddress(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr);
    return ip == 0 || (ip >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&ip) || IN6_IS_ADDR_UNSPECIFIED(&ip)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&ip))
      return ip.s6_addr[12] == 127 || (ip.s6_addr[12] == 0 && ip.s6_addr[13] == 0 &&
                                       ip.s6_addr[14] == 0 && ip.s6_addr[15] == 0);
  }
  return false;
}

std::expected<std::vector<Endpoint>, std::string> ResolveAll(const std::string& host, uint16_t port,
                                                             int socktype) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return std::unexpected("cannot resolve " + host + ": " + ::gai_strerror(rc));
  std::vector<Endpoint> endpoints;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    Endpoint e;
    std::memcpy(&e.address, a->ai_addr, a->ai_addrlen);
    e.length = a->ai_addrlen;
    char name[INET6_ADDRSTRLEN] = "";
    const void* raw =
        a->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    ::inet_ntop(a->ai_family, raw, name, sizeof name);
    e.text = name;
    e.local = IsLocalAddress(e.address);
    endpoints.push_back(std::move(e));
  }
  ::freeaddrinfo(found);
  if (endpoints.empty()) return std::unexpected("no address for " + host);
  return endpoints;
}

// A socket connected to `endpoint` within `limit`.
std::expected<int, std::string> ConnectSocket(const Endpoint& endpoint, int socktype,
                                              std::chrono::milliseconds limit) {
  int fd = ::socket(endpoint.address.ss_family, socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(ErrnoText("socket"));
  Clock::time_point deadline = Clock::now() + limit;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) == 0) {
    return fd;
  }
  if (errno != EINPROGRESS) {
    std::string failure = ErrnoText("connect to " + endpoint.text);
    ::close(fd);
    return std::unexpected(failure);
  }
  if (!WaitFor(fd, POLLOUT, deadline)) {
    ::close(fd);
    return std::unexpected("connect to " + endpoint.text + ": time-out");
  }
  int error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
  if (error != 0) {
    ::close(fd);
    return std::unexpected("connect to " + endpoint.text + ": " + std::strerror(error));
  }
  return fd;
}

}  // namespace

std::expected<std::vector<Endpoint>, std::string> SocketConnector::Resolve(const std::string& host,
                                                                           uint16_t port) {
  return ResolveAll(host, port, SOCK_STREAM);
}

std::expected<std::unique_ptr<Stream>, std::string> SocketConnector::Connect(
    const Endpoint& endpoint, std::chrono::milliseconds limit) {
  auto fd = ConnectSocket(endpoint, SOCK_STREAM, limit);
  if (!fd) return std::unexpected(fd.error());
  return std::make_unique<FdStream>(*fd);
}

std::expected<std::string, std::string> SocketDnsTransport::ExchangeUdp(
    const std::string& server, std::string_view query, std::chrono::milliseconds limit,
    const std::function<bool(std::string_view)>& accept) {
  auto endpoints = ResolveAll(server, port_, SOCK_DGRAM);
  if (!endpoints) return std::unexpected(endpoints.error());
  auto fd = ConnectSocket(endpoints->front(), SOCK_DGRAM, limit);
  if (!fd) return std::unexpected(fd.error());
  Clock::time_point deadline = Clock::now() + limit;
  std::string failure;
  if (::send(*fd, query.data(), query.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(query.size())) {
    failure = ErrnoText("send to name server " + server);
  }
  std::string datagram(kMaxDnsMessage, '\0');
  while (failure.empty()) {
    if (!WaitFor(*fd, POLLIN, deadline)) {
      failure = "no answer from name server " + server;
      break;
    }
    ssize_t n = ::recv(*fd, datagram.data(), datagram.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      failure = ErrnoText("name server " + server);
      break;
    }
    datagram.resize(static_cast<std::size_t>(n));
    if (accept(datagram)) {
      ::close(*fd);
      return datagram;
    }
    datagram.assign(kMaxDnsMessage, '\0');
  }
  ::close(*fd);
  return std::unexpected(failure);
}

std::expected<std::string, std::string> SocketDnsTransport::ExchangeTcp(
    const std::string& server, std::string_view query, std::chrono::milliseconds limit) {
  auto endpoints = ResolveAll(server, port_, SOCK_STREAM);
  if (!endpoints) return std::unexpected(endpoints.error());
  Clock::time_point deadline = Clock::now() + limit;
  auto fd = ConnectSocket(endpoints->front(), SOCK_STREAM, limit);
  if (!fd) return std::unexpected(fd.error());
  FdStream stream(*fd);
  std::string framed;
  framed += static_cast<char>(query.size() >> 8);
  framed += static_cast<char>(query.size() & 0xFF);
  framed += query;
  if (auto sent = stream.Write(framed, deadline); !sent) return std::unexpected(sent.error());
  std::string reply;
  char buffer[4096];
  std::size_t want = 2;
  while (reply.size() < want) {
    auto n = stream.Read(buffer, std::min(sizeof buffer, want - reply.size()), deadline);
    if (!n) return std::unexpected("name server " + server + " over TCP: " + n.error());
    reply.append(buffer, *n);
    if (want == 2 && reply.size() == 2) {
      want = 2 + (static_cast<uint8_t>(reply[0]) << 8 | static_cast<uint8_t>(reply[1]));
    }
  }
  return reply.substr(2);
}

std::string LocalHostName() {
  char name[256] = "";
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

}  // namespace relay
