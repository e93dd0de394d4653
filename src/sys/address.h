// Numeric IP addresses: where an address leads (this host, a private
// network, the Internet), networks written as address/prefix, and the
// endpoint of an address given as its 4 or 16 bytes (a DNS record's data).
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/net.h"

namespace sys {

enum class AddressScope {
  kPublic,
  kThisHost,  // loopback (127/8, ::1) or unspecified (0.0.0.0, ::)
  // Private (10/8, 172.16/12, 192.168/16, unique-local fc00::/7) or
  // link-local (169.254/16, fe80::/10).
  kPrivate,
};

// The scope of an IPv4 or IPv6 socket address; an IPv6 address that maps
// an IPv4 one has the scope of that one. Other families are kPublic.
AddressScope ScopeOf(const sockaddr_storage& address);

// True for an endpoint outside the Internet: this host or a private network.
inline bool IsInternal(const Endpoint& endpoint) {
  return ScopeOf(endpoint.address) != AddressScope::kPublic;
}

// The endpoint of the address whose bytes are `raw` (4: IPv4, 16: IPv6,
// network order) at `port`; nullopt for any other size.
std::optional<Endpoint> EndpointOfBytes(std::string_view raw, uint16_t port);

// An address with the number of leading bits that count. IPv4 networks are
// kept as IPv4-mapped IPv6, so that one comparison serves both families.
struct Network {
  std::array<uint8_t, 16> bytes{};
  int prefix = 128;  // of the 128 bits
};

// "192.0.2.0/24", "2001:db8::/32", or a single address (all bits count).
// Host bits beyond the prefix are ignored. nullopt for anything else: a
// prefix over 32 (IPv4) or 128 (IPv6), a prefix with a sign, blank or stray
// zero, a host name.
std::optional<Network> ParseNetwork(std::string_view text);

struct NetworkList {
  std::vector<Network> networks;
  std::vector<std::string> unreadable;  // entries that ParseNetwork refused
};
// Entries separated by commas and blanks (blanks, tabs).
NetworkList ParseNetworkList(std::string_view list);

// True when the numeric address `address` (IPv4, IPv6, or IPv6 mapping an
// IPv4 address) lies in one of `networks`; false for a host name.
bool InAnyNetwork(const std::vector<Network>& networks, std::string_view address);

}  // namespace sys
