/*
 * Checks the SMTP client SendMail against two kinds of server. SmtpPeer answers over a real
 * loopback socket by verb, while ScriptedStream gives its steps in order whatever it is sent and
 * records what the client wrote. Together they fix the order of the dialogue (greeting, EHLO or
 * HELO, RSET, MAIL, RCPT, DATA, the final "."), how each failure is classed by step and kind and
 * what NextExchangerMayHelp and IsPermanent make of it, the parsing of replies, the MAIL
 * parameters, the choice of HELO name, dot stuffing and STARTTLS through the start_tls seam.
 */
#include "relay/smtp.h"

#include <gtest/gtest.h>

#include "smtp_peer.h"
#include "sys/scripted_stream.h"

namespace relay {
namespace {

using testing_peer::Replies;
using testing_peer::SmtpPeer;
using namespace std::chrono_literals;

std::unique_ptr<sys::Stream> ConnectTo(const SmtpPeer& peer) {
  // Two seconds to connect to the loopback peer.
  auto stream = sys::SocketConnector().ConnectHost("127.0.0.1", peer.port(), 2000ms);
  EXPECT_TRUE(stream.has_value());
  return std::move(*stream);
}

// A fixed HELO name so that transcripts can be compared, and two-second limits so that a broken
// dialogue fails quickly.
SmtpOptions Quick() {
  SmtpOptions options;
  options.helo_name = "relay.test";
  options.reply_limit = 2000ms;
  options.final_reply_limit = 2000ms;
  return options;
}

// A sender and one recipient.
const Envelope kEnvelope{"from@a.example", {"to@b.example"}};

TEST(SmtpClient, FullDialogueWithDotStuffing) {
  SmtpPeer peer(Replies{{"EHLO", "250-peer\r\n250-SIZE 1000\r\n250 8BITMIME\r\n"}});
  auto stream = ConnectTo(peer);
  // The message is given in two parts that are sent as one stream, and the last part has no line
  // end of its own.
  auto sent =
      SendMail(*stream, kEnvelope, {"Subject: x\r\n\r\n", ".line\r\n..two\r\nend"}, Quick());
  ASSERT_TRUE(sent.has_value()) << sent.error().text;
  EXPECT_EQ(sent->Summary(), "250 queued");
  stream.reset();
  // SIZE counts the line end that the last line gets, not the added dots.
  EXPECT_EQ(peer.transcript(),
            "EHLO relay.test\r\nRSET\r\nMAIL FROM:<from@a.example> SIZE=33\r\n"
            "RCPT TO:<to@b.example>\r\nDATA\r\n.\r\nQUIT\r\n");
  EXPECT_EQ(peer.data(), "Subject: x\r\n\r\n..line\r\n...two\r\nend\r\n");
}

TEST(SmtpClient, FallsBackToHeloAndAcceptsRecipient251) {
  // EHLO is answered 502, so HELO follows; RSET's 500 does not end the session; a 251 to RCPT
  // counts as accepted.
  SmtpPeer peer(
      Replies{{"EHLO", "502 no\r\n"}, {"RCPT", "251 forwarded\r\n"}, {"RSET", "500 what\r\n"}});
  auto stream = ConnectTo(peer);
  auto sent = SendMail(*stream, {"", {"to@b.example"}}, {"A: b\r\n\r\n"}, Quick());
  ASSERT_TRUE(sent.has_value()) << sent.error().text;
  stream.reset();
  // An empty sender is sent as "<>", and no SIZE is declared because HELO offers no extensions.
  EXPECT_EQ(
      peer.transcript(),
      "EHLO relay.test\r\nHELO relay.test\r\nRSET\r\nMAIL FROM:<>\r\nRCPT TO:<to@b.example>\r\n"
      "DATA\r\n.\r\nQUIT\r\n");
}

// Each error names the step and the reply's summary; the two lines of a multi-line reply are
// joined with a space. In the last case MAIL reads "250 ok", and the stray bell line, already
// sent, is what RCPT TO then reads as its reply.
TEST(SmtpClient, RefusalsNameTheStepAndTheReply) {
  struct Case {
    std::map<std::string, std::string> replies;
    std::string greeting;
    std::string error;
  } cases[] = {
      {{}, "554 go away\r\n", "greeting refused: 554 go away"},
      {{{"EHLO", "500 x\r\n"}, {"HELO", "501 no\r\n"}}, "220 hi\r\n", "HELO refused: 501 no"},
      {{{"MAIL", "550 sender\r\n"}}, "220 hi\r\n", "MAIL FROM refused: 550 sender"},
      {{{"RCPT", "550-no such\r\n550 user\r\n"}},
       "220 hi\r\n",
       "RCPT TO refused: 550 no such user"},
      {{{"DATA", "554 no data\r\n"}}, "220 hi\r\n", "DATA refused: 554 no data"},
      {{{".", "552 too big\r\n"}}, "220 hi\r\n", "end of data refused: 552 too big"},
      {{{"MAIL", "250 ok\r\n\a\r\n"}}, "220 hi\r\n", "RCPT TO: malformed reply:  "},
  };
  for (const Case& c : cases) {
    SmtpPeer peer(c.replies, c.greeting);
    auto stream = ConnectTo(peer);
    auto sent = SendMail(*stream, kEnvelope, {"A: b\r\n\r\nbody\r\n"}, Quick());
    ASSERT_FALSE(sent.has_value()) << c.error;
    EXPECT_EQ(sent.error().text, c.error);
    stream.reset();
    // Every refusal is followed by QUIT; after a malformed reply the test allows its absence.
    EXPECT_TRUE(peer.transcript().ends_with("QUIT\r\n") ||
                c.error.find("malformed") != std::string::npos)
        << peer.transcript();
  }
}

TEST(SmtpClient, SilentPeerTimesOut) {
  // An empty reply means the peer stays silent after MAIL.
  SmtpPeer peer(Replies{{"MAIL", ""}});
  auto stream = ConnectTo(peer);
  SmtpOptions options = Quick();
  options.reply_limit = 100ms;
  auto sent = SendMail(*stream, kEnvelope, {"A: b\r\n\r\n"}, options);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().text, "MAIL FROM: time-out waiting for reply");
  stream.reset();
  // After a time-out the client sends no QUIT.
  EXPECT_FALSE(peer.transcript().ends_with("QUIT\r\n"));
}

TEST(SmtpClient, OverlongReplyLineIsRefused) {
  // The greeting line is 10004 characters long before its CR LF.
  SmtpPeer peer({}, "220 " + std::string(10000, 'x') + "\r\n");
  auto stream = ConnectTo(peer);
  auto sent = SendMail(*stream, kEnvelope, {"A: b\r\n\r\n"}, Quick());
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().text, "greeting: reply line too long");
}

