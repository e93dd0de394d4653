// Test doubles at the relay's network seams.
#pragma once

#include <arpa/inet.h>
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
  // Called on every connection attempt, before it is made: a test looks at
  // what a request holds while it is in flight.
  std::function<void()> connecting = [] {};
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
    connecting();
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

// A name in the wire form of DNS, written out (no compression).
inline std::string WireName(const std::string& host) {
  std::string name;
  std::size_t start = 0;
  while (!host.empty() && start <= host.size()) {
    std::size_t dot = host.find('.', start);
    if (dot == std::string::npos) dot = host.size();
    name += static_cast<char>(dot - start);
    name += host.substr(start, dot - start);
    start = dot + 1;
  }
  return name + '\0';
}

// One resource record: `owner` in wire form, type, class IN, TTL 60, data.
inline std::string WireRecord(const std::string& owner, uint16_t type, const std::string& data) {
  std::string record = owner;
  for (uint16_t value :
       {type, kClassIn, uint16_t{0}, uint16_t{60}, static_cast<uint16_t>(data.size())}) {
    record += static_cast<char>(value >> 8);
    record += static_cast<char>(value & 0xFF);
  }
  return record + data;
}

// The A (4 bytes) or AAAA (16 bytes) data of a numeric address.
inline std::string AddressData(const std::string& address) {
  std::string bytes(16, '\0');
  if (::inet_pton(AF_INET, address.c_str(), bytes.data()) == 1) return bytes.substr(0, 4);
  ::inet_pton(AF_INET6, address.c_str(), bytes.data());
  return bytes;
}

// Answers MX questions with the given "preference host" pairs (and the
// `additional` address records), A and AAAA questions from `hosts`; records
// which server was asked what.
class FakeDns : public DnsTransport {
 public:
  std::vector<std::pair<uint16_t, std::string>> exchangers;
  // Address records of the MX answer's additional section: owner, address.
  std::vector<std::pair<std::string, std::string>> additional;
  // Names and their numeric addresses for A and AAAA questions (an IPv4
  // address answers A, an IPv6 one AAAA); a name not in the table does not
  // exist. Tests often share the connector's table.
  const std::map<std::string, std::vector<std::string>>* hosts = nullptr;
  bool silent = false;
  std::vector<std::string> asked;      // the servers of MX questions
  std::vector<std::string> questions;  // "A name @server", "AAAA name @server"

  std::expected<std::string, std::string> ExchangeUdp(
      const std::string& server, std::string_view query, std::chrono::milliseconds,
      const std::function<bool(std::string_view)>& accept) override {
    const uint16_t type = static_cast<uint16_t>(static_cast<uint8_t>(query[query.size() - 4]) << 8 |
                                                static_cast<uint8_t>(query[query.size() - 3]));
    if (type == kTypeMx) {
      asked.push_back(server);
    } else {
      questions.push_back(std::string(type == kTypeA ? "A " : "AAAA ") + NameOf(query) + " @" +
                          server);
    }
    if (silent) return std::unexpected("no answer from name server " + server);
    std::string reply(query);
    reply[2] = static_cast<char>(0x81);
    reply[3] = static_cast<char>(0x80);
    const auto [answers, extra] =
        type == kTypeMx ? MxRecords() : AddressRecords(query, type, reply);
    reply[7] = static_cast<char>(answers.size());
    reply[11] = static_cast<char>(extra.size());
    for (const std::string& record : answers) reply += record;
    for (const std::string& record : extra) reply += record;
    if (!accept(reply)) return std::unexpected("reply not accepted");
    return reply;
  }
  std::expected<std::string, std::string> ExchangeTcp(const std::string&, std::string_view,
                                                      std::chrono::milliseconds) override {
    return std::unexpected("no TCP here");
  }

 private:
  using Records = std::pair<std::vector<std::string>, std::vector<std::string>>;

  static std::string NameOf(std::string_view query) {
    std::string name;
    for (std::size_t at = 12; at < query.size() && query[at] != 0; at += 1 + query[at]) {
      if (!name.empty()) name += '.';
      name.append(query.substr(at + 1, static_cast<uint8_t>(query[at])));
    }
    return name;
  }

  Records MxRecords() const {
    Records records;
    for (const auto& [preference, host] : exchangers) {
      std::string data;
      data += static_cast<char>(preference >> 8);
      data += static_cast<char>(preference & 0xFF);
      records.first.push_back(WireRecord("\xc0\x0c", kTypeMx, data + WireName(host)));
    }
    for (const auto& [owner, address] : additional) {
      const std::string data = AddressData(address);
      records.second.push_back(
          WireRecord(WireName(owner), data.size() == 4 ? kTypeA : kTypeAaaa, data));
    }
    return records;
  }

  // The answer to an A or AAAA question; a name not in `hosts` is a name
  // error (set in `reply`).
  Records AddressRecords(std::string_view query, uint16_t type, std::string& reply) const {
    Records records;
    const std::string name = NameOf(query);
    if (hosts == nullptr || !hosts->contains(name)) {
      reply[3] = static_cast<char>(0x83);
      return records;
    }
    for (const std::string& address : hosts->at(name)) {
      const std::string data = AddressData(address);
      if ((data.size() == 4) == (type == kTypeA)) {
        records.first.push_back(WireRecord("\xc0\x0c", type, data));
      }
    }
    return records;
  }
};

}  // namespace relay::testing_peer
