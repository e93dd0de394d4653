/*
 * Checks the address helpers through their results: the scope of resolved numeric addresses,
 * endpoints built from raw four- or sixteen-byte addresses, and parsing of address/prefix lists
 * with membership tests against them. Scope runs each address through Resolve before ScopeOf, so
 * every table row exercises both, and a row that fails to resolve shows as "unresolved" rather
 * than as a scope.
 */
#include "sys/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace sys {
namespace {

// Only the first resolved endpoint is classified; port 25 and the stream kind just satisfy
// Resolve. The final "?" is reached only if ScopeOf returns something other than the three listed
// enumerators.
std::string Scope(const std::string& address) {
  auto endpoints = Resolve(address, 25, SocketKind::kStream);
  if (!endpoints) return "unresolved";
  switch (ScopeOf(endpoints->front().address)) {
    case AddressScope::kPublic:
      return "public";
    case AddressScope::kThisHost:
      return "this host";
    case AddressScope::kPrivate:
      return "private";
  }
  return "?";
}

TEST(AddressScope, ThisHostPrivateAndLinkLocalAgainstPublic) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "this host"},
      {"127.255.0.9", "this host"},
      {"0.0.0.0", "this host"},
      {"::1", "this host"},
      {"::", "this host"},
      {"::ffff:127.0.0.2", "this host"},
      {"10.0.0.1", "private"},
      {"10.255.255.255", "private"},
      {"172.16.0.1", "private"},
      {"172.31.255.254", "private"},
      {"192.168.1.1", "private"},
      {"169.254.169.254", "private"},
      {"fe80::1", "private"},
      {"febf::1", "private"},
      {"fc00::1", "private"},
      {"fdff::1", "private"},
      {"::ffff:10.1.2.3", "private"},
      {"::ffff:169.254.0.1", "private"},
      {"172.15.255.255", "public"},
      {"172.32.0.0", "public"},
      {"192.169.0.1", "public"},
      {"11.0.0.1", "public"},
      {"169.253.0.1", "public"},
      {"192.0.2.7", "public"},
      {"fec0::1", "public"},
      {"fbff::1", "public"},
      {"2001:db8::1", "public"},
      {"::ffff:192.0.2.1", "public"},
  };
  for (const auto& [address, want] : cases) EXPECT_EQ(Scope(address), want) << address;
}

TEST(EndpointOfBytes, FourOrSixteenBytes) {
  // The port is read back through sin_port in network order, and a non-loopback address must not
  // be flagged local.
  auto v4 = EndpointOfBytes(std::string("\xC0\x00\x02\x07", 4), 2525);
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->text, "192.0.2.7");
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in&>(v4->address).sin_port), 2525);
  EXPECT_FALSE(v4->local);
  // Sixteen bytes with only the last one nonzero; the length must be that of a full IPv6 socket
  // address.
  auto v6 = EndpointOfBytes(std::string(15, '\0') + "\x01", 25);
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->text, "::1");
  EXPECT_TRUE(v6->local);
  EXPECT_EQ(v6->length, sizeof(sockaddr_in6));
  // Zero, and one byte short of or past four and sixteen, are each refused, so only exact lengths
  // give an endpoint.
  for (std::size_t size : {0, 3, 5, 15, 17}) {
    EXPECT_FALSE(EndpointOfBytes(std::string(size, '\x01'), 25).has_value()) << size;
  }
}

TEST(Networks, ListsOfAddressesAndPrefixes) {
  const NetworkList list =
      ParseNetworkList(" 192.0.2.0/24, 10.9.8.7 2001:db8::/32,,\t198.51.100.77/16 ::ffff:0:0/96");
  EXPECT_TRUE(list.unreadable.empty());
  ASSERT_EQ(list.networks.size(), 5u);
  const struct {
    const char* address;
    bool in;
  } cases[] = {
      {"192.0.2.1", true},    {"192.0.2.255", true},
      {"192.0.3.0", false},   {"10.9.8.7", true},
      {"10.9.8.6", false},    {"2001:db8:ffff::1", true},
      {"2001:db9::1", false}, {"::ffff:192.0.2.9", true},  // IPv4 mapped into IPv6
      {"198.51.0.1", true},   {"198.52.0.1", false},
      {"localhost", false},   {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InAnyNetwork({list.networks.begin(), list.networks.end() - 1}, c.address), c.in)
        << c.address;
  }
  // "::ffff:0:0/96" holds every IPv4 address.
  EXPECT_TRUE(InAnyNetwork({list.networks.back()}, "203.0.113.5"));
  EXPECT_TRUE(InAnyNetwork({*ParseNetwork("0.0.0.0/0")}, "203.0.113.5"));
  EXPECT_FALSE(InAnyNetwork({*ParseNetwork("0.0.0.0/0")}, "2001:db8::1"));
  EXPECT_TRUE(InAnyNetwork({*ParseNetwork("::/0")}, "2001:db8::1"));

  // Refused: a prefix past the family's bit count, an empty, signed, zero-padded or space-padded
  // prefix, a short IPv4 address, a host name, a second slash and brackets.
  for (const char* bad :
       {"192.0.2.0/33", "2001:db8::/129", "192.0.2.0/", "192.0.2.0/+8", "192.0.2.0/08",
        "192.0.2.0/ 8", "10.0.0/8", "host.example", "192.0.2.0/24/1", "[::1]"}) {
    EXPECT_FALSE(ParseNetwork(bad).has_value()) << bad;
  }
  // One bad entry does not stop the list. Unreadable entries are kept as written and in input
  // order, including /40, which is too long for IPv4.
  const NetworkList mixed = ParseNetworkList("192.0.2.0/24,nonsense 10.0.0.0/40");
  EXPECT_EQ(mixed.networks.size(), 1u);
  EXPECT_EQ(mixed.unreadable, (std::vector<std::string>{"nonsense", "10.0.0.0/40"}));
}

}  // namespace
}  // namespace sys
