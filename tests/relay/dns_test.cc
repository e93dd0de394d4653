#include "relay/dns.h"

#include <gtest/gtest.h>

#include <fstream>

namespace relay {
namespace {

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
  return Hex(std::string("1234") + std::string(flags) + "0001" + "000" + std::to_string(answers) +
             "00000000" + "076578616d706c65036f726700000f0001");
}
// An MX record owned by the question's name (pointer c00c).
std::string Mx(std::string_view rdlength, std::string_view rdata) {
  return Hex(std::string("c00c000f000100000e10") + std::string(rdlength) + std::string(rdata));
}

TEST(DnsQuery, IsRfc1035MxQuestionWithRecursionDesired) {
  auto query = BuildMxQuery("Example.org.", 0x1234);
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(*query, Hex("123401000001000000000000074578616d706c65036f726700000f0001"));
}

TEST(DnsQuery, RefusesBadNames) {
  for (std::string name :
       {std::string(), std::string("."), std::string("a..b"), std::string(64, 'x') + ".org",
        std::string(130, 'x') + "." + std::string(130, 'y')}) {
    EXPECT_FALSE(BuildMxQuery(name, 1).has_value()) << name;
  }
  EXPECT_TRUE(BuildMxQuery(std::string(63, 'x') + ".org", 1).has_value());
}

TEST(DnsReply, RecordedAnswerGivesSortedLines) {
  auto query = BuildMxQuery("EXAMPLE.org", 0x1234);
  ASSERT_TRUE(AnswersQuery(kThreeMx, *query));
  auto reply = ParseMxReply(kThreeMx);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->lines, (std::vector<std::string>{"00010 a.example.org", "00010 c.example.org",
                                                    "00020 b.example.org"}));
}

TEST(DnsReply, CompressedExchangeNamesAndCaseBlindDuplicates) {
  // 10 b.<example.org>, 10 A.<example.org>, 10 a.example.org spelt out, and
  // an address record, which is ignored.
  std::string reply = Reply(4) + Mx("0006", "000a0162c00c") + Mx("0006", "000a0141c00c") +
                      Mx("0011", "000a0161076578616d706c65036f726700") +
                      Hex("c00c000100010000000000047f000001");
  auto parsed = ParseMxReply(reply);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_EQ(parsed->lines.size(), 2u);
  EXPECT_TRUE(parsed->lines[0] == "00010 A.example.org" ||
              parsed->lines[0] == "00010 a.example.org");
  EXPECT_EQ(parsed->lines[1], "00010 b.example.org");
}

TEST(DnsReply, NoMxNameErrorAndNullMxGiveNoLines) {
  for (const std::string& reply : {kNoMx, kNameError, Reply(1) + Mx("0003", "000000")}) {
    auto parsed = ParseMxReply(reply);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_TRUE(parsed->lines.empty());
  }
}

TEST(DnsReply, TruncatedIsReported) {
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
  for (const Case& c : cases) {
    auto parsed = ParseMxReply(c.reply);
    EXPECT_FALSE(parsed.has_value()) << c.what;
  }
}

TEST(DnsReply, OnlyTheMatchingReplyCounts) {
  auto query = *BuildMxQuery("example.org", 0x1234);
  EXPECT_TRUE(AnswersQuery(Reply(0), query));
  EXPECT_FALSE(AnswersQuery(Reply(0), *BuildMxQuery("example.org", 0x1235))) << "other ID";
  EXPECT_FALSE(AnswersQuery(Reply(0, "0100"), query)) << "not an answer";
  EXPECT_FALSE(AnswersQuery(Reply(0), *BuildMxQuery("example.net", 0x1234))) << "other name";
  EXPECT_FALSE(AnswersQuery(Hex("1234"), query)) << "short";
}

// Plays recorded replies instead of a name server.
class RecordedDns : public DnsTransport {
 public:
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
    return std::unexpected("no answer from name server " + server);
  }
  std::expected<std::string, std::string> ExchangeTcp(const std::string& server, std::string_view,
                                                      std::chrono::milliseconds) override {
    asked.push_back("tcp:" + server);
    ++tcp_calls;
    if (tcp.empty()) return std::unexpected("refused");
    return tcp;
  }
};

DnsOptions FixedId() {
  DnsOptions options;
  options.next_id = [] { return uint16_t{0x1234}; };
  return options;
}

TEST(MxLookup, SkipsForeignDatagramsAndRetriesOverTcpWhenTruncated) {
  RecordedDns dns;
  dns.udp = {Hex("4321") + kThreeMx.substr(2), Reply(0, "8380")};
  dns.tcp = kThreeMx;
  auto lines = LookUpMailExchangers(dns, "192.0.2.1", "example.org", FixedId());
  ASSERT_TRUE(lines.has_value()) << lines.error();
  EXPECT_EQ(lines->front(), "00010 a.example.org");
  EXPECT_EQ(dns.asked, (std::vector<std::string>{"192.0.2.1", "tcp:192.0.2.1"}));
}

TEST(MxLookup, SilentServerIsAskedTwiceThenFails) {
  RecordedDns dns;
  auto lines = LookUpMailExchangers(dns, "192.0.2.1", "example.org", FixedId());
  EXPECT_FALSE(lines.has_value());
  EXPECT_EQ(dns.udp_calls, 2);
}

TEST(MxLookup, MalformedReplyIsAFailureNotAPartialList) {
  RecordedDns dns;
  dns.udp = {Reply(2) + Mx("0006", "000a0162c00c")};
  EXPECT_FALSE(LookUpMailExchangers(dns, "192.0.2.1", "example.org", FixedId()).has_value());
}

TEST(SystemNameServers, ReadsNameserverLinesInOrder) {
  std::string file = testing::TempDir() + "/resolv.conf";
  std::ofstream(file) << "# comment\nsearch x\nnameserver 192.0.2.7\nnameserver\t::1 # local\n"
                         "nameservers 1.2.3.4\n";
  EXPECT_EQ(SystemNameServers(file), "192.0.2.7\r\n::1\r\n");
  std::ofstream(file) << "search x\n";
  EXPECT_EQ(SystemNameServers(file), "127.0.0.1\r\n");
  EXPECT_EQ(SystemNameServers(testing::TempDir() + "/missing"), "127.0.0.1\r\n");
}

TEST(RecipientDomain, IsTextAfterFirstAt) {
  EXPECT_EQ(RecipientDomain("a@b.example"), "b.example");
  EXPECT_EQ(RecipientDomain("b.example"), "b.example");
  EXPECT_EQ(RecipientDomain("a@b@c"), "b@c");
}

}  // namespace
}  // namespace relay
