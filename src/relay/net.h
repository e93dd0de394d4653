// Sockets for the relay: TCP streams with deadlines (SMTP, DNS over TCP) and
// the UDP exchange of the DNS client. Writes never raise SIGPIPE: a peer
// that has gone is an ordinary failure.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "relay/dns.h"

namespace relay {

using Clock = std::chrono::steady_clock;

// A connected byte stream. Every call ends by its deadline.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads what is there (at least one byte) into `buffer`; fails on time-out,
  // on the peer closing and on any error.
  virtual std::expected<std::size_t, std::string> Read(char* buffer, std::size_t size,
                                                       Clock::time_point deadline) = 0;
  virtual std::expected<void, std::string> Write(std::string_view bytes,
                                                 Clock::time_point deadline) = 0;
};

// One address of a host, as resolved.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string text;    // numeric form, for messages
  bool local = false;  // loopback or unspecified
};

// Finds and opens TCP connections. The real one is SocketConnector.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual std::expected<std::vector<Endpoint>, std::string> Resolve(const std::string& host,
                                                                    uint16_t port) = 0;
  virtual std::expected<std::unique_ptr<Stream>, std::string> Connect(
      const Endpoint& endpoint, std::chrono::milliseconds limit) = 0;
};

class SocketConnector : public Connector {
 public:
  std::expected<std::vector<Endpoint>, std::string> Resolve(const std::string& host,
                                                            uint16_t port) override;
  std::expected<std::unique_ptr<Stream>, std::string> Connect(
      const Endpoint& endpoint, std::chrono::milliseconds limit) override;
};

// DNS over real sockets: the UDP socket is connected to the name server, so
// that datagrams from elsewhere never arrive. The port is 53 unless a test
// names another.
class SocketDnsTransport : public DnsTransport {
 public:
  explicit SocketDnsTransport(uint16_t port = 53) : port_(port) {}
  std::expected<std::string, std::string> ExchangeUdp(
      const std::string& server, std::string_view query, std::chrono::milliseconds limit,
      const std::function<bool(std::string_view)>& accept) override;
  std::expected<std::string, std::string> ExchangeTcp(const std::string& server,
                                                      std::string_view query,
                                                      std::chrono::milliseconds limit) override;

 private:
  uint16_t port_;
};

// The name this host gives in EHLO/HELO.
std::string LocalHostName();

}  // namespace relay