using Step = sys::testing::ScriptedStream::Step;
using sys::testing::ScriptedStream;

Step Say(std::string reply) { return ScriptedStream::Bytes(std::move(reply)); }
// The order of steps the client expects: the greeting, then one reply each for EHLO, RSET, MAIL,
// RCPT and DATA, then one after the final ".".
const Step kGreet = Say("220 hi\r\n");
const Step kOk = Say("250 ok\r\n");
const Step kGo = Say("354 go\r\n");

// A session with a server that answers from `steps` in order, whatever it
// is sent; `written` gets what the client sent.
std::expected<SmtpReply, SmtpFailure> Session(std::vector<Step> steps,
                                              std::string* written = nullptr,
                                              std::vector<std::string_view> message = {
                                                  "A: b\r\n\r\nbody\r\n"}) {
  // The script alone decides the replies; whatever the client writes is only recorded.
  ScriptedStream stream(std::move(steps));
  auto sent = SendMail(stream, kEnvelope, message, Quick());
  if (written != nullptr) *written = stream.written();
  return sent;
}

// Where a session fails and what that means for the delivery: another
// exchanger after a 4xx, a silence or a closed connection before the final
// ".", and a 5xx greeting; never after a 5xx to a command or once the
// message may have been taken.
TEST(SmtpClient, FailuresTellWhetherAnotherExchangerOrALaterTryMayHelp) {
  using enum SmtpStep;
  using enum SmtpFailureKind;
  // A step that gives no reply in time.
  const Step kSilence = ScriptedStream::TimeOut();
  struct Case {
    const char* what;
    std::vector<Step> steps;
    SmtpStep step;
    SmtpFailureKind kind;
    // `next` is what NextExchangerMayHelp answers and `permanent` what IsPermanent answers for the
    // failure.
    bool next, permanent;
  } cases[] = {
      {"greeting 421", {Say("421 busy\r\n")}, kGreeting, kTransient, true, false},
      {"greeting 554", {Say("554 no\r\n")}, kGreeting, kPermanent, true, false},
      {"no greeting", {kSilence}, kGreeting, kLost, true, false},
      {"closed at once", {}, kGreeting, kLost, true, false},
      {"EHLO 421", {kGreet, Say("421 4.7.0 later\r\n")}, kHello, kTransient, true, false},
      {"HELO 451",
       {kGreet, Say("502 no\r\n"), Say("451 later\r\n")},
       kHello,
       kTransient,
       true,
       false},
      {"MAIL 451", {kGreet, kOk, kOk, Say("451 4.3.0 later\r\n")}, kMail, kTransient, true, false},
      {"MAIL 553", {kGreet, kOk, kOk, Say("553 5.1.8 bad\r\n")}, kMail, kPermanent, false, true},
      {"RCPT 450",
       {kGreet, kOk, kOk, kOk, Say("450 4.2.1 busy\r\n")},
       kRecipient,
       kTransient,
       true,
       false},
      {"RCPT 550",
       {kGreet, kOk, kOk, kOk, Say("550 5.1.1 unknown\r\n")},
       kRecipient,
       kPermanent,
       false,
       true},
      {"RCPT silence", {kGreet, kOk, kOk, kOk, kSilence}, kRecipient, kLost, true, false},
      {"DATA silence", {kGreet, kOk, kOk, kOk, kOk, kSilence}, kData, kLost, true, false},
      {"DATA 451", {kGreet, kOk, kOk, kOk, kOk, Say("451 no\r\n")}, kData, kTransient, true, false},
      {"DATA 250 out of place", {kGreet, kOk, kOk, kOk, kOk, kOk}, kData, kLost, true, false},
      {"end of data 452",
       {kGreet, kOk, kOk, kOk, kOk, kGo, Say("452 4.3.1 full\r\n")},
       kEndOfData,
       kTransient,
       true,
       false},
      {"end of data 554",
       {kGreet, kOk, kOk, kOk, kOk, kGo, Say("554 5.6.0 bad\r\n")},
       kEndOfData,
       kPermanent,
       false,
       true},
      {"end of data silence",
       {kGreet, kOk, kOk, kOk, kOk, kGo, kSilence},
       kEndOfData,
       kLost,
       false,
       false},
  };
  for (const Case& c : cases) {
    std::string written;
    auto sent = Session(c.steps, &written);
    ASSERT_FALSE(sent.has_value()) << c.what;
    const SmtpFailure& failure = sent.error();
    EXPECT_EQ(failure.step, c.step) << c.what << ": " << failure.text;
    EXPECT_EQ(failure.kind, c.kind) << c.what << ": " << failure.text;
    EXPECT_EQ(NextExchangerMayHelp(failure), c.next) << c.what;
    EXPECT_EQ(IsPermanent(failure), c.permanent) << c.what;
    // Only a failure with no reply (a silence, a closed connection or a reply out of place) is
    // kLost; every other failure carries the reply it was given.
    if (c.kind != kLost) {
      EXPECT_TRUE(failure.reply.has_value()) << c.what;
    }
  }
  // A 4xx to EHLO is not answered with HELO: the server asked us to come back.
  std::string written;
  (void)Session({kGreet, Say("421 4.7.0 later\r\n")}, &written);
  EXPECT_EQ(written, "EHLO relay.test\r\nQUIT\r\n");
}

