// The system's own DNS client for MX records (RFC 1035): one question, over
// UDP port 53 with recursion desired, again over TCP when the answer is
// truncated. Nothing in a reply is trusted: every length is checked, and a
// malformed reply is a failure, never a partial list.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

inline constexpr uint16_t kTypeMx = 15;
inline constexpr uint16_t kClassIn = 1;

// The query message for the MX records of `domain` (a trailing "." allowed).
// Fails when the domain is empty or has an empty label, a label over 63
// bytes, or is over 255 bytes as a wire name.
[[nodiscard]] std::expected<std::string, std::string> BuildMxQuery(std::string_view domain,
                                                                   uint16_t id);

// True when `reply` answers `query`: same ID, the answer flag, one question
// with the same name (case-blind), type and class. Anything else is someone
// else's datagram and is ignored.
bool AnswersQuery(std::string_view reply, std::string_view query);

struct MxReply {
  bool truncated = false;
  // "00010 host" lines: the preference as five digits, a blank, the host;
  // sorted case-blind, without case-blind duplicates. A null MX (".") gives
  // no line.
  std::vector<std::string> lines;
};
// Parses a reply that AnswersQuery accepted. A name error (no such domain)
// is an empty list; any other error code, and any malformed part, is a
// failure with its reason.
[[nodiscard]] std::expected<MxReply, std::string> ParseMxReply(std::string_view reply);

// Carries DNS messages to a name server (port 53). The real one is
// SocketDnsTransport (relay/net.h); tests use recorded replies.
class DnsTransport {
 public:
  virtual ~DnsTransport() = default;
  // Sends `query` by UDP and waits up to `limit` for a datagram that
  // `accept` takes; other datagrams are dropped.
  [[nodiscard]] virtual std::expected<std::string, std::string> ExchangeUdp(
      const std::string& server, std::string_view query, std::chrono::milliseconds limit,
      const std::function<bool(std::string_view)>& accept) = 0;
  // Sends `query` over TCP (two-byte length prefix) and returns the reply.
  [[nodiscard]] virtual std::expected<std::string, std::string> ExchangeTcp(
      const std::string& server, std::string_view query, std::chrono::milliseconds limit) = 0;
};

struct DnsOptions {
  std::chrono::milliseconds limit{5000};  // per try
  int tries = 2;
  // The query ID; the default draws it from the secure random source.
  std::function<uint16_t()> next_id;
};

// The sorted "00010 host" lines for `domain`, asked of `server`.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> LookUpMailExchangers(
    DnsTransport& transport, const std::string& server, std::string_view domain,
    const DnsOptions& options = {});

// The mail exchangers of `recipient`'s domain (RecipientDomain), asked of
// `name_server`, or of the first of SystemNameServers(resolv_conf) when that
// is empty: the sorted "00010 host" lines, the preferred one first (no MX
// record: no lines). The failure text says why the lookup failed.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> FindMailExchanger(
    DnsTransport& transport, std::string_view name_server, std::string_view recipient,
    const std::filesystem::path& resolv_conf = "/etc/resolv.conf", const DnsOptions& options = {});

// The host's name servers: the "nameserver" lines of `resolv_conf`, in file
// order, each followed by CR LF; none (or no file): "127.0.0.1" CR LF.
std::string SystemNameServers(const std::filesystem::path& resolv_conf = "/etc/resolv.conf");

// The domain of a recipient: the text after its first "@" (all of it when
// there is none).
std::string RecipientDomain(std::string_view recipient);

}  // namespace relay
