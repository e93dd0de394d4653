#include "relay/exchanger.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>

#include "sys/address.h"
#include "text/text.h"

namespace relay {
namespace {

// The questions of one exchanger: A and AAAA, so that each try gets a
// quarter of the time left (two tries each).
constexpr int kTriesPerExchanger = 4;

sys::Error NotFound(std::string reason) {
  return {sys::ErrorCode::kNotFound, 0, std::move(reason)};
}

// IPv4 addresses (4 bytes) before IPv6 ones, each in the given order.
std::vector<sys::Endpoint> EndpointsOf(std::vector<std::string> addresses, uint16_t port) {
  std::stable_partition(addresses.begin(), addresses.end(),
                        [](const std::string& address) { return address.size() == 4; });
  std::vector<sys::Endpoint> endpoints;
  for (const std::string& address : addresses) {
    if (auto endpoint = sys::EndpointOfBytes(address, port)) endpoints.push_back(*endpoint);
  }
  return endpoints;
}

// An exchange name written as a dotted IPv4 address.
std::optional<std::string> NumericAddress(const std::string& host) {
  std::string bytes(4, '\0');
  if (::inet_pton(AF_INET, host.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

std::vector<std::string> HintsFor(const ExchangerSource& source, const std::string& host) {
  std::vector<std::string> addresses;
  for (const AddressRecord& hint : source.hints) {
    if (text::SameText(hint.owner, host)) addresses.push_back(hint.address);
  }
  return addresses;
}

// The answers to the A and the AAAA question: what either gave, or why
// there is nothing.
std::expected<std::vector<std::string>, std::string> AskAddresses(DnsTransport& dns,
                                                                  const DnsOptions& options,
                                                                  const std::string& server,
                                                                  const std::string& host) {
  std::vector<std::string> addresses;
  std::optional<std::string> failure;
  for (uint16_t type : {kTypeA, kTypeAaaa}) {
    auto found = LookUpAddresses(dns, server, host, type, options);
    if (!found) {
      if (!failure) failure = found.error();
      continue;
    }
    addresses.insert(addresses.end(), found->begin(), found->end());
  }
  if (!addresses.empty()) return addresses;
  return std::unexpected(failure.value_or("no address record"));
}

}  // namespace

std::expected<std::vector<sys::Endpoint>, sys::Error> ResolveExchanger(
    DnsTransport& dns, DnsOptions options, sys::Millis within, const ExchangerSource& source,
    const std::string& host, uint16_t port) {
  if (auto numeric = NumericAddress(host)) return EndpointsOf({*numeric}, port);
  std::vector<std::string> addresses = HintsFor(source, host);
  if (addresses.empty()) {
    options.limit = std::min(options.limit, within / kTriesPerExchanger);
    auto asked = AskAddresses(dns, options, source.name_server, host);
    if (!asked) return std::unexpected(NotFound(asked.error()));
    addresses = std::move(*asked);
  }
  return EndpointsOf(std::move(addresses), port);
}

}  // namespace relay
