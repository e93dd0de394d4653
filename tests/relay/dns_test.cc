/*
 * Tests the DNS code the relay depends on. BuildMxQuery forms a query and AnswersQuery matches a
 * datagram to it. ParseMxReply and ParseAddressReply turn a reply into sorted exchanger lines and
 * address bytes. LookUpMailExchangers and LookUpAddresses drive a DnsTransport, asking over UDP
 * and then over TCP when the reply is truncated. Replies are written in hex and assembled by Hex,
 * Reply, Mx, Head and Rr, so each malformed case differs from a valid reply in a single field.
 * Reading name servers from a resolver file and taking a recipient's domain are covered at the
 * end.
 */
#include "relay/dns.h"

#include <gtest/gtest.h>

#include <fstream>

namespace relay {
namespace {

// Turns each pair of hex digits into one byte. The i + 1 bound drops an odd digit at the end.
std::string Hex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

// Recorded from a name server with MX 20 b, 10 c and 10 a for example.org
// (ID 0x1234): owner names compressed, exchange names written out, an
// address record in the additional section.
const std::string kThreeMx =
    Hex("123485800001000300000001076578616d706c65036f726700000f0001c00c000f0001000000000011000a01"
        "61076578616d706c65036f726700c00c000f0001000000000011000a0163076578616d706c65036f726700c0"
        "0c000f000100000000001100140162076578616d706c65036f726700c02b000100010000000000047f000002");
// A domain with an address but no MX record (ID 0x2345).
const std::string kNoMx =
    Hex("23458180000100000000000005706c61696e076578616d706c65036f726700000f0001");
// No such domain (ID 0x3456).
const std::string kNameError =
    Hex("345681830001000000000000076d697373696e67076578616d706c65036f726700000f0001");

// Header and question of a reply for example.org, ID 0x1234, with `answers`.
std::string Reply(int answers, std::string_view flags = "8180") {
  // The answer count is "000" followed by the number, so only 0 to 9 give a four-digit field;
  // Reply(2) gives 0002.
  return Hex(std::string("1234") + std::string(flags) + "0001" + "000" + std::to_string(answers) +
             "00000000" + "076578616d706c65036f726700000f0001");
}
// An MX record owned by the question's name (pointer c00c).
std::string Mx(std::string_view rdlength, std::string_view rdata) {
  // The owner c00c points at offset 12, where the question name starts just after the 12-byte
  // header. rdlength is passed on its own so that a case can make it disagree with rdata.
  return Hex(std::string("c00c000f000100000e10") + std::string(rdlength) + std::string(rdata));
}

TEST(DnsQuery, IsRfc1035MxQuestionWithRecursionDesired) {
  auto query = BuildMxQuery("Example.org.", 0x1234);
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(*query, Hex("123401000001000000000000074578616d706c65036f726700000f0001"));
}

TEST(DnsQuery, RefusesBadNames) {
  // Empty, root only, an empty label, a 64-byte label, and a name of 130 + 1 + 130 = 261 bytes,
  // over DNS's limit of 255.
  for (std::string name :
       {std::string(), std::string("."), std::string("a..b"), std::string(64, 'x') + ".org",
        std::string(130, 'x') + "." + std::string(130, 'y')}) {
    EXPECT_FALSE(BuildMxQuery(name, 1).has_value()) << name;
  }
  // A 63-byte label is accepted, so the label limit is inclusive.
  EXPECT_TRUE(BuildMxQuery(std::string(63, 'x') + ".org", 1).has_value());
}

TEST(DnsReply, RecordedAnswerGivesSortedLines) {
  auto query = BuildMxQuery("EXAMPLE.org", 0x1234);
  // The query is built from "EXAMPLE.org", so matching the question name ignores case.
  ASSERT_TRUE(AnswersQuery(kThreeMx, *query));
  auto reply = ParseMxReply(kThreeMx);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // Each line is the preference in five zero-padded digits, a space and the name. Lines sort by
  // preference, then by name, so a comes before c at 10.
  EXPECT_EQ(reply->lines, (std::vector<std::string>{"00010 a.example.org", "00010 c.example.org",
                                                    "00020 b.example.org"}));
  // The one address record in the additional section is kept with its owner name.
  ASSERT_EQ(reply->addresses.size(), 1u);
  EXPECT_EQ(reply->addresses[0].owner, "a.example.org");
  EXPECT_EQ(reply->addresses[0].address, Hex("7f000002"));
}

TEST(DnsReply, CompressedExchangeNamesAndCaseBlindDuplicates) {
  // 10 b.<example.org>, 10 A.<example.org>, 10 a.example.org spelt out, and
  // an address record, which is ignored.
  std::string reply = Reply(4) + Mx("0006", "000a0162c00c") + Mx("0006", "000a0141c00c") +
                      Mx("0011", "000a0161076578616d706c65036f726700") +
                      Hex("c00c000100010000000000047f000001");
  auto parsed = ParseMxReply(reply);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // The two names that differ only in case become one line. Which spelling is kept is not fixed.
  ASSERT_EQ(parsed->lines.size(), 2u);
  EXPECT_TRUE(parsed->lines[0] == "00010 A.example.org" ||
              parsed->lines[0] == "00010 a.example.org");
  EXPECT_EQ(parsed->lines[1], "00010 b.example.org");
}

TEST(DnsReply, NoMxNameErrorAndNullMxGiveNoLines) {
  // No MX records, a name error and a null MX (preference 0, root name) all parse to an empty
  // list.
  for (const std::string& reply : {kNoMx, kNameError, Reply(1) + Mx("0003", "000000")}) {
    auto parsed = ParseMxReply(reply);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_TRUE(parsed->lines.empty());
  }
}

TEST(DnsReply, TruncatedIsReported) {
  // Flags 8380 set the truncation bit. The reply still parses, and truncated is set.
  auto parsed = ParseMxReply(Reply(0, "8380"));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->truncated);
}

TEST(DnsReply, MalformedRepliesFailWhole) {
  struct Case {
    const char* what;
    std::string reply;
  } cases[] = {
      {"short header", Hex("1234818000")},
      {"server failure", Reply(0, "8182")},
      {"answer count beyond the data", Reply(2) + Mx("0006", "000a0162c00c")},
      {"rdlength beyond the data", Reply(1) + Mx("0020", "000a0162c00c")},
      {"name overruns its record", Reply(1) + Mx("0004", "000a0162c00c")},
      {"forward pointer", Reply(1) + Mx("0004", "000ac040")},
      {"pointer to itself", Reply(1) + Mx("0004", "000ac02b")},
      {"label over 63", Reply(1) + Mx("0044", "000a40" + std::string(128, '6') + "00")},
      {"reserved label type", Reply(1) + Mx("0004", "000a8100")},
      {"byte that no host name has", Reply(1) + Mx("0006", "000a0120c00c")},
      {"cut inside a name", Reply(1) + Hex("c00c000f000100000e100006000a0162")},
  };
  // Any one fault fails the whole parse; no partial list is returned.
  for (const Case& c : cases) {
    auto parsed = ParseMxReply(c.reply);
    EXPECT_FALSE(parsed.has_value()) << c.what;
  }
}

TEST(DnsReply, OnlyTheMatchingReplyCounts) {
  auto query = *BuildMxQuery("example.org", 0x1234);
  // ID, answer flag and question name all match.
  EXPECT_TRUE(AnswersQuery(Reply(0), query));
  EXPECT_FALSE(AnswersQuery(Reply(0), *BuildMxQuery("example.org", 0x1235))) << "other ID";
  EXPECT_FALSE(AnswersQuery(Reply(0, "0100"), query)) << "not an answer";
  EXPECT_FALSE(AnswersQuery(Reply(0), *BuildMxQuery("example.net", 0x1234))) << "other name";
  // Two bytes are shorter than a header.
  EXPECT_FALSE(AnswersQuery(Hex("1234"), query)) << "short";
}

// A reply to a question for example.org of `qtype` (hex), ID 0x1234, with
// the counts of its three sections.
std::string Head(std::string_view qtype, int answers, int authority = 0, int additional = 0,
                 std::string_view flags = "8180") {
  // Twelve hex digits for the three counts, plus the terminating NUL.
  char counts[13];
  std::snprintf(counts, sizeof counts, "%04x%04x%04x", answers, authority, additional);
  return Hex("1234" + std::string(flags) + "0001" + counts + "076578616d706c65036f726700" +
             std::string(qtype) + "0001");
}
// A record of class IN: owner, type and data in hex, its length counted.
std::string Rr(std::string_view owner, std::string_view type, std::string_view data) {
  char length[17];
  // The length in bytes is half the number of hex digits in data.
  std::snprintf(length, sizeof length, "%04zx", data.size() / 2);
  return Hex(std::string(owner) + std::string(type) + "000100000e10" + length + std::string(data));
}
// Names in hex, and record types.
constexpr std::string_view kA = "0001", kAaaa = "001c", kCname = "0005", kMx = "000f";
constexpr std::string_view kQuestionName = "c00c";                              // example.org
constexpr std::string_view kMailName = "046d61696c076578616d706c65036f726700";  // mail.example.org
constexpr std::string_view kMailData = "000a046d61696cc00c";  // 10 mail.<example.org>

// The addresses that came with an MX answer are kept for the exchangers it
// names, and for them only; every record of every section is checked.
TEST(DnsReply, AdditionalSectionGivesTheExchangersAddresses) {
  // 32 hex digits make a 16-byte address.
  const std::string v6 = "20010db8000000000000000000000025";
  // One answer, one authority and four additional records.
  const std::string reply = Head(kMx, 1, 1, 4) + Rr(kQuestionName, kMx, kMailData) +
                            Rr(kQuestionName, "0002", "036e7331c00c") +  // NS, read past
                            Rr(kMailName, kA, "c0000215") + Rr(kMailName, kAaaa, v6) +
                            Rr("03777777c00c", kA, "c0000263") +  // www.: no exchanger
                            Rr(kMailName, "0010", "0474657874");  // TXT: ignored
  auto parsed = ParseMxReply(reply);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->lines, std::vector<std::string>{"00010 mail.example.org"});
  // Only the exchanger's A and AAAA records are kept, in reply order. The www address and the TXT
  // record are left out.
  ASSERT_EQ(parsed->addresses.size(), 2u);
  EXPECT_EQ(parsed->addresses[0].address, Hex("c0000215"));
  EXPECT_EQ(parsed->addresses[1].address, Hex(v6));

