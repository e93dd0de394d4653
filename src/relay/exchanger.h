// The addresses of mail exchangers, asked of the name server that named
// them: the MX answer's additional section when it carries them, else A and
// AAAA questions of the relay's own DNS client. The host's resolver is not
// asked, so a name server chosen in the settings decides the addresses too.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "relay/dns.h"
#include "sys/net.h"

namespace relay {

// Where the exchangers of one MX answer are resolved.
struct ExchangerSource {
  std::string name_server;           // the server that gave the MX records
  std::vector<AddressRecord> hints;  // the answer's additional section (MxReply)
};

// The TCP endpoints of exchanger `host` at `port`, IPv4 ones first: a
// numeric IPv4 address stands for itself; else the hints owned by `host`
// (case-blind) when there are any; else the answers to an A and an AAAA
// question to the source's name server, each try waiting at most
// `options.limit` and a quarter of `within` (the two questions' tries fit
// in what is left of the delivery). kNotFound with the reason when there is
// no address: the failure of the questions, or "no address record".
[[nodiscard]] std::expected<std::vector<sys::Endpoint>, sys::Error> ResolveExchanger(
    DnsTransport& dns, DnsOptions options, sys::Millis within, const ExchangerSource& source,
    const std::string& host, uint16_t port);

}  // namespace relay