// An enhanced code is taken only when its class matches the first digit of the reply code (550
// with 4.1.1 gives none) and its parts have the right length (5.1.1234 and 5.1 give none);
// otherwise it stays in the text. Lines are joined with spaces and their codes dropped, and
// Summary is cut to 200 characters, "550 " plus 196.
TEST(ReplyReader, EnhancedCodesAndSummary) {
  struct Case {
    std::string bytes;
    int code;
    std::string enhanced, text, summary;
  } cases[] = {
      {"250 2.0.0 Ok: queued as 4F2\r\n", 250, "2.0.0", "Ok: queued as 4F2",
       "250 2.0.0 Ok: queued as 4F2"},
      {"550-5.1.1 no such\r\n550 5.1.1 user\r\n", 550, "5.1.1", "no such user",
       "550 5.1.1 no such user"},
      {"452-4.3.1 full\r\n452 try later\r\n", 452, "4.3.1", "full try later",
       "452 4.3.1 full try later"},
      {"550 4.1.1 class differs\r\n", 550, "", "4.1.1 class differs", "550 4.1.1 class differs"},
      {"550 5.1.1234 too long\r\n", 550, "", "5.1.1234 too long", "550 5.1.1234 too long"},
      {"550 5.1 short\r\n", 550, "", "5.1 short", "550 5.1 short"},
      {"421\r\n", 421, "", "", "421"},
      {"250 2.0.0\r\n", 250, "2.0.0", "", "250 2.0.0"},
      {"550 " + std::string(300, 'x') + "\r\n", 550, "", std::string(300, 'x'),
       "550 " + std::string(196, 'x')},
  };
  for (const Case& c : cases) {
    ScriptedStream stream(c.bytes, 7);
    ReplyReader reader(stream);
    auto reply = reader.Read(sys::DeadlineAfter(1s));
    ASSERT_TRUE(reply.has_value()) << c.bytes;
    EXPECT_EQ(reply->code, c.code) << c.bytes;
    EXPECT_EQ(reply->enhanced, c.enhanced) << c.bytes;
    EXPECT_EQ(reply->text, c.text) << c.bytes;
    EXPECT_EQ(reply->Summary(), c.summary) << c.bytes;
  }
}

