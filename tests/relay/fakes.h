// Test doubles at the relay's network seams.
#pragma once

#include <netinet/in.h>

#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "relay/dns.h"
#include "relay/net.h"
#include "sys/net.h"

namespace relay::testing_peer {

// Resolves names from a table and connects every address that is not marked
// down to one loopback port (the scripted SMTP peer).
class FakeConnector : public sys::Connector {
 public:
  std::map<std::string, std::vector<std::string>> addresses;  // host -> numeric addresses
  std::set<std::string> down;                                 // addresses that refuse
  // Addresses that never answer: the connection times out once `waited`
  // has been told how long it was waited for (a test clock moves on).
  std::set<std::string> silent;
  std::function<void(sys::Millis)> waited = [](sys::Millis) {};
  uint16_t peer_port = 0;
  std::vector<std::string> connects;  // "address:port" in order of attempt

  std::expected<std::vector<sys::Endpoint>, sys::Error> Resolve(const std::string& host,
                                                                uint16_t port) override {
    auto it = addresses.find(host);
    if (it == addresses.end()) {
      return std::unexpected(sys::Error{sys::ErrorCode::kNotFound, 0, "not in the table"});
    }
    std::vector<sys::Endpoint> endpoints;
    for (const std::string& address : it->second) {
      auto real = real_.Resolve(address, port);
      if (!real) return std::unexpected(real.error());
      endpoints.push_back(real->front());
    }
    return endpoints;
  }
  std::expected<std::unique_ptr<sys::Stream>, sys::Error> Connect(const sys::Endpoint& endpoint,
                                                                  sys::Millis limit) override {
    uint16_t port = ntohs(reinterpret_cast<const sockaddr_in&>(endpoint.address).sin_port);
    connects.push_back(endpoint.text + ":" + std::to_string(port));
    if (down.count(endpoint.text)) return std::unexpected(sys::SystemError(ECONNREFUSED));
    if (silent.count(endpoint.text)) {
      waited(limit);
      return std::unexpected(sys::Error{sys::ErrorCode::kTimedOut, ETIMEDOUT, "Timed out."});
    }
    auto loopback = real_.Resolve("127.0.0.1", peer_port);
    return real_.Connect(loopback->front(), limit);
  }

 private:
  sys::Connector& real_ = sys::SocketConnector();
};

// Answers every MX question with the given "preference host" pairs, and
// records which server was asked.
class FakeDns : public DnsTransport {
 public:
  std::vector<std::pair<uint16_t, std::string>> exchangers;
  bool silent = false;
  std::vector<std::string> asked;

  std::expected<std::string, std::string> ExchangeUdp(
      const std::string& server, std::string_view query, std::chrono::milliseconds,
      const std::function<bool(std::string_view)>& accept) override {
    asked.push_back(server);
    if (silent) return std::unexpected("no answer from name server " + server);
    std::string reply(query);
    reply[2] = static_cast<char>(0x81);
    reply[3] = static_cast<char>(0x80);
    reply[7] = static_cast<char>(exchangers.size());
    for (const auto& [preference, host] : exchangers) {
      reply += std::string("\xc0\x0c\x00\x0f\x00\x01\x00\x00\x00\x3c", 10);
      std::string name;
      std::size_t start = 0;
      while (!host.empty() && start <= host.size()) {
        std::size_t dot = host.find('.', start);
        if (dot == std::string::npos) dot = host.size();
        name += static_cast<char>(dot - start);
        name += host.substr(start, dot - start);
        start = dot + 1;
      }
      name += '\0';
      std::size_t rdlength = name.size() + 2;
      reply += static_cast<char>(rdlength >> 8);
      reply += static_cast<char>(rdlength & 0xFF);
      reply += static_cast<char>(preference >> 8);
      reply += static_cast<char>(preference & 0xFF);
      reply += name;
    }
    if (!accept(reply)) return std::unexpected("reply not accepted");
    return reply;
  }
  std::expected<std::string, std::string> ExchangeTcp(const std::string&, std::string_view,
                                                      std::chrono::milliseconds) override {
    return std::unexpected("no TCP here");
  }
};

}  // namespace relay::testing_peer
