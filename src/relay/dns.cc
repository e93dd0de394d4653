#include "relay/dns.h"

#include <sodium.h>

#include <algorithm>

#include "sys/files.h"
#include "text/text.h"

namespace relay {
namespace {

constexpr std::size_t kMaxName = 255;
constexpr std::size_t kMaxLabel = 63;
constexpr uint16_t kFlagAnswer = 0x8000;
constexpr uint16_t kFlagTruncated = 0x0200;
constexpr uint16_t kFlagRecursionDesired = 0x0100;
constexpr int kRcodeNameError = 3;
// /etc/resolv.conf is a few lines; a far larger file is not one (no servers).
constexpr std::size_t kMaxResolvConfBytes = 64 << 10;

// Bounds-checked reader over one DNS message.
class Reader {
 public:
  explicit Reader(std::string_view message) : message_(message) {}

  std::size_t pos() const { return pos_; }
  bool Skip(std::size_t n) {
    if (message_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }
  bool U16(uint16_t& value) {
    if (message_.size() - pos_ < 2) return false;
    value = static_cast<uint16_t>(Byte(pos_) << 8 | Byte(pos_ + 1));
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t& value) {
    uint16_t high = 0, low = 0;
    if (!U16(high) || !U16(low)) return false;
    value = static_cast<uint32_t>(high) << 16 | low;
    return true;
  }
  // A possibly compressed name, dotted, without the final ".". Pointers must
  // point backwards, so that no chain can loop.
  bool Name(std::string& name) {
    name.clear();
    std::size_t at = pos_;
    std::size_t wire_length = 1;
    bool jumped = false;
    for (;;) {
      if (at >= message_.size()) return false;
      uint8_t length = Byte(at);
      if ((length & 0xC0) == 0xC0) {
        if (at + 1 >= message_.size()) return false;
        std::size_t target = static_cast<std::size_t>(length & 0x3F) << 8 | Byte(at + 1);
        if (target >= at) return false;
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      if (length & 0xC0) return false;  // the reserved label types
      if (length == 0) {
        if (!jumped) pos_ = at + 1;
        return true;
      }
      if (length > kMaxLabel || message_.size() - at - 1 < length) return false;
      wire_length += length + 1u;
      if (wire_length > kMaxName) return false;
      if (!name.empty()) name += '.';
      name.append(message_.substr(at + 1, length));
      at += length + 1u;
    }
  }

 private:
  uint8_t Byte(std::size_t i) const { return static_cast<uint8_t>(message_[i]); }
  std::string_view message_;
  std::size_t pos_ = 0;
};

struct Header {
  uint16_t id = 0, flags = 0, questions = 0, answers = 0, authority = 0, additional = 0;
};

bool ReadHeader(Reader& r, Header& h) {
  return r.U16(h.id) && r.U16(h.flags) && r.U16(h.questions) && r.U16(h.answers) &&
         r.U16(h.authority) && r.U16(h.additional);
}

struct Question {
  std::string name;
  uint16_t type = 0, klass = 0;
};

bool ReadQuestion(Reader& r, Question& q) {
  return r.Name(q.name) && r.U16(q.type) && r.U16(q.klass);
}

// A host name as RFC 1123 allows it (with "_" tolerated): anything else in an
// exchange name is a damaged or hostile reply.
bool IsHostName(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

void AppendU16(std::string& out, uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xFF);
}

bool LessCaseBlind(const std::string& a, const std::string& b) {
  return text::LowerCase(a) < text::LowerCase(b);
}

uint16_t RandomId() {
  if (sodium_init() < 0) return 0;
  return static_cast<uint16_t>(randombytes_uniform(65536));
}

}  // namespace

std::expected<std::string, std::string> BuildMxQuery(std::string_view domain, uint16_t id) {
  if (domain.ends_with('.')) domain.remove_suffix(1);
  if (domain.empty()) return std::unexpected("empty domain");
  std::string query;
  AppendU16(query, id);
  AppendU16(query, kFlagRecursionDesired);
  AppendU16(query, 1);
  AppendU16(query, 0);
  AppendU16(query, 0);
  AppendU16(query, 0);
  std::size_t wire_length = 1;
  while (true) {
    std::string_view label = domain.substr(0, domain.find('.'));
    if (label.empty() || label.size() > kMaxLabel) {
      return std::unexpected("bad domain name");
    }
    wire_length += label.size() + 1;
    if (wire_length > kMaxName) return std::unexpected("domain name too long");
    query += static_cast<char>(label.size());
    query += label;
    if (label.size() == domain.size()) break;
    domain.remove_prefix(label.size() + 1);
  }
  query += '\0';
  AppendU16(query, kTypeMx);
  AppendU16(query, kClassIn);
  return query;
}

bool AnswersQuery(std::string_view reply, std::string_view query) {
  Reader r(reply), q(query);
  Header rh, qh;
  Question rq, qq;
  return ReadHeader(r, rh) && ReadHeader(q, qh) && rh.id == qh.id && (rh.flags & kFlagAnswer) &&
         rh.questions == 1 && ReadQuestion(r, rq) && ReadQuestion(q, qq) &&
         text::SameText(rq.name, qq.name) && rq.type == qq.type && rq.klass == qq.klass;
}

std::expected<MxReply, std::string> ParseMxReply(std::string_view reply) {
  Reader r(reply);
  Header h;
  Question q;
  if (!ReadHeader(r, h)) return std::unexpected("DNS reply too short");
  MxReply result;
  result.truncated = (h.flags & kFlagTruncated) != 0;
  if (result.truncated) return result;
  int rcode = h.flags & 0x0F;
  if (rcode == kRcodeNameError) return result;
  if (rcode != 0) return std::unexpected("name server answered with code " + std::to_string(rcode));
  for (uint16_t i = 0; i < h.questions; ++i) {
    if (!ReadQuestion(r, q)) return std::unexpected("malformed DNS reply (question)");
  }
  for (uint16_t i = 0; i < h.answers; ++i) {
    std::string owner;
    uint16_t type = 0, klass = 0, rdlength = 0;
    uint32_t ttl = 0;
    if (!r.Name(owner) || !r.U16(type) || !r.U16(klass) || !r.U32(ttl) || !r.U16(rdlength)) {
      return std::unexpected("malformed DNS reply (record)");
    }
    std::size_t rdata = r.pos();
    if (!r.Skip(rdlength)) return std::unexpected("malformed DNS reply (record length)");
    if (type != kTypeMx || klass != kClassIn) continue;
    // The exchange name may point anywhere before it, but must end inside
    // the record's own data.
    Reader mx(reply);
    uint16_t preference = 0;
    std::string host;
    if (!mx.Skip(rdata) || !mx.U16(preference) || !mx.Name(host) || mx.pos() != rdata + rdlength) {
      return std::unexpected("malformed DNS reply (MX record)");
    }
    if (!IsHostName(host)) return std::unexpected("malformed DNS reply (exchange name)");
    if (host.empty()) continue;  // null MX: the domain takes no mail
    char number[8];
    std::snprintf(number, sizeof number, "%05u", static_cast<unsigned>(preference));
    result.lines.push_back(std::string(number) + " " + host);
  }
  std::sort(result.lines.begin(), result.lines.end(), LessCaseBlind);
  auto last =
      std::unique(result.lines.begin(), result.lines.end(),
                  [](const std::string& a, const std::string& b) { return text::SameText(a, b); });
  result.lines.erase(last, result.lines.end());
  return result;
}

std::expected<std::vector<std::string>, std::string> LookUpMailExchangers(
    DnsTransport& transport, const std::string& server, std::string_view domain,
    const DnsOptions& options) {
  auto query = BuildMxQuery(domain, options.next_id ? options.next_id() : RandomId());
  if (!query) return std::unexpected(query.error());
  auto accept = [&](std::string_view reply) { return AnswersQuery(reply, *query); };
  std::string failure = "no answer from name server " + server;
  for (int attempt = 0; attempt < std::max(1, options.tries); ++attempt) {
    auto reply = transport.ExchangeUdp(server, *query, options.limit, accept);
    if (!reply) {
      failure = reply.error();
      continue;
    }
    auto parsed = ParseMxReply(*reply);
    if (parsed && parsed->truncated) {
      reply = transport.ExchangeTcp(server, *query, options.limit);
      if (!reply) return std::unexpected(reply.error());
      if (!AnswersQuery(*reply, *query))
        return std::unexpected("DNS reply over TCP does not match");
      parsed = ParseMxReply(*reply);
      if (parsed && parsed->truncated) return std::unexpected("DNS reply over TCP truncated");
    }
    if (!parsed) return std::unexpected(parsed.error());
    return std::move(parsed->lines);
  }
  return std::unexpected(failure);
}

std::expected<std::vector<std::string>, std::string> FindMailExchanger(
    DnsTransport& transport, std::string_view name_server, std::string_view recipient,
    const std::filesystem::path& resolv_conf, const DnsOptions& options) {
  std::string server(name_server);
  if (server.empty()) server = text::TextBefore(SystemNameServers(resolv_conf), "\r\n");
  return LookUpMailExchangers(transport, server, RecipientDomain(recipient), options);
}

std::string SystemNameServers(const std::filesystem::path& resolv_conf) {
  const auto content = sys::ReadFile(resolv_conf.string(), kMaxResolvConfBytes);
  std::string servers;
  for (const std::string& line : text::SplitLines(content.value_or(""))) {
    std::string trimmed = text::Trim(line);
    if (!trimmed.starts_with("nameserver")) continue;
    std::string rest = trimmed.substr(10);
    if (rest.empty() || (rest[0] != ' ' && rest[0] != '\t')) continue;
    std::string address = text::Trim(rest);
    address = address.substr(0, address.find_first_of(" \t#;"));
    if (!address.empty()) servers += address + "\r\n";
  }
  return servers.empty() ? "127.0.0.1\r\n" : servers;
}

std::string RecipientDomain(std::string_view recipient) {
  std::size_t at = recipient.find('@');
  return std::string(at == std::string_view::npos ? recipient : recipient.substr(at + 1));
}

}  // namespace relay