// MAIL FROM declares the size when the server offers SIZE and 8-bit content
// when it offers 8BITMIME; a message over the declared size never starts.
TEST(SmtpClient, MailParametersFollowTheServersOffers) {
  // "ä" is two bytes in UTF-8, one of them above 127, which makes the message 8-bit and one byte
  // longer.
  const std::string seven = "A: b\r\n\r\nbody\r\n";         // 14 bytes
  const std::string eight = "A: \xC3\xA4\r\n\r\nbody\r\n";  // 15
  struct Case {
    std::string ehlo, message, mail;
  } cases[] = {
      {"250-mx\r\n250-SIZE 1000\r\n250 8BITMIME\r\n", eight, " SIZE=15 BODY=8BITMIME"},
      {"250-mx\r\n250-SIZE 1000\r\n250 8BITMIME\r\n", seven, " SIZE=14"},
      {"250-mx\r\n250-size\r\n250 PIPELINING\r\n", eight, " SIZE=15"},
      {"250-mx\r\n250 8bitmime\r\n", eight, " BODY=8BITMIME"},
      {"250 mx\r\n", eight, ""},
      {"250-mx\r\n250 SIZE 14\r\n", seven, " SIZE=14"},
  };
  for (const Case& c : cases) {
    std::string written;
    auto sent = Session({kGreet, Say(c.ehlo), kOk, kOk, kOk, kGo, kOk}, &written, {c.message});
    ASSERT_TRUE(sent.has_value()) << c.ehlo << sent.error().text;
    EXPECT_NE(written.find("\r\nMAIL FROM:<from@a.example>" + c.mail + "\r\n"), std::string::npos)
        << c.ehlo << written;
  }
  std::string written;
  // The three steps are the greeting, the EHLO reply and the reply to RSET.
  auto sent = Session({kGreet, Say("250-mx\r\n250 SIZE 13\r\n"), kOk}, &written, {seven});
  ASSERT_FALSE(sent.has_value());
  // A message over the limit fails before MAIL is sent. The failure carries a 552 5.3.4 reply
  // built from its own text and counts as permanent.
  EXPECT_EQ(sent.error().kind, SmtpFailureKind::kTooLarge);
  EXPECT_TRUE(IsPermanent(sent.error()));
  EXPECT_EQ(sent.error().text, "message of 14 bytes is larger than the server takes (13 bytes)");
  ASSERT_TRUE(sent.error().reply.has_value());
  EXPECT_EQ(sent.error().reply->Summary(),
            "552 5.3.4 message of 14 bytes is larger than the server takes (13 bytes)");
  // The client goes straight from RSET to QUIT, and MAIL is never sent.
  EXPECT_EQ(written, "EHLO relay.test\r\nRSET\r\nQUIT\r\n");
}

