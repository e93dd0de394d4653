/*
 * Sorts numeric addresses by scope, makes endpoints from raw address bytes, and parses and matches
 * networks. Each textual address is brought to 16 bytes by AddressBytes, with IPv4 placed behind
 * the IPv4-mapped prefix, so ParseNetwork and InAnyNetwork compare both families with the one
 * bit-prefix test in Contains. ScopeOf works on socket addresses instead, taking IPv4 in host byte
 * order and sending mapped IPv6 back through the IPv4 rules.
 */
#include "sys/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace sys {
namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

AddressScope ScopeOfV4(uint32_t ip) {
  const auto in = [ip](uint32_t network, int bits) {
    return (ip >> (32 - bits)) == network >> (32 - bits);
  };
  if (ip == 0 || in(0x7F000000, 8)) return AddressScope::kThisHost;
  if (in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0xA9FE0000, 16)) {
    return AddressScope::kPrivate;
  }
  return AddressScope::kPublic;
}

AddressScope ScopeOfV6(const in6_addr& ip) {
  if (IN6_IS_ADDR_V4MAPPED(&ip)) {
    uint32_t v4 = 0;
    std::memcpy(&v4, &ip.s6_addr[12], 4);
    return ScopeOfV4(ntohl(v4));
  }
  if (IN6_IS_ADDR_LOOPBACK(&ip) || IN6_IS_ADDR_UNSPECIFIED(&ip)) return AddressScope::kThisHost;
  // Masking the first byte with 0xFE matches both 0xFC and 0xFD, which is all of fc00::/7.
  if (IN6_IS_ADDR_LINKLOCAL(&ip) || (ip.s6_addr[0] & 0xFE) == 0xFC) return AddressScope::kPrivate;
  return AddressScope::kPublic;
}

// The 16 bytes of a numeric IPv4 (mapped) or IPv6 address.
std::optional<std::array<uint8_t, 16>> AddressBytes(const std::string& text, bool* v4) {
  std::array<uint8_t, 16> bytes{};
  in_addr ip4{};
  if (::inet_pton(AF_INET, text.c_str(), &ip4) == 1) {
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin());
    std::memcpy(&bytes[12], &ip4, 4);
    if (v4 != nullptr) *v4 = true;
    return bytes;
  }
  in6_addr ip6{};
  if (::inet_pton(AF_INET6, text.c_str(), &ip6) == 1) {
    std::memcpy(bytes.data(), &ip6, 16);
    if (v4 != nullptr) *v4 = false;
    return bytes;
  }
  return std::nullopt;
}

// 0 to `max` in plain decimal digits: no sign, blank or leading zero.
std::optional<int> ParsePrefix(std::string_view text, int max) {
  // Three characters are enough for the widest prefix, 128; a leading zero is refused, so "024"
  // does not pass as 24.
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

bool Contains(const Network& network, const std::array<uint8_t, 16>& bytes) {
  // Whole bytes are compared first, then the leading bits of one more byte: prefix 120 compares 15
  // bytes and no partial byte, while prefix 121 also compares the top bit of byte 15.
  const int whole = network.prefix / 8;
  if (!std::equal(bytes.begin(), bytes.begin() + whole, network.bytes.begin())) return false;
  const int rest = network.prefix % 8;
  if (rest == 0) return true;
  // For rest 3, 0xFF shifted left by 5 and cut to 8 bits gives 0xE0, the top three bits.
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (bytes[whole] & mask) == (network.bytes[whole] & mask);
}

}  // namespace

AddressScope ScopeOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ScopeOfV4(ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr));
  }
  if (address.ss_family == AF_INET6) {
    return ScopeOfV6(reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
  }
  return AddressScope::kPublic;
}

std::optional<Endpoint> EndpointOfBytes(std::string_view raw, uint16_t port) {
  sockaddr_storage address{};
  // The bytes are already in network order and are copied unchanged; only the port needs htons.
  if (raw.size() == 4) {
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&in.sin_addr, raw.data(), 4);
    return EndpointOf(reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_in));
  }
  if (raw.size() == 16) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    std::memcpy(&in6.sin6_addr, raw.data(), 16);
    return EndpointOf(reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_in6));
  }
  return std::nullopt;
}

std::optional<Network> ParseNetwork(std::string_view text) {
  const std::size_t slash = text.find('/');
  bool v4 = false;
  const auto bytes = AddressBytes(std::string(text.substr(0, slash)), &v4);
  if (!bytes) return std::nullopt;
  Network network{*bytes, 128};
  if (slash != std::string_view::npos) {
    const auto prefix = ParsePrefix(text.substr(slash + 1), v4 ? 32 : 128);
    if (!prefix) return std::nullopt;
    network.prefix = v4 ? 96 + *prefix : *prefix;
  }
  return network;
}

NetworkList ParseNetworkList(std::string_view list) {
  NetworkList parsed;
  constexpr std::string_view kSeparators = ", \t";
  for (std::size_t start = list.find_first_not_of(kSeparators); start != std::string_view::npos;
       start = list.find_first_not_of(kSeparators, start)) {
    // On the last entry find_first_of answers npos; the min clamps it to the list's size, so the
    // substr and the next search start at the end.
    const std::size_t end = std::min(list.find_first_of(kSeparators, start), list.size());
    const std::string_view entry = list.substr(start, end - start);
    if (auto network = ParseNetwork(entry)) {
      parsed.networks.push_back(*network);
    } else {
      // A bad entry is kept as written and the scan goes on to the rest of the list.
      parsed.unreadable.emplace_back(entry);
    }
    start = end;
  }
  return parsed;
}

bool InAnyNetwork(const std::vector<Network>& networks, std::string_view address) {
  // The family is not asked for: the networks are already in the mapped form, so the 16 bytes are
  // enough.
  const auto bytes = AddressBytes(std::string(address), nullptr);
  if (!bytes) return false;
  return std::any_of(networks.begin(), networks.end(),
                     [&](const Network& network) { return Contains(network, *bytes); });
}

}  // namespace sys
