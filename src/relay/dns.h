// The system's own DNS client for MX records and the addresses of mail
// exchangers (RFC 1035): one question, over UDP port 53 with recursion
// desired, again over TCP when the answer is truncated. Nothing in a reply
// is trusted: every length is checked, and a malformed reply is a failure,
// never a partial list.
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

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeCname = 5;
inline constexpr uint16_t kTypeMx = 15;
inline constexpr uint16_t kTypeAaaa = 28;
inline constexpr uint16_t kClassIn = 1;

// The most addresses taken from one reply (a delivery tries ten at most);
// further ones are left out, not a failure.
inline constexpr std::size_t kMaxAddressesPerReply = 32;
// The most aliases (CNAME records) followed from a question's name.
inline constexpr int kMaxAliases = 8;

// The query message for the `type` records of `domain` (a trailing "."
// allowed). Fails when the domain is empty or has an empty label, a label
// over 63 bytes, or is over 255 bytes as a wire name.
[[nodiscard]] std::expected<std::string, std::string> BuildQuery(std::string_view domain,
                                                                 uint16_t type, uint16_t id);
// BuildQuery for the MX records.
[[nodiscard]] std::expected<std::string, std::string> BuildMxQuery(std::string_view domain,
                                                                   uint16_t id);

// True when `reply` answers `query`: same ID, the answer flag, one question
// with the same name (case-blind), type and class. Anything else is someone
// else's datagram and is ignored.
bool AnswersQuery(std::string_view reply, std::string_view query);

// One address of a host: its owner name and the address, 4 bytes (A) or 16
// (AAAA) in network order.
struct AddressRecord {
  std::string owner;
  std::string address;
};

struct MxReply {
  bool truncated = false;
  // "00010 host" lines: the preference as five digits, a blank, the host;
  // sorted case-blind, without case-blind duplicates. A null MX (".") gives
  // no line.
  std::vector<std::string> lines;
  // The A and AAAA records of the additional section owned by one of the
  // exchangers of `lines` (case-blind), in reply order, at most
  // kMaxAddressesPerReply. Records of other owners are dropped: a name
  // server answers for the MX records it was asked, not for other names.
  std::vector<AddressRecord> addresses;
};
// Parses a reply that AnswersQuery accepted. A name error (no such domain)
// is an empty list; any other error code, and any malformed part (of any
// section; an A record of other than 4 bytes, an AAAA one of other than 16),
// is a failure with its reason.
[[nodiscard]] std::expected<MxReply, std::string> ParseMxReply(std::string_view reply);

struct AddressReply {
  bool truncated = false;
  // The addresses (4 or 16 bytes each), in reply order, at most
  // kMaxAddressesPerReply.
  std::vector<std::string> addresses;
};
// Parses a reply to an A or AAAA question that AnswersQuery accepted: the
// records of the question's type owned by the question's name or, when the
// answer makes that name an alias (CNAME), by the name it stands for (at
// most kMaxAliases steps). A name error or an answer without such records
// is an empty list; any other error code, a record of the type whose data
// is not 4 (A) or 16 (AAAA) bytes, and any malformed part, is a failure.
[[nodiscard]] std::expected<AddressReply, std::string> ParseAddressReply(std::string_view reply);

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

// The MX records of `domain` asked of `server`: the sorted "00010 host"
// lines and the exchangers' addresses that came with them.
[[nodiscard]] std::expected<MxReply, std::string> LookUpMailExchangers(
    DnsTransport& transport, const std::string& server, std::string_view domain,
    const DnsOptions& options = {});

// The addresses of `name` of `type` (kTypeA or kTypeAaaa) asked of
// `server`, 4 or 16 bytes each (none when the name has none).
[[nodiscard]] std::expected<std::vector<std::string>, std::string> LookUpAddresses(
    DnsTransport& transport, const std::string& server, std::string_view name, uint16_t type,
    const DnsOptions& options = {});

// What FindMailExchanger found, and where.
struct MailExchangers {
  std::string name_server;               // the server that was asked
  std::vector<std::string> lines;        // as MxReply
  std::vector<AddressRecord> addresses;  // as MxReply
};

// The mail exchangers of `recipient`'s domain (RecipientDomain), asked of
// `name_server`, or of the first of SystemNameServers(resolv_conf) when that
// is empty: the sorted "00010 host" lines, the preferred one first (no MX
// record: no lines). The failure text says why the lookup failed.
[[nodiscard]] std::expected<MailExchangers, std::string> FindMailExchanger(
    DnsTransport& transport, std::string_view name_server, std::string_view recipient,
    const std::filesystem::path& resolv_conf = "/etc/resolv.conf", const DnsOptions& options = {});

// The host's name servers: the "nameserver" lines of `resolv_conf`, in file
// order, each followed by CR LF; none (or no file): "127.0.0.1" CR LF.
std::string SystemNameServers(const std::filesystem::path& resolv_conf = "/etc/resolv.conf");

// The domain of a recipient: the text after its first "@" (all of it when
// there is none).
std::string RecipientDomain(std::string_view recipient);

}  // namespace relay