// A configured name is trimmed and used when it reads as a domain name or an address literal;
// otherwise the host name is used, but only when it contains an inner dot and no space ("box" and
// "box." give nothing). An empty result means the address literal is used instead. IPv6 addresses
// get the "IPv6:" tag, and an IPv4-mapped address is written as IPv4.
TEST(HeloName, ConfiguredElseDomainNameElseAddressLiteral) {
  struct Case {
    std::string configured, host, want;
  } cases[] = {
      {"relay.example.org", "box", "relay.example.org"},
      {" relay.example.org ", "box", "relay.example.org"},
      {"[192.0.2.1]", "box.example.org", "[192.0.2.1]"},
      {"", "box.example.org", "box.example.org"},
      {"bad name", "box.example.org", "box.example.org"},
      {"", "box", ""},
      {"", "box.", ""},
      {"", "bad host.example", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseHeloName(c.configured, c.host), c.want) << c.configured << "|" << c.host;
  }
  for (const auto& [address, literal] :
       std::vector<std::pair<std::string, std::string>>{{"192.0.2.7", "[192.0.2.7]"},
                                                        {"2001:db8::1", "[IPv6:2001:db8::1]"},
                                                        {"::ffff:192.0.2.7", "[192.0.2.7]"}}) {
    auto endpoints = sys::Resolve(address, 25, sys::SocketKind::kStream);
    ASSERT_TRUE(endpoints.has_value()) << address;
    EXPECT_EQ(AddressLiteral(endpoints->front()), literal);
  }
}

TEST(HeloName, EmptyNameGivesTheConnectionsAddressLiteral) {
  SmtpPeer peer;
  auto stream = ConnectTo(peer);
  SmtpOptions options = Quick();
  options.helo_name.clear();
  ASSERT_TRUE(SendMail(*stream, kEnvelope, {"A: b\r\n\r\n"}, options).has_value());
  stream.reset();
  EXPECT_TRUE(peer.transcript().starts_with("EHLO [127.0.0.1]\r\n")) << peer.transcript();

  ScriptedStream scripted({kGreet, kOk, kOk, kOk, kOk, kGo, kOk});
  scripted.local_endpoint = sys::Resolve("2001:db8::5", 25, sys::SocketKind::kStream)->front();
  ASSERT_TRUE(SendMail(scripted, kEnvelope, {"A: b\r\n\r\n"}, options).has_value());
  EXPECT_TRUE(scripted.written().starts_with("EHLO [IPv6:2001:db8::5]\r\n"));
}

TEST(DotStuff, DoublesLeadingDotsOnly) {
  // The lone "." line becomes "..", so it cannot end the data; the dot in "b.c" is not at a line
  // start and stays.
  EXPECT_EQ(DotStuff(".a\r\nb.c\r\n.\r\n"), "..a\r\nb.c\r\n..\r\n");
}

// A scripted stream that leaves what was written to it behind when the
// dialogue that owns it is gone.
class RecordedStream : public sys::testing::ScriptedStream {
 public:
  RecordedStream(const std::string& script, std::string& written)
      : ScriptedStream(script, SIZE_MAX), record_(written) {}
  ~RecordedStream() override { record_ = written(); }

 private:
  std::string& record_;
};

// STARTTLS at the seam: the plain stream and the protected one are
// scripted, the starter hands over the second.
struct StartTlsScript {
  sys::testing::ScriptedStream plain;
  // Replies given over the stream that the starter hands back, in the order they are used.
  std::string after_tls;  // what the server says over the protected stream
  std::string secured_written{};
  // How often start_tls was called.
  int starts{0};

  SmtpOptions Options(TlsMode mode) {
    SmtpOptions options = Quick();
    options.tls = mode;
    options.server_name = "mx.b.example";
    // Captures `this`, so the script must outlive SendMail. The hook checks that TLS starts on the
    // plain stream and for the configured server name, then returns a session whose stream plays
    // after_tls and records into secured_written.
    options.start_tls = [this](
                            sys::Stream& connection,
                            const TlsRequest& request) -> std::expected<TlsSession, std::string> {
      ++starts;
      EXPECT_EQ(&connection, &plain);
      EXPECT_EQ(request.server_name, "mx.b.example");
      return TlsSession{std::make_unique<RecordedStream>(after_tls, secured_written), "TLSv1.3",
                        "TLS_AES_128_GCM_SHA256"};
    };
    return options;
  }
};