  // No more than kMaxAddressesPerReply are kept; the rest do no harm.
  std::string many = Head(kMx, 1, 0, 40) + Rr(kQuestionName, kMx, kMailData);
  // Forty A records for the exchanger, each with a different last byte.
  for (int i = 0; i < 40; ++i) {
    char address[9];
    std::snprintf(address, sizeof address, "c00002%02x", i);
    many += Rr(kMailName, kA, address);
  }
  parsed = ParseMxReply(many);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // The reply still parses; only the count kept is capped.
  EXPECT_EQ(parsed->addresses.size(), kMaxAddressesPerReply);

  const struct {
    const char* what;
    std::string reply;
  } malformed[] = {
      {"A record of 5 bytes",
       Head(kMx, 1, 0, 1) + Rr(kQuestionName, kMx, kMailData) + Rr(kMailName, kA, "c000021500")},
      {"AAAA record of 4 bytes",
       Head(kMx, 1, 0, 1) + Rr(kQuestionName, kMx, kMailData) + Rr(kMailName, kAaaa, "c0000215")},
      {"additional count beyond the data",
       Head(kMx, 1, 0, 2) + Rr(kQuestionName, kMx, kMailData) + Rr(kMailName, kA, "c0000215")},
      {"authority record cut short",
       Head(kMx, 1, 1, 0) + Rr(kQuestionName, kMx, kMailData) + Hex("c00c00020001")},
      {"additional owner pointing forwards",
       Head(kMx, 1, 0, 1) + Rr(kQuestionName, kMx, kMailData) + Rr("c0ff", kA, "c0000215")},
  };
  // A wrong address length or a count beyond the data fails the parse, even in a section that is
  // otherwise read past.
  for (const auto& c : malformed) EXPECT_FALSE(ParseMxReply(c.reply).has_value()) << c.what;
}

