/*
 * Finds a recipient domain's mail exchangers and the addresses of names by talking DNS directly
 * through a DnsTransport. BuildQuery encodes one question, Ask sends it over UDP and repeats it
 * over TCP when the reply is truncated, and AnswersQuery ties each reply to its query by id,
 * question name, type and class. ParseMxReply and ParseAddressReply read replies through the
 * bounds-checked Reader: first ReadReplyStart, then ReadRecord for each record. NameInData,
 * AddressIn and ReadExchangerAddresses pull checked values out of record data. SystemNameServers
 * and RecipientDomain supply the server and the name that FindMailExchanger starts from.
 */
#include "relay/dns.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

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
  // The subtraction cannot wrap, because pos_ only grows through these checks and so never passes
  // the message size.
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
    // Starts at 1 for the root's zero byte. Each label then adds its length plus its length byte,
    // so "mx.example" counts 1 + 3 + 8 = 12 against the 255-byte limit.
    std::size_t wire_length = 1;
    bool jumped = false;
    for (;;) {
      if (at >= message_.size()) return false;
      uint8_t length = Byte(at);
      // A compression pointer: 14 bits of offset. pos_ moves past only the first pointer, since
      // the reader's place in the record is where the name began, not where a jump led.
      if ((length & 0xC0) == 0xC0) {
        if (at + 1 >= message_.size()) return false;
        std::size_t target = static_cast<std::size_t>(length & 0x3F) << 8 | Byte(at + 1);
        // A target at or after the pointer itself is refused. Every jump therefore goes strictly
        // backwards, and the walk must end.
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
      // `at` is below the size here, so size - at - 1 does not wrap. The label must fit whole in
      // what follows its length byte.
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

// A host name as RFC 1123 allows it (with "_" tolerated): anything else in an
// exchange name is a damaged or hostile reply.
bool IsHostName(std::string_view name) {
  // An empty name passes. This lets the root name of a null MX through to be skipped by
  // ParseMxReply rather than refused.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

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

// One resource record; its data lies at `rdata`, `rdlength` bytes, and the
// reader has moved past it.
struct Record {
  std::string owner;
  uint16_t type = 0, klass = 0, rdlength = 0;
  std::size_t rdata = 0;
};

// The TTL is read only to step past it. rdata records where the data starts, and Skip fails when
// rdlength runs past the message.
bool ReadRecord(Reader& r, Record& record) {
  uint32_t ttl = 0;
  if (!r.Name(record.owner) || !r.U16(record.type) || !r.U16(record.klass) || !r.U32(ttl) ||
      !r.U16(record.rdlength)) {
    return false;
  }
  record.rdata = r.pos();
  return r.Skip(record.rdlength);
}

// What the header and questions of a reply say before its records.
enum class ReplyStart { kRecords, kTruncated, kNoSuchName };

// Reads the header and the questions. A truncated reply is not read
// further (its records are asked for again over TCP); a name error has no
// records to read.
std::expected<ReplyStart, std::string> ReadReplyStart(Reader& r, Header& h,
                                                      Question* first = nullptr) {
  if (!ReadHeader(r, h)) return std::unexpected("DNS reply too short");
  // Truncation is tested before the response code, so a truncated reply is never judged by its
  // code.
  if (h.flags & kFlagTruncated) return ReplyStart::kTruncated;
  // The low four bits of the flags are the response code. 3 (no such name) is an answer with no
  // records, not a failure.
  const int rcode = h.flags & 0x0F;
  if (rcode == kRcodeNameError) return ReplyStart::kNoSuchName;
  if (rcode != 0) return std::unexpected("name server answered with code " + std::to_string(rcode));
  Question q;
  for (uint16_t i = 0; i < h.questions; ++i) {
    if (!ReadQuestion(r, q)) return std::unexpected("malformed DNS reply (question)");
    // Only the first question is handed back. Any further questions are still read, so that the
    // reader ends up at the answers.
    if (i == 0 && first != nullptr) *first = q;
  }
  return ReplyStart::kRecords;
}

// A name written in the data of `record` (a CNAME's target, an MX's
// exchange after `skip` bytes): it may point anywhere before it, but must
// end where the record's data ends, and be a host name.
std::optional<std::string> NameInData(std::string_view reply, const Record& record,
                                      std::size_t skip) {
  Reader data(reply);
  std::string name;
  // The end check makes the name fill the record's data exactly. A name whose labels run on into
  // the next record fails, and so does one that stops short. A compressed name ends with its
  // 2-byte pointer inside the data.
  if (!data.Skip(record.rdata + skip) || !data.Name(name) ||
      data.pos() != record.rdata + record.rdlength || !IsHostName(name)) {
    return std::nullopt;
  }
  return name;
}

// The address in an A or AAAA record of class IN, checked for its size;
// nullopt for a record of another type or class. Fails on a wrong size.
std::expected<std::optional<std::string>, std::string> AddressIn(std::string_view reply,
                                                                 const Record& record) {
  if (record.klass != kClassIn || (record.type != kTypeA && record.type != kTypeAaaa)) {
    return std::nullopt;
  }
  // A is 4 bytes and AAAA is 16. The address is kept as those raw bytes, not as text.
  if (record.rdlength != (record.type == kTypeA ? 4 : 16)) {
    return std::unexpected("malformed DNS reply (address record length)");
  }
  return std::string(reply.substr(record.rdata, record.rdlength));
}

// Big-endian, as DNS writes every 16-bit field.
void AppendU16(std::string& out, uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xFF);
}

bool LessCaseBlind(const std::string& a, const std::string& b) {
  return text::LowerCase(a) < text::LowerCase(b);
}

uint16_t RandomId() {
  if (sodium_init() < 0) return 0;
  // randombytes_uniform(65536) gives each of the 65536 possible ids the same chance.
  return static_cast<uint16_t>(randombytes_uniform(65536));
}

uint16_t NextId(const DnsOptions& options) {
  return options.next_id ? options.next_id() : RandomId();
}

// REQUIRES: AnswersQuery accepted `reply` (its header is whole).
bool IsTruncated(std::string_view reply) {
  // Byte 2 is the high byte of the flags. Shifted back up by 8 and masked with 0x0200, it yields
  // the TC bit.
  return (static_cast<uint8_t>(reply[2]) << 8 & kFlagTruncated) != 0;
}

// The reply of `server` to `query`: over UDP (`options.tries` tries), and
// again over TCP when that reply is truncated.
std::expected<std::string, std::string> Ask(DnsTransport& transport, const std::string& server,
                                            const std::string& query, const DnsOptions& options) {
  auto accept = [&](std::string_view reply) { return AnswersQuery(reply, query); };
  std::string failure = "no answer from name server " + server;
  // At least one try, even when options.tries is zero or negative. A failed UDP exchange keeps its
  // error as the answer if every try fails.
  for (int attempt = 0; attempt < std::max(1, options.tries); ++attempt) {
    auto reply = transport.ExchangeUdp(server, query, options.limit, accept);
    if (!reply) {
      failure = reply.error();
      continue;
    }
    // A truncated UDP reply ends the loop either way: its TCP exchange decides the result, and no
    // further UDP try follows.
    if (!IsTruncated(*reply)) return reply;
    reply = transport.ExchangeTcp(server, query, options.limit);
    if (!reply) return std::unexpected(reply.error());
    // ExchangeTcp is given no accept check, so the reply is matched to the query here. A reply
    // still truncated over TCP is a failure.
    if (!AnswersQuery(*reply, query)) return std::unexpected("DNS reply over TCP does not match");
    if (IsTruncated(*reply)) return std::unexpected("DNS reply over TCP truncated");
    return reply;
  }
  return std::unexpected(failure);
}

// The exchange hosts of "00010 host" lines, lower-cased.
std::unordered_set<std::string> HostsOf(const std::vector<std::string>& lines) {
  std::unordered_set<std::string> hosts;
  // The host is the text after the blank. It is lower-cased so that additional-section owners
  // match whatever their case.
  for (const std::string& line : lines) hosts.insert(text::LowerCase(text::TextAfter(line, " ")));
  return hosts;
}

// The additional section's addresses of the exchangers of `result`, after
// the authority section has been read past.
std::expected<void, std::string> ReadExchangerAddresses(std::string_view reply, Reader& r,
                                                        const Header& h, MxReply& result) {
  Record record;
  for (uint16_t i = 0; i < h.authority; ++i) {
    if (!ReadRecord(r, record)) return std::unexpected("malformed DNS reply (authority)");
  }
  const std::unordered_set<std::string> hosts = HostsOf(result.lines);
  for (uint16_t i = 0; i < h.additional; ++i) {
    if (!ReadRecord(r, record)) return std::unexpected("malformed DNS reply (additional)");
    auto address = AddressIn(reply, record);
    // A wrong-sized A or AAAA record fails the whole reply, even when its owner is not one of the
    // exchangers.
    if (!address) return std::unexpected(address.error());
    // Only addresses owned by a listed exchanger are kept, up to kMaxAddressesPerReply. Other glue
    // is read past and dropped.
    if (*address && result.addresses.size() < kMaxAddressesPerReply &&
        hosts.contains(text::LowerCase(record.owner))) {
      result.addresses.push_back({record.owner, std::move(**address)});
    }
  }
  return {};
}

// The name that the addresses of `name` are owned by: `name`, or the name
// it stands for when `aliases` (owner, target) make it an alias.
std::string Canonical(std::string name,
                      const std::vector<std::pair<std::string, std::string>>& aliases) {
  // At most kMaxAliases steps, so a CNAME chain that loops still ends. The name reached then is
  // the answer.
  for (int step = 0; step < kMaxAliases; ++step) {
    auto alias = std::find_if(aliases.begin(), aliases.end(),
                              [&](const auto& pair) { return text::SameText(pair.first, name); });
    if (alias == aliases.end()) break;
    name = alias->second;
  }
  return name;
}

}  // namespace

std::expected<std::string, std::string> BuildQuery(std::string_view domain, uint16_t type,
                                                   uint16_t id) {
  // One trailing dot is dropped, so "mx.example." and "mx.example" build the same query.
  if (domain.ends_with('.')) domain.remove_suffix(1);
  if (domain.empty()) return std::unexpected("empty domain");
  std::string query;
  AppendU16(query, id);
  // Header: the id, recursion desired, one question, and no answer, authority or additional
  // records.
  AppendU16(query, kFlagRecursionDesired);
  AppendU16(query, 1);
  AppendU16(query, 0);
  AppendU16(query, 0);
  AppendU16(query, 0);
  std::size_t wire_length = 1;
  while (true) {
    std::string_view label = domain.substr(0, domain.find('.'));
    // An empty label fails. This is how "a..b" or a leading dot is refused.
    if (label.empty() || label.size() > kMaxLabel) {
      return std::unexpected("bad domain name");
    }
    wire_length += label.size() + 1;
    if (wire_length > kMaxName) return std::unexpected("domain name too long");
    query += static_cast<char>(label.size());
    query += label;
    // The label took the rest of the domain, so no dot is left and the name is complete.
    if (label.size() == domain.size()) break;
    domain.remove_prefix(label.size() + 1);
  }
  query += '\0';
  AppendU16(query, type);
  AppendU16(query, kClassIn);
  return query;
}

std::expected<std::string, std::string> BuildMxQuery(std::string_view domain, uint16_t id) {
  return BuildQuery(domain, kTypeMx, id);
}

bool AnswersQuery(std::string_view reply, std::string_view query) {
  Reader r(reply), q(query);
  Header rh, qh;
  Question rq, qq;
  // The reply must carry the query's id and the response bit, and exactly one question. That
  // question must match the query's name (ignoring case), its type and its class.
  return ReadHeader(r, rh) && ReadHeader(q, qh) && rh.id == qh.id && (rh.flags & kFlagAnswer) &&
         rh.questions == 1 && ReadQuestion(r, rq) && ReadQuestion(q, qq) &&
         text::SameText(rq.name, qq.name) && rq.type == qq.type && rq.klass == qq.klass;
}

std::expected<MxReply, std::string> ParseMxReply(std::string_view reply) {
  Reader r(reply);
  Header h;
  MxReply result;
  const auto start = ReadReplyStart(r, h);
  if (!start) return std::unexpected(start.error());
  // A truncated reply or a name error comes back with no lines. The caller sees truncated set only
  // in the first case.
  result.truncated = *start == ReplyStart::kTruncated;
  if (*start != ReplyStart::kRecords) return result;
  Record record;
  for (uint16_t i = 0; i < h.answers; ++i) {
    if (!ReadRecord(r, record)) return std::unexpected("malformed DNS reply (record)");
    if (record.type != kTypeMx || record.klass != kClassIn) continue;
    // The preference and at least the root of the exchange name.
    const auto host = record.rdlength < 3 ? std::nullopt : NameInData(reply, record, 2);
    if (!host) return std::unexpected("malformed DNS reply (MX record)");
    if (host->empty()) continue;  // null MX: the domain takes no mail
    const unsigned preference = static_cast<uint8_t>(reply[record.rdata]) << 8 |
                                static_cast<uint8_t>(reply[record.rdata + 1]);
    char number[8];
    // Zero-padded to five digits (preference 10 gives "00010"; 65535 still fits the buffer).
    // Sorting the text therefore sorts by preference, with the host name breaking ties.
    std::snprintf(number, sizeof number, "%05u", preference);
    result.lines.push_back(std::string(number) + " " + *host);
  }
  std::sort(result.lines.begin(), result.lines.end(), LessCaseBlind);
  auto last =
      std::unique(result.lines.begin(), result.lines.end(),
                  [](const std::string& a, const std::string& b) { return text::SameText(a, b); });
  result.lines.erase(last, result.lines.end());
  // This runs after the answers, with the reader now at the authority section. It uses the
  // deduplicated lines to choose which additional addresses to keep.
  if (auto read = ReadExchangerAddresses(reply, r, h, result); !read) {
    return std::unexpected(read.error());
  }
  return result;
}

std::expected<AddressReply, std::string> ParseAddressReply(std::string_view reply) {
  Reader r(reply);
  Header h;
  Question question;
  AddressReply result;
  const auto start = ReadReplyStart(r, h, &question);
  if (!start) return std::unexpected(start.error());
  result.truncated = *start == ReplyStart::kTruncated;
  if (*start != ReplyStart::kRecords) return result;
  std::vector<std::pair<std::string, std::string>> aliases;
  std::vector<AddressRecord> found;
  Record record;
  for (uint16_t i = 0; i < h.answers; ++i) {
    if (!ReadRecord(r, record)) return std::unexpected("malformed DNS reply (record)");
    if (record.type == kTypeCname && record.klass == kClassIn) {
      auto target = NameInData(reply, record, 0);
      if (!target) return std::unexpected("malformed DNS reply (CNAME record)");
      aliases.emplace_back(record.owner, std::move(*target));
      continue;
    }
    // Records are chosen by the question's type. An A question keeps only A records even when AAAA
    // records come along.
    if (record.type != question.type) continue;
    auto address = AddressIn(reply, record);
    if (!address) return std::unexpected(address.error());
    if (*address) found.push_back({record.owner, std::move(**address)});
  }
  // Only addresses owned by the name at the end of the CNAME chain are taken. Records for other
  // owners in the answer are dropped.
  const std::string owner = Canonical(question.name, aliases);
  for (AddressRecord& each : found) {
    if (result.addresses.size() == kMaxAddressesPerReply) break;
    if (text::SameText(each.owner, owner)) result.addresses.push_back(std::move(each.address));
  }
  return result;
}

std::expected<MxReply, std::string> LookUpMailExchangers(DnsTransport& transport,
                                                         const std::string& server,
                                                         std::string_view domain,
                                                         const DnsOptions& options) {
  const auto query = BuildMxQuery(domain, NextId(options));
  if (!query) return std::unexpected(query.error());
  const auto reply = Ask(transport, server, *query, options);
  if (!reply) return std::unexpected(reply.error());
  return ParseMxReply(*reply);
}

std::expected<std::vector<std::string>, std::string> LookUpAddresses(DnsTransport& transport,
                                                                     const std::string& server,
                                                                     std::string_view name,
                                                                     uint16_t type,
                                                                     const DnsOptions& options) {
  const auto query = BuildQuery(name, type, NextId(options));
  if (!query) return std::unexpected(query.error());
  const auto reply = Ask(transport, server, *query, options);
  if (!reply) return std::unexpected(reply.error());
  auto parsed = ParseAddressReply(*reply);
  if (!parsed) return std::unexpected(parsed.error());
  return std::move(parsed->addresses);
}

std::expected<MailExchangers, std::string> FindMailExchanger(
    DnsTransport& transport, std::string_view name_server, std::string_view recipient,
    const std::filesystem::path& resolv_conf, const DnsOptions& options) {
  std::string server(name_server);
  // With no server given, the first line of the system's list is used. When resolv.conf names
  // none, that is 127.0.0.1.
  if (server.empty()) server = text::TextBefore(SystemNameServers(resolv_conf), "\r\n");
  auto reply = LookUpMailExchangers(transport, server, RecipientDomain(recipient), options);
  if (!reply) return std::unexpected(reply.error());
  return MailExchangers{server, std::move(reply->lines), std::move(reply->addresses)};
}

std::string SystemNameServers(const std::filesystem::path& resolv_conf) {
  const auto content = sys::ReadFile(resolv_conf.string(), kMaxResolvConfBytes);
  std::string servers;
  for (const std::string& line : text::SplitLines(content.value_or(""))) {
    std::string trimmed = text::Trim(line);
    if (!trimmed.starts_with("nameserver")) continue;
    // "nameserver" is 10 characters. The blank required after it keeps "nameservers" or
    // "nameserverX" lines out.
    std::string rest = trimmed.substr(10);
    if (rest.empty() || (rest[0] != ' ' && rest[0] != '\t')) continue;
    std::string address = text::Trim(rest);
    // The address ends at the first blank, "#" or ";", so a comment after it is dropped.
    address = address.substr(0, address.find_first_of(" \t#;"));
    if (!address.empty()) servers += address + "\r\n";
  }
  return servers.empty() ? "127.0.0.1\r\n" : servers;
}

std::string RecipientDomain(std::string_view recipient) {
  std::size_t at = recipient.find('@');
  // The domain is everything after the first "@". Without an "@", the whole recipient is taken as
  // the domain.
  return std::string(at == std::string_view::npos ? recipient : recipient.substr(at + 1));
}

}  // namespace relay
