// The relay's sockets, on the seam of sys/net.h: the DNS transport over
// real sockets, and the relay's words for what a socket failure stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "relay/dns.h"
#include "sys/net.h"

namespace relay {

// "cannot resolve HOST: REASON".
std::string ResolveFailure(std::string_view host, const sys::Error& error);
// "connect to ADDRESS: time-out" or "connect to ADDRESS: REASON".
std::string ConnectFailure(const sys::Endpoint& endpoint, const sys::Error& error);
// "time-out waiting for reply", "connection closed by peer", "read: REASON".
std::string ReadFailure(const sys::Error& error);
// "time-out while sending", "write: REASON".
std::string WriteFailure(const sys::Error& error);

// DNS over real sockets: the UDP socket is connected to the name server, so
// that datagrams from elsewhere never arrive. The port is 53 unless a test
// names another.
class SocketDnsTransport : public DnsTransport {
 public:
  explicit SocketDnsTransport(uint16_t port = 53) : port_(port) {}
  [[nodiscard]] std::expected<std::string, std::string> ExchangeUdp(
      const std::string& server, std::string_view query, std::chrono::milliseconds limit,
      const std::function<bool(std::string_view)>& accept) override;
  [[nodiscard]] std::expected<std::string, std::string> ExchangeTcp(
      const std::string& server, std::string_view query, std::chrono::milliseconds limit) override;

 private:
  uint16_t port_;
};

// The name this host gives in EHLO/HELO.
std::string LocalHostName();

}  // namespace relay