TEST(DnsReply, AddressAnswersFollowAliasesWithinTheAnswer) {
  // mta.<example.org>, at offset 0x29 when it is the first record's data.
  const std::string target = "036d7461c00c";
  const struct {
    const char* what;
    std::string reply;
    std::vector<std::string> want;
  } cases[] = {
      {"two addresses",
       Head(kA, 2) + Rr(kQuestionName, kA, "c0000201") + Rr(kQuestionName, kA, "c0000202"),
       {Hex("c0000201"), Hex("c0000202")}},
      {"alias, its target's address",
       Head(kA, 2) + Rr(kQuestionName, kCname, target) + Rr("c029", kA, "c0000203"),
       {Hex("c0000203")}},
      {"target's address before the alias",
       Head(kA, 2) + Rr("036d7461c00c", kA, "c0000204") + Rr(kQuestionName, kCname, "c01d"),
       {Hex("c0000204")}},
      {"addresses of other names are left out",
       Head(kA, 2) + Rr("03777777c00c", kA, "c0000205") + Rr(kQuestionName, kA, "c0000206"),
       {Hex("c0000206")}},
      {"records of the other family are left out",
       Head(kA, 1) + Rr(kQuestionName, kAaaa, "20010db8000000000000000000000001"),
       {}},
      {"no data", Head(kA, 0), {}},
      {"no such name", Head(kA, 0, 0, 0, "8183"), {}},
      {"aliases in a circle end",
       Head(kA, 2) + Rr(kQuestionName, kCname, target) + Rr("c029", kCname, "c00c"),
       {}},
  };
  // Kept: addresses of the question's type owned by the question name or an alias target, whatever
  // the record order. A circle of aliases and a name error give an empty list; a server failure is
  // an error.
  for (const auto& c : cases) {
    auto parsed = ParseAddressReply(c.reply);
    ASSERT_TRUE(parsed.has_value()) << c.what << ": " << (parsed ? "" : parsed.error());
    EXPECT_EQ(parsed->addresses, c.want) << c.what;
  }
  // An AAAA question gives the 16-byte address.
  auto v6 = ParseAddressReply(Head(kAaaa, 1) +
                              Rr(kQuestionName, kAaaa, "20010db8000000000000000000000001"));
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->addresses, std::vector<std::string>{Hex("20010db8000000000000000000000001")});

  const struct {
    const char* what;
    std::string reply;
  } malformed[] = {
      {"A record of 3 bytes", Head(kA, 1) + Rr(kQuestionName, kA, "c00002")},
      {"AAAA record of 15 bytes", Head(kAaaa, 1) + Rr(kQuestionName, kAaaa, std::string(30, 'a'))},
      {"alias target overruns its record", Head(kA, 1) + Rr(kQuestionName, kCname, "036d7461")},
      {"alias target not a host name", Head(kA, 1) + Rr(kQuestionName, kCname, "0120c00c")},
      {"answer count beyond the data", Head(kA, 2) + Rr(kQuestionName, kA, "c0000201")},
      {"server failure", Head(kA, 0, 0, 0, "8182")},
  };
  for (const auto& c : malformed) EXPECT_FALSE(ParseAddressReply(c.reply).has_value()) << c.what;
}