// The message is 31 bytes, over the SIZE 10 offered before TLS. After TLS, EHLO offers no SIZE, so
// MAIL carries no SIZE and the message is taken. There is no BODY either, as the message is 7-bit.
TEST(SmtpClient, StartTlsSaysTheHelloAgainAndItsOffersHold) {
  // Before TLS the server declares a SIZE the message is over; after it,
  // none: the second hello's offers are the ones that count.
  StartTlsScript script{
      sys::testing::ScriptedStream("220 hi\r\n250-peer\r\n250-SIZE 10\r\n250 STARTTLS\r\n"
                                   "220 go ahead\r\n",
                                   SIZE_MAX),
      "250-peer\r\n250 8BITMIME\r\n250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n250 queued\r\n"
      "221 bye\r\n"};
  SmtpHop hop;
  auto sent = SendMail(script.plain, kEnvelope, {"Subject: longer than ten\r\n\r\nx\r\n"},
                       script.Options(TlsMode::kMay), &hop);
  ASSERT_TRUE(sent.has_value()) << sent.error().text;
  EXPECT_EQ(hop.protocol, "TLSv1.3");
  // On the plain connection only EHLO and STARTTLS are sent; everything after them goes through
  // the protected stream, beginning with a second EHLO.
  EXPECT_EQ(script.plain.written(), "EHLO relay.test\r\nSTARTTLS\r\n");
  EXPECT_EQ(script.secured_written,
            "EHLO relay.test\r\nRSET\r\nMAIL FROM:<from@a.example>\r\nRCPT TO:<to@b.example>\r\n"
            "DATA\r\nSubject: longer than ten\r\n\r\nx\r\n.\r\nQUIT\r\n");
}

TEST(SmtpClient, StartTlsRefusedOrNotOffered) {
  struct Case {
    const char* name;
    const char* offers;  // the EHLO reply
    const char* reply;   // to STARTTLS, when it is sent
    TlsMode mode;
    bool delivered;
    const char* failure;
  };
  const Case cases[] = {
      // "may" goes on in plain text on the same connection.
      {"may, not offered", "250 peer\r\n", "", TlsMode::kMay, true, ""},
      {"may, refused", "250-peer\r\n250 STARTTLS\r\n", "454 4.7.0 not now\r\n", TlsMode::kMay, true,
       ""},
      {"encrypt, not offered", "250 peer\r\n", "", TlsMode::kEncrypt, false,
       "STARTTLS not offered, and smtptls is encrypt"},
      // A 5xx too: another exchanger, or this one later, may offer it.
      {"verify, refused", "250-peer\r\n250 STARTTLS\r\n", "502 5.5.1 no\r\n", TlsMode::kVerify,
       false, "STARTTLS refused: 502 5.5.1 no"},
      // Bytes after the 220 came in plain text: anyone on the way may
      // have put them there (RFC 3207 6).
      {"may, more after the 220", "250-peer\r\n250 STARTTLS\r\n", "220 go\r\n250 injected\r\n",
       TlsMode::kMay, false, "STARTTLS: the server sent more after its 220"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartTlsScript script{
        sys::testing::ScriptedStream(std::string("220 hi\r\n") + c.offers + c.reply +
                                         "250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n250 queued\r\n",
                                     SIZE_MAX),
        ""};
    auto sent = SendMail(script.plain, kEnvelope, {"A: b\r\n\r\n"}, script.Options(c.mode));
    // Where TLS was refused, not offered, or followed by extra plain-text bytes, the starter is
    // never called.
    EXPECT_EQ(script.starts, 0);
    ASSERT_EQ(sent.has_value(), c.delivered);
    if (c.delivered) continue;
    EXPECT_EQ(sent.error().step, SmtpStep::kStartTls);
    EXPECT_EQ(sent.error().text, c.failure);
    // A STARTTLS failure is never permanent, and another exchanger may help.
    EXPECT_TRUE(NextExchangerMayHelp(sent.error()));
    EXPECT_FALSE(IsPermanent(sent.error()));
  }
}

}  // namespace
}  // namespace relay
