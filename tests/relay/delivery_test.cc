/*
 * Tests the relay's delivery path end to end: DeliverMessage takes a message body and its parsed
 * headers, finds mail exchangers through a fake name server, dials them through a fake or scripted
 * connector, and speaks SMTP to a test peer or to scripted replies. The fixture builds a fresh
 * RelayNetwork for each delivery from shared fakes, the settings, a resolver file for each test
 * and a clock that moves only when a test moves it. The fakes' records, such as connects and down,
 * build up across Deliver calls in one test unless the test clears them. Each outcome is checked
 * by status, reason text, retry flag and the SMTP reply that decided it.
 */
#include "relay/delivery.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <fstream>

#include "fakes.h"
#include "relay/line_limit.h"
#include "relay/relay.h"
#include "smtp_peer.h"
#include "sys/scripted_stream.h"
#include "text/text.h"

namespace relay {
namespace {

using namespace std::chrono_literals;
using testing_peer::FakeConnector;
using testing_peer::FakeDns;
using testing_peer::SmtpPeer;

// The default message. The first test shows what delivery does to it: the To display name is
// dropped, Received is lowercased, the Message-ID does not reach the exchanger, and the body line
// that starts with a dot is doubled.
const std::string kMessage =
    "Received: from \"client\" via HTTP\r\n"
    "From: js@a.example\r\n"
    "To: \"Doe, R\" <rd@b.example>\r\n"
    "Subject: Results\r\n"
    "Message-ID: <42@client>\r\n"
    "Content-Type: application/pkcs7-mime; smime-type=enveloped-data\r\n"
    "\r\n"
    "MIAGCSqGSIb3DQEHA\r\n"
    ".dot line\r\n";

class DeliveryTest : public testing::Test {
 protected:
  DeliveryTest() {
    // Host name to addresses, as the fake connector resolves them. mx2 has two addresses, so a
    // test can see failover within one exchanger. self.b.example resolves to loopback for the
    // this-host test.
    connector_.addresses = {{"mx1.b.example", {"192.0.2.1"}},
                            {"mx2.b.example", {"192.0.2.2", "192.0.2.3"}},
                            {"smtp.local", {"192.0.2.9"}},
                            {"self.b.example", {"127.0.0.1"}}};
    // Listed with preference 20 before 10. Because the first connect goes to mx1, the delivery
    // must sort by preference number, lowest first.
    dns_.exchangers = {{20, "mx2.b.example"}, {10, "mx1.b.example"}};
    // One file per test: ctest runs the tests of this fixture as parallel processes.
    resolv_ = testing::TempDir() + "/relay_resolv_" +
              testing::UnitTest::GetInstance()->current_test_info()->name() + ".conf";
    // One name server. NameServerChoice rewrites the file with two.
    WriteResolv("nameserver 198.51.100.1\n");
    // Every test keeps this reply limit unless it sets its own, as
    // SmtpRepliesAreNotAwaitedPastTheTimeLimit does.
    settings_.smtp_reply_limit = 2000ms;
  }
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // delivery reads it.
  void WriteResolv(const std::string& content) { std::ofstream(resolv_) << content; }
  // The test's name server, resolver file and clock, with `connector`.
  RelayNetwork Network(sys::Connector& connector) {
    // Built anew for each delivery, so every call sees the current connector, resolver path and
    // settings.
    RelayNetwork network{.connector = connector,
                         .dns = dns_,
                         .resolv_conf = resolv_,
                         .dns_options = {},
                         .smtp_options = {}};
    network.smtp_options.helo_name = "relay.test";
    // A fixed query ID keeps every DNS query the same from run to run.
    network.dns_options.next_id = [] { return uint16_t{7}; };
    // Reads clock_ through this, so time that a test's callback adds is seen by the delivery at
    // once.
    network.steady_now = [this] { return clock_; };
    return network;
  }
  RelayOutcome Deliver(SmtpPeer& peer, std::string_view message = kMessage) {
    // Lets the fake connector reach the test peer. connects still records the address and port 25
    // that the delivery dialled, as the expectations show.
    connector_.peer_port = peer.port();
    RelayNetwork network = Network(connector_);
    // The headers are parsed from the same text that MessageBody takes the body from.
    return DeliverMessage(MessageBody(message), ParseHeaders(message), settings_, network);
  }