// Plays recorded replies instead of a name server.
class RecordedDns : public DnsTransport {
 public:
  // ExchangeUdp walks this list from the start on each call and returns the first datagram the
  // accept test takes, so rejected datagrams behave like foreign traffic.
  std::vector<std::string> udp;  // datagrams, in order of arrival
  std::string tcp;
  std::vector<std::string> asked;
  int udp_calls = 0, tcp_calls = 0;

  std::expected<std::string, std::string> ExchangeUdp(
      const std::string& server, std::string_view, std::chrono::milliseconds,
      const std::function<bool(std::string_view)>& accept) override {
    asked.push_back(server);
    ++udp_calls;
    for (const std::string& datagram : udp) {
      if (accept(datagram)) return datagram;
    }
    // Nothing accepted counts as silence.
    return std::unexpected("no answer from name server " + server);
  }
  std::expected<std::string, std::string> ExchangeTcp(const std::string& server, std::string_view,
                                                      std::chrono::milliseconds) override {
    asked.push_back("tcp:" + server);
    ++tcp_calls;
    // An empty tcp string makes the TCP exchange fail.
    if (tcp.empty()) return std::unexpected("refused");
    return tcp;
  }
};

DnsOptions FixedId() {
  DnsOptions options;
  // Matches the 0x1234 ID written into the recorded replies.
  options.next_id = [] { return uint16_t{0x1234}; };
  return options;
}