  // Its down, silent and connects sets persist across Deliver calls within a test.
  FakeConnector connector_;
  FakeDns dns_;
  std::string resolv_;
  RelaySettings settings_;
  sys::Deadline clock_{};  // the delivery's clock: moves only when a test moves it
};

TEST_F(DeliveryTest, RelaysToThePreferredExchanger) {
  SmtpPeer peer;
  RelayOutcome outcome = Deliver(peer);
  EXPECT_EQ(outcome.status, 200);
  EXPECT_EQ(outcome.reason, "OK. Relayed Results to rd@b.example");
  // Only one address was dialled: mx1, preference 10, which answered.
  EXPECT_EQ(connector_.connects, (std::vector<std::string>{"192.0.2.1:25"}));
  // The name server came from the resolver file written in the constructor.
  EXPECT_EQ(dns_.asked, (std::vector<std::string>{"198.51.100.1"}));
  std::string data = peer.data();
  // The To header reaches the exchanger as the bare address, without its display name.
  EXPECT_NE(data.find("From: js@a.example\r\nTo: rd@b.example\r\nSubject: Results\r\n"),
            std::string::npos);
  EXPECT_NE(data.find("received: from \"client\" via HTTP\r\n"), std::string::npos);
  EXPECT_EQ(data.find("42@client"), std::string::npos);
  // The header ends with an empty line, and ".dot line" is dot-stuffed to "..dot line".
  EXPECT_TRUE(data.ends_with("\r\n\r\nMIAGCSqGSIb3DQEHA\r\n..dot line\r\n")) << data;
  // The envelope sender comes from From and the recipient from To.
  EXPECT_NE(peer.transcript().find("MAIL FROM:<js@a.example>\r\nRCPT TO:<rd@b.example>\r\n"),
            std::string::npos);
}

TEST_F(DeliveryTest, ExchangerThatCannotBeReachedPassesToTheNext) {
  connector_.down = {"192.0.2.1", "192.0.2.2"};
  SmtpPeer peer;
  RelayOutcome outcome = Deliver(peer);
  EXPECT_EQ(outcome.status, 200) << outcome.reason;
  // mx1 comes first, then mx2's addresses in the order they are listed.
  EXPECT_EQ(connector_.connects,
            (std::vector<std::string>{"192.0.2.1:25", "192.0.2.2:25", "192.0.2.3:25"}));
}

TEST_F(DeliveryTest, AllExchangersDownOrRefusingIs510) {
  connector_.down = {"192.0.2.1", "192.0.2.2", "192.0.2.3"};
  SmtpPeer peer;
  RelayOutcome outcome = Deliver(peer);
  EXPECT_EQ(outcome.status, 510);
  // Only the last failure is named in the reason.
  EXPECT_EQ(outcome.reason, "Relay Error: connect to 192.0.2.3: Connection refused");
  // A connection failure leaves retry set. The later RCPT 550 case shows the opposite.
  EXPECT_TRUE(outcome.retry);
  EXPECT_EQ(outcome.smtp_reply, "");

  // Second half: every address is reachable, but the exchanger refuses the recipient.
  connector_.down.clear();
  connector_.connects.clear();
  SmtpPeer refusing(std::map<std::string, std::string>{{"RCPT", "550 5.1.1 no such user\r\n"}});
  outcome = Deliver(refusing);
  EXPECT_EQ(outcome.status, 510);
  EXPECT_EQ(outcome.reason, "Relay Error: RCPT TO refused: 550 5.1.1 no such user");
  // After a 550 to RCPT the delivery stops; mx2 is never dialled.
  EXPECT_EQ(connector_.connects.size(), 1u) << "a refusal is final";
  EXPECT_FALSE(outcome.retry);
  EXPECT_EQ(outcome.smtp_reply, "550 5.1.1 no such user");
}

// `count` exchangers "mx<i>.c.example" of rising preference, each with one
// address 192.0.2.<100 + i> (those not `resolvable` are not in the table).
void ListManyExchangers(FakeConnector& connector, FakeDns& dns, int count, bool resolvable) {
  // Replaces the fixture's exchanger list, so only the c.example hosts are looked up.
  dns.exchangers.clear();
  for (int i = 0; i < count; ++i) {
    const std::string host = "mx" + std::to_string(i) + ".c.example";
    // Preference i, so mx0 is preferred and the order of tries is mx0, mx1 and so on.
    dns.exchangers.push_back({static_cast<uint16_t>(i), host});
    // Erased first so that a call with resolvable false removes addresses a previous call added.
    connector.addresses.erase(host);
    if (resolvable) connector.addresses[host] = {"192.0.2." + std::to_string(100 + i)};
  }
}

// The name server may list thousands of exchangers: only the first ten
// addresses in preference order are tried, whether the exchangers refuse,
// have many addresses or no name at all.
TEST_F(DeliveryTest, AtMostTenAddressesAreTried) {
  SmtpPeer peer;
  ListManyExchangers(connector_, dns_, 30, true);
  // Every address refuses, so each try fails and the limit alone stops the delivery.
  for (int i = 0; i < 30; ++i) connector_.down.insert("192.0.2." + std::to_string(100 + i));
  RelayOutcome outcome = Deliver(peer);
  EXPECT_EQ(outcome.status, 510);
  EXPECT_EQ(outcome.reason,
            "Relay Error: gave up after trying 10 mail server addresses; last: connect to "
            "192.0.2.109: Connection refused");
  ASSERT_EQ(connector_.connects.size(), 10u);
  EXPECT_EQ(connector_.connects.front(), "192.0.2.100:25");
  EXPECT_EQ(connector_.connects.back(), "192.0.2.109:25");

  connector_.connects.clear();
  // One exchanger that lists the same address 30 times. The cap counts tries, so the duplicates
  // are dialled until ten.
  dns_.exchangers = {{10, "many.c.example"}};
  for (int i = 0; i < 30; ++i) connector_.addresses["many.c.example"].push_back("192.0.2.100");
  EXPECT_EQ(Deliver(peer).status, 510);
  EXPECT_EQ(connector_.connects.size(), 10u);

  connector_.connects.clear();
  // No exchanger resolves. A failed resolution counts as a try, and mx9 is the tenth.
  ListManyExchangers(connector_, dns_, 30, false);
  outcome = Deliver(peer);
  EXPECT_EQ(outcome.reason,
            "Relay Error: gave up after trying 10 mail server addresses; last: cannot resolve "
            "mx9.c.example: not in the table");

  ListManyExchangers(connector_, dns_, 30, true);
  connector_.down.erase("192.0.2.109");
  EXPECT_EQ(Deliver(peer).status, 200) << "the tenth address is still tried";
}

// Black-holed exchangers each hold a connection attempt for its whole
// limit; the delivery stops at its own limit, and no wait passes it.
TEST_F(DeliveryTest, TheWholeDeliveryEndsAtItsTimeLimit) {
  SmtpPeer peer;
  // Each silent connect waits up to 15 s, as the expected limits show, so this budget covers less
  // than three of them.
  settings_.delivery_limit = 40s;
  ListManyExchangers(connector_, dns_, 5, true);
  for (int i = 0; i < 5; ++i) connector_.silent.insert("192.0.2." + std::to_string(100 + i));
  std::vector<sys::Millis> limits;
  // Records each connect's wait and moves the delivery's clock by it, the way a black-holed
  // connect would use its whole limit.
  connector_.waited = [&](sys::Millis limit) {
    limits.push_back(limit);
    clock_ += limit;
  };
  RelayOutcome outcome = Deliver(peer);
  EXPECT_EQ(outcome.status, 510);
  EXPECT_EQ(outcome.reason,
            "Relay Error: gave up at the delivery time limit of 40 s; last: connect to "
            "192.0.2.102: time-out");
  EXPECT_EQ(limits, (std::vector<sys::Millis>{15s, 15s, 10s}));
  // Running out of time leaves retry set.
  EXPECT_TRUE(outcome.retry);
}

// A mail server that answers the connection and then stays silent is not
// waited for past the delivery's limit either.
TEST_F(DeliveryTest, SmtpRepliesAreNotAwaitedPastTheTimeLimit) {
  settings_.delivery_limit = 5s;
  // The reply limit is longer than the whole delivery, so only the delivery limit can end the
  // wait.
  settings_.smtp_reply_limit = 60s;
  std::vector<sys::Deadline> waits;
  // Each read records its deadline and advances the delivery's clock by 5 s, then returns the
  // scripted time-out.
  class SilentPeer : public sys::testing::ScriptedStream {
   public:
    SilentPeer(std::vector<sys::Deadline>& waits, std::function<void()> time_passes)
        : ScriptedStream({TimeOut()}), waits_(waits), time_passes_(std::move(time_passes)) {}
    std::expected<std::size_t, sys::Error> Read(char* buffer, std::size_t size,
                                                sys::Deadline deadline) override {
      waits_.push_back(deadline);
      time_passes_();
      return ScriptedStream::Read(buffer, size, deadline);
    }

   private:
    std::vector<sys::Deadline>& waits_;
    std::function<void()> time_passes_;
  };
  // Each connection gets a new SilentPeer, which shares waits and moves clock_.
  sys::testing::ScriptedConnector connector([&]() -> std::unique_ptr<sys::Stream> {
    return std::make_unique<SilentPeer>(waits, [&] { clock_ += 5s; });
  });
  RelayNetwork network = Network(connector);
  RelayOutcome outcome =
      DeliverMessage(MessageBody(kMessage), ParseHeaders(kMessage), settings_, network);
  EXPECT_EQ(outcome.reason,
            "Relay Error: gave up at the delivery time limit of 5 s; last: greeting: time-out "
            "waiting for reply");
  // After the greeting times out the clock stands at the 5 s limit, so no other read or connection
  // follows.
  ASSERT_EQ(waits.size(), 1u);
  // The deadline of that one read must not lie more than 5 s past the current steady time.
  EXPECT_LE(waits[0], sys::SteadyClock::now() + 5s);
}

using Step = sys::testing::ScriptedStream::Step;
using sys::testing::ScriptedStream;

// One scripted step: the peer sends these bytes as its next reply.
Step Say(std::string reply) { return ScriptedStream::Bytes(std::move(reply)); }

// The replies of a server that takes the message, from the greeting to the
// reply to the final ".", `queued` being that last reply.
std::vector<Step> Takes(std::string queued = "250 2.0.0 queued as 7F\r\n") {
  // Reply positions used by the cases: 0 greeting, 1 EHLO, 3 MAIL, 4 RCPT, 5 the 354 to DATA, 6
  // the reply to the final dot.
  return {Say("220 hi\r\n"), Say("250 ok\r\n"), Say("250 ok\r\n"),     Say("250 ok\r\n"),
          Say("250 ok\r\n"), Say("354 go\r\n"), Say(std::move(queued))};
}
// The first `replies` of Takes, then `last`.
std::vector<Step> FailsAfter(std::size_t replies, Step last) {
  // Worked: FailsAfter(4, x) keeps replies 0 to 3 and puts x where the reply to RCPT would be.
  std::vector<Step> steps = Takes();
  steps.resize(replies);
  steps.push_back(std::move(last));
  return steps;
}

// Mail exchangers (mx1, then mx2) that answer from scripts, one per
// connection in order.
class ScriptedExchangersTest : public DeliveryTest {
 protected:
  // Each new connection takes the next script. Connections beyond the list get an empty script.
  RelayOutcome DeliverTo(std::vector<std::vector<Step>> sessions) {
    std::size_t next = 0;
    // The lambda holds next and sessions by reference; both live only for this call, as the
    // connector does.
    sys::testing::ScriptedConnector connector([&]() -> std::unique_ptr<sys::Stream> {
      return std::make_unique<ScriptedStream>(next < sessions.size() ? sessions[next++]
                                                                     : std::vector<Step>{});
    });
    RelayNetwork network = Network(connector);
    RelayOutcome outcome =
        DeliverMessage(MessageBody(kMessage), ParseHeaders(kMessage), settings_, network);
    // Copied out so that the test can read the count after the connector is gone.
    connections_ = connector.connects;
    return outcome;
  }
  int connections_ = 0;
};

// After a 4xx or a silence before the final ".", the next exchanger gets
// the message; a 5xx to a command, and anything after the final ".", is
// the answer. The answer says whether a later try may deliver and carries
// the reply that decided it.
TEST_F(ScriptedExchangersTest, NextExchangerAfterATemporaryFailureOnly) {
  const Step silence = ScriptedStream::TimeOut();
  struct Case {
    const char* what;
    std::vector<Step> first;
    int connections, status;
    bool retry;
    std::string smtp_reply;
  } cases[] = {
      {"greeting 421", FailsAfter(0, Say("421 4.3.2 busy\r\n")), 2, 200, false,
       "250 2.0.0 queued as 7F"},
      {"no greeting", FailsAfter(0, silence), 2, 200, false, "250 2.0.0 queued as 7F"},
      {"greeting 554", FailsAfter(0, Say("554 5.7.1 not you\r\n")), 2, 200, false,
       "250 2.0.0 queued as 7F"},
      {"EHLO 451", FailsAfter(1, Say("451 later\r\n")), 2, 200, false, "250 2.0.0 queued as 7F"},
      {"MAIL 451", FailsAfter(3, Say("451 4.3.0 later\r\n")), 2, 200, false,
       "250 2.0.0 queued as 7F"},
      {"RCPT 450", FailsAfter(4, Say("450 4.2.1 busy\r\n")), 2, 200, false,
       "250 2.0.0 queued as 7F"},
      {"silence before DATA", FailsAfter(4, silence), 2, 200, false, "250 2.0.0 queued as 7F"},
      {"silence after DATA", FailsAfter(5, silence), 2, 200, false, "250 2.0.0 queued as 7F"},
      {"RCPT 550", FailsAfter(4, Say("550 5.1.1 no such user\r\n")), 1, 510, false,
       "550 5.1.1 no such user"},
      {"end of data 554", FailsAfter(6, Say("554 5.6.0 refused\r\n")), 1, 510, false,
       "554 5.6.0 refused"},
      {"silence after the final dot", FailsAfter(6, silence), 1, 510, true, ""},
  };
  // The first session is scripted to fail and the second always takes the message. Two connections
  // mean the delivery moved on. A 554 greeting also moves on, because the greeting is not an
  // answer to a command. Only silence after the final dot sets retry, and its smtp_reply is empty
  // because no reply arrived.
  for (const Case& c : cases) {
    RelayOutcome outcome = DeliverTo({c.first, Takes()});
    EXPECT_EQ(connections_, c.connections) << c.what;
    EXPECT_EQ(outcome.status, c.status) << c.what << ": " << outcome.reason;
    EXPECT_EQ(outcome.retry, c.retry) << c.what;
    EXPECT_EQ(outcome.smtp_reply, c.smtp_reply) << c.what;
  }
}

TEST_F(ScriptedExchangersTest, EveryExchangerDeferringIsATemporaryFailure) {
  // Both exchangers defer: the first at RCPT, the second at the greeting.
  RelayOutcome outcome = DeliverTo({FailsAfter(4, Say("450 4.2.1 busy\r\n")),
                                    FailsAfter(0, Say("421 4.3.2 shutting down\r\n"))});
  EXPECT_EQ(connections_, 2);
  EXPECT_EQ(outcome.status, 510);
  // The last exchanger's failure decides the reason and the SMTP reply.
  EXPECT_EQ(outcome.reason, "Relay Error: greeting refused: 421 4.3.2 shutting down");
  EXPECT_EQ(outcome.smtp_reply, "421 4.3.2 shutting down");
  EXPECT_TRUE(outcome.retry);
}

// SMTP carries lines of at most 998 bytes: a Base64 body is cut anew into
// lines of 76 (its content unchanged), any other long line is refused
// before a connection is made.
TEST_F(DeliveryTest, LinesOverSmtpsLimit) {
  SmtpPeer peer;
  // One Base64 line of 2000 bytes. At 76 bytes per line it needs at least 27 lines.
  const std::string base64(2000, 'Q');
  const std::string head = "To: rd@b.example\r\nContent-Type: application/pkcs7-mime\r\n";
  RelayOutcome outcome =
      Deliver(peer, head + "Content-Transfer-Encoding: base64\r\n\r\n" + base64 + "\r\nQQ==\r\n");
  ASSERT_EQ(outcome.status, 200) << outcome.reason;
  // The body as the peer received it. Every line fits in kBase64LineLength, and joined back
  // together the lines equal the original characters.
  const std::string sent = std::string(MessageBody(peer.data()));
  std::string joined;
  for (const std::string& line : text::SplitLines(sent)) {
    EXPECT_LE(line.size(), kBase64LineLength);
    joined += line;
  }
  EXPECT_EQ(joined, base64 + "QQ==");

  struct Case {
    std::string message, reason;
  } cases[] = {
      {head + "\r\nshort\r\n" + std::string(999, 'x') + "\r\n",
       "Relay Error: line 2 of the message body is 999 bytes long; SMTP carries at most 998"},
      {head + "Content-Transfer-Encoding: 7bit\r\n\r\n" + base64 + "\r\n",
       "Relay Error: line 1 of the message body is 2000 bytes long; SMTP carries at most 998"},
      {head + "Subject: " + std::string(990, 's') + "\r\n\r\nbody\r\n",
       "Relay Error: line 2 of the message header is 999 bytes long; SMTP carries at most 998"},
  };
  for (const Case& c : cases) {
    connector_.connects.clear();
    outcome = Deliver(peer, c.message);
    EXPECT_EQ(outcome.status, 506);
    EXPECT_EQ(outcome.reason, c.reason);
    EXPECT_FALSE(outcome.retry);
    // All these checks happen before any connection is made.
    EXPECT_TRUE(connector_.connects.empty());
  }
  // 998 bytes exactly passes, so the limit is inclusive.
  EXPECT_EQ(Deliver(peer, head + "\r\n" + std::string(998, 'x') + "\r\n").status, 200);
}

TEST_F(DeliveryTest, NoMailServer507) {
  // An empty exchanger list gives 507.
  dns_.exchangers.clear();
  SmtpPeer peer;
  EXPECT_EQ(Deliver(peer).status, 507);
  dns_.exchangers = {{0, ""}};  // null MX
  RelayOutcome outcome = Deliver(peer);
  EXPECT_EQ(outcome.status, 507);
  EXPECT_EQ(outcome.reason, "No mail server at recipients address");
  EXPECT_FALSE(outcome.retry);
  // A local mail server is chosen, but its name is blank. The result is again 507, with no
  // connection made.
  settings_.local_mail_server = "yes";
  settings_.mail_server = " ";
  EXPECT_EQ(Deliver(peer).status, 507);
  // The connects list was never cleared, so no connection was made anywhere in this test.
  EXPECT_TRUE(connector_.connects.empty());
}

TEST_F(DeliveryTest, FailedLookupIs510) {
  // The fake name server never answers.
  dns_.silent = true;
  SmtpPeer peer;
  RelayOutcome outcome = Deliver(peer);
  EXPECT_EQ(outcome.status, 510);
  EXPECT_EQ(outcome.reason,
            "Relay Error: MX lookup failed: no answer from name server 198.51.100.1");
  // A failed lookup may succeed later, so retry is set.
  EXPECT_TRUE(outcome.retry);
}

TEST_F(DeliveryTest, ConfiguredMailServerAndItsPortRule) {
  SmtpPeer peer;
  struct Case {
    std::string local, server;
    int status;
    std::string connect;
  } cases[] = {
      {"yes", "smtp.local:2525", 200, "192.0.2.9:25"},
      {"yes:", "smtp.local: 2525 ", 200, "192.0.2.9:2525"},
      {"yes:", "smtp.local", 508, ""},
      {"yes:", "smtp.local:25x", 508, ""},
      {"yes:", "smtp.local:70000", 508, ""},
  };
  // "yes" dials smtp.local on port 25 and ignores the written port. "yes:" takes the port after
  // the colon, with spaces trimmed. A missing port, a port with non-digits or one over 65535 gives
  // 508 before any connection.
  for (const Case& c : cases) {
    settings_.local_mail_server = c.local;
    settings_.mail_server = c.server;
    connector_.connects.clear();
    RelayOutcome outcome = Deliver(peer);
    EXPECT_EQ(outcome.status, c.status) << c.server;
    if (c.status == 508) {
      EXPECT_EQ(outcome.reason, "Internal Server configuration error in Mail port setting.");
      EXPECT_TRUE(connector_.connects.empty());
    } else {
      EXPECT_EQ(connector_.connects, std::vector<std::string>{c.connect}) << c.server;
    }
  }
  // A configured server is used without any MX lookup.
  EXPECT_TRUE(dns_.asked.empty());
}

TEST_F(DeliveryTest, NameServerChoice) {
  SmtpPeer peer;
  WriteResolv("nameserver 198.51.100.1\nnameserver 198.51.100.2\n");
  Deliver(peer);
  // The dns_server setting takes the place of the file, with surrounding spaces trimmed.
  settings_.dns_server = " 203.0.113.5 ";
  Deliver(peer);
  EXPECT_EQ(dns_.asked, (std::vector<std::string>{"198.51.100.2", "203.0.113.5"}));
}

TEST_F(DeliveryTest, ExchangerOnThisHostIsRefusedUnlessAllowed) {
  SmtpPeer peer;
  dns_.exchangers = {{10, "self.b.example"}};
  RelayOutcome outcome = Deliver(peer);
  EXPECT_EQ(outcome.status, 510);
  EXPECT_EQ(outcome.reason, "Relay Error: mail exchanger is this host");
  // Refusing an exchanger on this host is final, so retry is not set.
  EXPECT_FALSE(outcome.retry);
  dns_.exchangers = {{10, "localhost"}};
  EXPECT_EQ(Deliver(peer).status, 510);
  // Neither refused exchanger was dialled.
  EXPECT_TRUE(connector_.connects.empty());

  dns_.exchangers = {{10, "self.b.example"}};
  // With allow_local_mx set, the same exchanger is used and the delivery succeeds.
  settings_.allow_local_mx = true;
  EXPECT_EQ(Deliver(peer).status, 200);
}

TEST_F(DeliveryTest, AddressesThatSmtpCannotCarryAre506) {
  SmtpPeer peer;
  struct Case {
    std::string message;
    std::string reason;
  } cases[] = {
      {"From: a@b.example\r\nSubject: x\r\n\r\nbody\r\n", "Relay Error: no recipient address"},
      {"To: r@b.example\r\nFrom: <a\tb@c.example>\r\n\r\nbody\r\n",
       "Relay Error: address holds a character that SMTP cannot carry"},
  };
  for (const Case& c : cases) {
    RelayOutcome outcome = Deliver(peer, c.message);
    EXPECT_EQ(outcome.status, 506) << c.message;
    EXPECT_EQ(outcome.reason, c.reason);
    EXPECT_FALSE(outcome.retry);
  }
  // Address problems are found before any connection is made.
  EXPECT_TRUE(connector_.connects.empty());
}

// A server's reason in UTF-8 reaches the answer whole; only its control
// bytes are blanked.
TEST_F(DeliveryTest, AUtf8RefusalSurvivesIntoTheReasonAndTheLog) {
  // A reply on two lines, with a control byte in the first and a trailing DEL in the second.
  SmtpPeer refusing(std::map<std::string, std::string>{
      {"RCPT", "550-5.1.1 Empf\xC3\xA4nger\x01unbekannt\r\n550 Gro\xC3\x9F\x7f\r\n"}});
  RelayOutcome outcome = Deliver(refusing);
  EXPECT_EQ(outcome.status, 510);
  const std::string want =
      "Relay Error: RCPT TO refused: 550 5.1.1 Empf\xC3\xA4nger unbekannt Gro\xC3\x9F ";
  EXPECT_EQ(outcome.reason, want);
  RelayRecord record{"client", "", 10, "rd@b.example"};
  // The log line ends with a space followed by the same reason.
  EXPECT_TRUE(
      RelayLogLine(std::chrono::system_clock::now(), record, outcome).ends_with(" " + want));
}

TEST(SafeReason, OneLineOfAtMost200Bytes) {
  // CR and LF each become a space. With the space already there, "a\r\n b" gives three spaces.
  EXPECT_EQ(SafeReason("OK. Relayed a\r\n b to c"), "OK. Relayed a   b to c");
  // 300 bytes are cut to 200.
  EXPECT_EQ(SafeReason(std::string(300, 'x')).size(), 200u);
  // Cut before a character that would pass the limit, not inside it.
  EXPECT_EQ(SafeReason(std::string(199, 'x') + "\xC3\xA4"), std::string(199, 'x'));
}

}  // namespace
}  // namespace relay