TEST(MxLookup, SkipsForeignDatagramsAndRetriesOverTcpWhenTruncated) {
  RecordedDns dns;
  // substr(2) drops kThreeMx's two ID bytes, so the first datagram carries ID 0x4321 and is
  // skipped. The second is truncated, which starts the TCP retry.
  dns.udp = {Hex("4321") + kThreeMx.substr(2), Reply(0, "8380")};
  dns.tcp = kThreeMx;
  auto lines = LookUpMailExchangers(dns, "192.0.2.1", "example.org", FixedId());
  ASSERT_TRUE(lines.has_value()) << lines.error();
  EXPECT_EQ(lines->lines.front(), "00010 a.example.org");
  // One UDP exchange, then one over TCP to the same server.
  EXPECT_EQ(dns.asked, (std::vector<std::string>{"192.0.2.1", "tcp:192.0.2.1"}));
}

TEST(MxLookup, SilentServerIsAskedTwiceThenFails) {
  RecordedDns dns;
  auto lines = LookUpMailExchangers(dns, "192.0.2.1", "example.org", FixedId());
  EXPECT_FALSE(lines.has_value());
  // With no datagrams, UDP is tried exactly twice before the lookup fails.
  EXPECT_EQ(dns.udp_calls, 2);
}

TEST(MxLookup, MalformedReplyIsAFailureNotAPartialList) {
  RecordedDns dns;
  // Two answers are claimed but only one follows.
  dns.udp = {Reply(2) + Mx("0006", "000a0162c00c")};
  EXPECT_FALSE(LookUpMailExchangers(dns, "192.0.2.1", "example.org", FixedId()).has_value());
}

TEST(AddressLookup, AsksForTheTypeAndRetriesOverTcpWhenTruncated) {
  RecordedDns dns;
  // For the A lookup, the truncated A header is accepted and TCP supplies the answer. For AAAA,
  // the A reply is skipped because it does not answer that question, and the AAAA datagram is
  // used.
  dns.udp = {Head(kA, 0, 0, 0, "8380"),
             Head(kAaaa, 1) + Rr(kQuestionName, kAaaa, std::string(32, '1'))};
  dns.tcp = Head(kA, 1) + Rr(kQuestionName, kA, "c0000207");
  auto addresses = LookUpAddresses(dns, "192.0.2.1", "example.org", kTypeA, FixedId());
  ASSERT_TRUE(addresses.has_value()) << addresses.error();
  EXPECT_EQ(*addresses, std::vector<std::string>{Hex("c0000207")});
  EXPECT_EQ(dns.asked, (std::vector<std::string>{"192.0.2.1", "tcp:192.0.2.1"}));
  addresses = LookUpAddresses(dns, "192.0.2.1", "example.org", kTypeAaaa, FixedId());
  ASSERT_TRUE(addresses.has_value()) << addresses.error();
  EXPECT_EQ(*addresses, std::vector<std::string>{Hex(std::string(32, '1'))});
}

TEST(SystemNameServers, ReadsNameserverLinesInOrder) {
  std::string file = testing::TempDir() + "/resolv.conf";
  std::ofstream(file) << "# comment\nsearch x\nnameserver 192.0.2.7\nnameserver\t::1 # local\n"
                         "nameservers 1.2.3.4\n";
  // Comments and search lines are skipped, a tab may follow nameserver, a trailing comment is
  // dropped, and "nameservers" does not match. The servers are joined with CRLF and end with one.
  EXPECT_EQ(SystemNameServers(file), "192.0.2.7\r\n::1\r\n");
  std::ofstream(file) << "search x\n";
  EXPECT_EQ(SystemNameServers(file), "127.0.0.1\r\n");
  EXPECT_EQ(SystemNameServers(testing::TempDir() + "/missing"), "127.0.0.1\r\n");
}

TEST(RecipientDomain, IsTextAfterFirstAt) {
  EXPECT_EQ(RecipientDomain("a@b.example"), "b.example");
  // Without an @ the whole text is returned.
  EXPECT_EQ(RecipientDomain("b.example"), "b.example");
  // The text is split at the first @ only.
  EXPECT_EQ(RecipientDomain("a@b@c"), "b@c");
}

}  // namespace
}  // namespace relay
