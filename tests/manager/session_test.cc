/*
 * Exercises ManagerSession against scripted servers. ScriptedPeer is a server on a local TCP port
 * that plays its side of the dialogue from a lambda. The in-process ScriptedConnector replays
 * fixed steps, and a Silence step in it acts as a read limit that has already passed. Each test
 * points the session at one of them, opens it with or without a CRAM-MD5 logon, then sends
 * commands. Results are reduced to one comparable string by Outcome or FetchOutcome. Lines the
 * peer receives are captured into vectors, which are checked only after the block that owns the
 * peer and the session has ended.
 */
#include "manager/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "manager/cram_md5.h"
#include "manager/md5.h"
#include "manager/scripted_connection.h"
#include "manager/scripted_peer.h"
#include "sys/scripted_stream.h"
#include "text/text.h"

namespace manager {
namespace {

using testing::CramScript;
using testing::PeerConnection;
using testing::PlayCramLogon;
using testing::ScriptedPeer;
using namespace std::chrono_literals;

// Generous limits for conversations that should go through, short ones for
// those that test a stall (so no test waits the real 10 s).
constexpr LinkLimits kNormal{2000ms, 2000ms};
// Only the second limit differs from kNormal. The stall tests that use kShort expect "Read timed
// out." in under 2 s, which a 2000 ms limit would not allow.
constexpr LinkLimits kShort{2000ms, 200ms};

// The challenge goes out base64-encoded after the port's challenge prefix. The tests also hash it
// directly to check what must never appear in a transcript.
constexpr char kChallenge[] = "<4711.1702400000@manager.test>";

// Client-port dialogue: the transcript in the refused-logon test shows a "+OK" greeting, a "+ "
// challenge prefix and a "-ERR" refusal.
CramScript ClientPort() {
  CramScript script;
  script.challenge = kChallenge;
  script.passwords = {{"bob@x.org", "right"}, {"manager@x.org", "boss"}};
  return script;
}

// Same challenge and accounts as ClientPort, but with numeric replies (220, 334, 235, 535). The
// account-file fetch tests log on through this one.
CramScript ReceivePort() {
  CramScript script = ClientPort();
  script.greeting = "220 manager receive ready";
  script.challenge_prefix = "334 ";
  script.accepted = "235 authenticated";
  script.refused = "535 authentication failed";
  return script;
}

// Records every line the client sends after the logon until it closes.
void RecordUntilClose(PeerConnection& peer, std::vector<std::string>* lines) {
  // Stops when the client closes (ReadLine yields nothing) or sends "quit". "quit" is recorded
  // too, so the expected vectors end with it.
  while (auto line = peer.ReadLine()) {
    lines->push_back(*line);
    if (*line == "quit") {
      peer.Send("+OK bye\r\n");
      return;
    }
  }
}

// What an opening gave, comparable in one line: "open", or the failure's
// kind and transcript.
std::string Outcome(const std::expected<void, OpeningFailure>& opened) {
  if (opened) return "open";
  // Indexed by the numeric value of the failure kind, so this order must follow OpeningFailure's
  // kind enumeration. An empty transcript yields e.g. "gone: ".
  static constexpr const char* kKinds[] = {"refused", "gone", "unreachable", "invalid reply"};
  return std::string(kKinds[static_cast<int>(opened.error().kind)]) + ": " +
         opened.error().transcript;
}

std::optional<Logon> As(std::string_view user, std::string_view password) {
  // Tests pass std::nullopt instead of this to open without any logon.
  return Logon{user, password};
}

// Answers the client's "quit" (whatever comes before it is ignored).
void SayGoodbye(PeerConnection& peer) {
  std::vector<std::string> ignored;
  RecordUntilClose(peer, &ignored);
}

void Aim(ManagerSession& session, const ScriptedPeer& peer) {
  session.SetHost("127.0.0.1");
  // The peer listens on loopback on a port it picked itself.
  session.SetPort(peer.port());
}

// ---- Opening and CRAM-MD5 --------------------------------------------------

TEST(OpenManagerSessionTest, LogonOnTheClientPort) {
  std::string transcript;
  std::vector<std::string> after;
  // Starts at -1 so that a peer that never reached its count fails the check against 0.
  int bare = -1;
  {
    ScriptedPeer peer([&](PeerConnection& conn) {
      // Lines are recorded only when the logon succeeded, so "after" holds just what followed it.
      if (PlayCramLogon(conn, ClientPort())) RecordUntilClose(conn, &after);
      bare = conn.bare_line_ends();
    });
    ManagerSession session(TcpConnector(), kNormal);
    Aim(session, peer);
    // Spaces and capitals in the user must not stop the logon; see the lower-case keys in
    // ClientPort.
    transcript = Outcome(session.OpenManagerSession(As(" Bob@X.org ", "right")));
    EXPECT_TRUE(session.Connected());
    // Closing sends "quit", which RecordUntilClose captures.
    session.CloseManagerSession();
    EXPECT_FALSE(session.Connected());
  }
  EXPECT_EQ(transcript, "open");
  EXPECT_EQ(after, std::vector<std::string>{"quit"});
  EXPECT_EQ(bare, 0) << "every line sent ends in CR LF";
}

TEST(OpenManagerSessionTest, EmptyRequestLineMakesNoLogon) {
  std::vector<std::string> lines;
  std::string transcript;
  {
    ScriptedPeer peer([&](PeerConnection& conn) {
      conn.Send("220 hello\r\n");
      RecordUntilClose(conn, &lines);
    });
    ManagerSession session(TcpConnector(), kNormal);
    Aim(session, peer);
    // The peer sends only a greeting. Receiving nothing but "quit" shows that no logon command was
    // sent.
    transcript = Outcome(session.OpenManagerSession(std::nullopt));
    session.CloseManagerSession();
    session.CloseManagerSession();  // closing twice does nothing
  }
  EXPECT_EQ(transcript, "open");
  EXPECT_EQ(lines, std::vector<std::string>{"quit"});
}

TEST(OpenManagerSessionTest, ChallengeEndingInCrLfIsHashedWithoutIt) {
  CramScript script = ClientPort();
  // The challenge now carries a trailing CR LF inside the encoded text. Opening succeeds only if
  // the session drops it before computing the HMAC.
  script.challenge = std::string(kChallenge) + "\r\n";
  std::string transcript;
  {
    ScriptedPeer peer([&](PeerConnection& conn) {
      std::vector<std::string> rest;
      if (PlayCramLogon(conn, script)) RecordUntilClose(conn, &rest);
    });
    ManagerSession session(TcpConnector(), kNormal);
    Aim(session, peer);
    transcript = Outcome(session.OpenManagerSession(As("bob@x.org", "right")));
    session.CloseManagerSession();
  }
  EXPECT_EQ(transcript, "open") << "the peer accepts only the hash without CR LF";
}

TEST(OpenManagerSessionTest, RefusedLogonAppendsDiagnosticsWithSecretsMasked) {
  const std::string password = "wrong-secret";
  std::string transcript;
  {
    ScriptedPeer peer([&](PeerConnection& conn) {
      PlayCramLogon(conn, ClientPort());
      // The "quit" is still expected and answered even though the opening fails.
      SayGoodbye(conn);  // a refused opening still says "quit"
    });
    ManagerSession session(TcpConnector(), kNormal);
    Aim(session, peer);
    transcript = Outcome(session.OpenManagerSession(As("Bob@X.org", password)));
  }
  // The full answer the client sent is computed here only to check that it is absent from the
  // transcript.
  const std::string answer = CramMd5Reply("Bob@X.org", password, kChallenge);
  // The lines received, greeting included, are followed by diagnostics. The challenge is shown in
  // clear and the user as typed; the sent answer and the password are replaced by eight stars. The
  // calculation line shows the lower-cased user and a masked digest.
  EXPECT_EQ(transcript, "refused: +OK manager server ready\r\n+ " + text::Base64Encode(kChallenge) +
                            "\r\n-ERR authentication failed\r\n"
                            "Challenge = \"" +
                            kChallenge +
                            "\"\r\n"
                            "Authdata = \"********\"\r\n"
                            "Username=Bob@X.org\r\n"
                            "Password=********\r\n"
                            "authdata calc = bob@x.org ********\r\n");
  // Neither the password nor its digest, plain or inside the answer sent.
  for (const std::string& secret : {password, answer, HmacMd5Hex(password, kChallenge)}) {
    EXPECT_EQ(transcript.find(secret), std::string::npos) << secret;
  }
}

// A "-ERR" line in any case is a refusal. Any 3xx code carrying the challenge opens, not only 334.
// Other codes and an empty line are invalid replies.
TEST(OpenManagerSessionTest, LinesThatAreNoChallenge) {
  const struct {
    std::string line;
    std::string want;  // the outcome's kind, "open" for a challenge
  } cases[] = {
      {"-ERR mechanism not supported", "refused"},
      {"-err lower case", "refused"},
      {"250 not a challenge code", "invalid reply"},
      {"400 outside 3xx", "invalid reply"},
      {"", "invalid reply"},
      {"334 " + text::Base64Encode(kChallenge), "open"},
      {"399 " + text::Base64Encode(kChallenge), "open"},
  };
  for (const auto& c : cases) {
    std::string transcript;
    {
      ScriptedPeer peer([&](PeerConnection& conn) {
        conn.Send("220 ready\r\n");
        // Consumes the client's request to start authentication.
        conn.ReadLine();
        conn.Send(c.line + "\r\n");
        // A refused opening says "quit" where the answer would be.
        if (conn.ReadLine().value_or("quit") == "quit") return conn.Send("+OK bye\r\n");
        conn.Send("235 ok\r\n");
        conn.WaitForClose();
      });
      ManagerSession session(TcpConnector(), kNormal);
      Aim(session, peer);
      transcript = Outcome(session.OpenManagerSession(As("bob@x.org", "right")));
    }
    // For the empty case this is "220 ready\r\n\r\n": the blank line also appears in the
    // transcript.
    const std::string received = "220 ready\r\n" + c.line + "\r\n";
    const std::string want =
        c.want == "open" ? c.want : c.want + ": ERROR: NO CRAM TOKEN\r\n" + received;
    EXPECT_EQ(transcript, want) << "line \"" << c.line << "\"";
  }
}

TEST(OpenManagerSessionTest, UndecodableChallengeIsReportedAsAFailedOpening) {
  std::string transcript;
  {
    ScriptedPeer peer([&](PeerConnection& conn) {
      conn.Send("+OK ready\r\n");
      conn.ReadLine();
      // '*' is outside the base64 alphabet, so decoding the challenge fails.
      conn.Send("+ not*base64\r\n");
      SayGoodbye(conn);  // a refused opening still says "quit"
    });
    ManagerSession session(TcpConnector(), kNormal);
    Aim(session, peer);
    transcript = Outcome(session.OpenManagerSession(As("bob@x.org", "right")));
  }
  // Unlike a missing token, a decode failure reports only the error line and drops the greeting.
  EXPECT_TRUE(transcript.starts_with("invalid reply: Error: problem decoding Challenge stream "))
      << transcript;
  EXPECT_TRUE(transcript.ends_with("\r\n"));
  EXPECT_EQ(transcript.find("+OK ready"), std::string::npos) << "earlier lines are dropped";
}

// ---- Verdicts: only a yes opens ---------------------------------------------

TEST(ClassifyReplyTest, Lines) {
  // A "-ERR" anywhere in any case wins, even over "+OK". Otherwise "+OK" anywhere, or a
  // three-digit 2xx code, is a yes, while 4xx and 5xx are a no. 3xx codes, a four-digit code and
  // plain text are neither.
  const struct {
    std::string line;
    ReplyKind want;
  } cases[] = {
      {"+OK done", ReplyKind::kOk},
      {"201 +OK", ReplyKind::kOk},
      {"235 authenticated", ReplyKind::kOk},
      {"250-more", ReplyKind::kOk},
      {"-ERR not +OK", ReplyKind::kRefused},
      {"-err lower case", ReplyKind::kRefused},
      {"xyz -ERR inside", ReplyKind::kRefused},
      {"535 authentication failed", ReplyKind::kRefused},
      {"450 busy", ReplyKind::kRefused},
      {"", ReplyKind::kOther},
      {"hello", ReplyKind::kOther},
      {"334 challenge", ReplyKind::kOther},
      {"2500 no code", ReplyKind::kOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyReply(c.line), c.want) << "\"" << c.line << "\"";
  }
}

// Scripted in process: a silence is a read limit passed, at once.
TEST(OpenManagerSessionTest, VerdictsThatAreNoYes) {
  using testing::Says;
  using testing::Silence;
  // The client-port challenge line, reused by several scripts below.
  const std::string challenge = "+ " + text::Base64Encode(kChallenge);
  // Any silence before the verdict gives the same read-timeout failure, even if a yes would
  // follow. A yes alone is not enough: without a further "+OK bye" step the opening reports gone
  // with an empty transcript.
  const struct {
    std::string name;
    std::vector<testing::Step> script;
    std::string want;
  } cases[] = {
      {"silent greeting", {Silence(), Says("+OK late")}, "gone: ERROR: Read timed out."},
      {"silent challenge",
       {Says("+OK hi"), Silence(), Says(challenge)},
       "gone: ERROR: Read timed out."},
      {"refusal after the read limit",
       {Says("+OK hi"), Says(challenge), Silence(), Says("-ERR no")},
       "gone: ERROR: Read timed out."},
      {"yes after the read limit",
       {Says("+OK hi"), Says(challenge), Silence(), Says("+OK in")},
       "gone: ERROR: Read timed out."},
      {"neither yes nor no",
       {Says("+OK hi"), Says(challenge), Says("* hello")},
       "invalid reply: ERROR: The answer to the logon is neither a yes nor a no.\r\n"
       "+OK hi\r\n" +
           challenge + "\r\n* hello\r\n"},
      {"refusal code of the receive port",
       {Says("220 hi"), Says("334 eA=="), Says("535 no")},
       "refused: 220 hi\r\n334 eA==\r\n535 no\r\n"},
      {"yes, then gone", {Says("+OK hi"), Says(challenge), Says("+OK in")}, "gone: "},
      {"yes", {Says("+OK hi"), Says(challenge), Says("+OK in"), Says("+OK bye")}, "open"},
  };
  for (const auto& c : cases) {
    // A fresh connector per case, built from that case's single script.
    testing::ScriptedConnector connector({c.script});
    ManagerSession session(connector, kNormal);
    session.SetHost("127.0.0.1");
    session.SetPort(21110);
    EXPECT_EQ(Outcome(session.OpenManagerSession(As("bob@x.org", "right"))), c.want) << c.name;
    // Every failed opening must leave the session disconnected.
    if (c.want != "open") {
      EXPECT_FALSE(session.Connected()) << c.name;
    }
  }
}

// ---- Faults: server down, gone, stalled, overlong lines --------------------

TEST(OpenManagerSessionTest, ServerDown) {
  ManagerSession session(TcpConnector(), kNormal);
  session.SetHost("127.0.0.1");
  // Nothing listens there, so the connect attempt fails.
  session.SetPort(testing::UnusedPort());
  const std::string transcript = Outcome(session.OpenManagerSession(As("bob@x.org", "right")));
  EXPECT_TRUE(transcript.starts_with("unreachable: ERROR: ")) << transcript;
  // "unreachable: ERROR: " is 20 characters, so this checks that some error text follows it.
  EXPECT_GT(transcript.size(), 20u);
  EXPECT_FALSE(session.Connected());
  // After the failed opening, the fetch reports kNoConnection, and the count reports the same
  // failure as a "-ERR " line.
  const auto fetched = session.FetchAccountFile("aci", "bob@x.org", "", "right");
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().code, FetchError::kNoConnection);
  EXPECT_EQ(fetched.error().text, "Server Connection failure");
  EXPECT_EQ(session.MailboxCount("bob@x.org", "bob@x.org", "right", CountScope::kOwnMailbox),
            "-ERR Server Connection failure");
}

TEST(OpenManagerSessionTest, GreetingThenCloseIsAFailedOpening) {
  // The peer closes right after its greeting.
  ScriptedPeer peer([](PeerConnection& conn) { conn.Send("+OK ready\r\n"); });
  ManagerSession session(TcpConnector(), kNormal);
  Aim(session, peer);
  const std::string transcript = Outcome(session.OpenManagerSession(As("bob@x.org", "right")));
  // Whether the close is seen right after the greeting (empty transcript) or
  // while reading the challenge ("ERROR: ...") depends on timing; both fail.
  EXPECT_TRUE(transcript == "gone: " || transcript.starts_with("gone: ERROR: ")) << transcript;
  EXPECT_FALSE(session.Connected());
}

TEST(OpenManagerSessionTest, StalledChallengeIsAFailure) {
  const auto start = std::chrono::steady_clock::now();
  std::string transcript;
  {
    ScriptedPeer peer([](PeerConnection& conn) {
      conn.Send("+OK ready\r\n");
      // Keeps the connection open but silent, so only the read limit can end the wait.
      conn.WaitForClose();
    });
    ManagerSession session(TcpConnector(), kShort);
    Aim(session, peer);
    transcript = Outcome(session.OpenManagerSession(As("bob@x.org", "right")));
  }
  EXPECT_EQ(transcript, "gone: ERROR: Read timed out.");
  // Finishing in under 2 s shows the kShort read limit was used, not kNormal's.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(OpenManagerSessionTest, LineLengthLimit) {
  // A line of exactly kMaxLineLength characters is accepted with either line end. One character
  // more, or no line end at all, fails the opening as gone.
  const struct {
    std::string name, greeting;
    std::string want;
  } cases[] = {
      {"longest line", std::string(kMaxLineLength, 'a') + "\r\n", "open"},
      {"longest line, bare LF", std::string(kMaxLineLength, 'a') + "\n", "open"},
      {"one over", std::string(kMaxLineLength + 1, 'a') + "\r\n",
       "gone: ERROR: Max line length exceeded."},
      {"no line end at all", std::string(3 * kMaxLineLength, 'a'),
       "gone: ERROR: Max line length exceeded."},
  };
  for (const auto& c : cases) {
    std::string transcript;
    {
      ScriptedPeer peer([&](PeerConnection& conn) {
        conn.Send(c.greeting);
        std::vector<std::string> ignored;
        RecordUntilClose(conn, &ignored);
      });
      ManagerSession session(TcpConnector(), kNormal);
      Aim(session, peer);
      // Without a logon, the greeting is the only line the opening reads.
      transcript = Outcome(session.OpenManagerSession(std::nullopt));
      session.CloseManagerSession();
    }
    EXPECT_EQ(transcript, c.want) << c.name;
  }
}

// ---- S4: line breaks never reach a command line ----------------------------

TEST(ManagerSessionTest, ValuesWithLineBreaksAreRefusedBeforeConnecting) {
  // This connector refuses every connection and counts the attempts.
  sys::testing::ScriptedConnector connector;  // refuses, and counts
  ManagerSession session(connector, kNormal);
  session.SetHost("127.0.0.1");
  session.SetPort(1);
  // A CR LF in the user would start a second command line, so the opening is refused before
  // connecting.
  EXPECT_TRUE(Outcome(session.OpenManagerSession(As("bob\r\nDELA x", "pw")))
                  .starts_with("refused: ERROR: "));
  // Constructed with an explicit length so the embedded NUL stays in the string.
  const auto nul = session.FetchAccountFile("aci", std::string("bob\0x", 5), "", "");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().code, FetchError::kRequestRefused);
  EXPECT_FALSE(nul.error().text.empty());
  const auto line_end = session.FetchAccountFile("kvk\nquit", "bob", "", "");
  ASSERT_FALSE(line_end);
  EXPECT_EQ(line_end.error().code, FetchError::kRequestRefused);
  EXPECT_TRUE(session.MailboxCount("bob\n", "manager", "pw", CountScope::kNamedMailbox)
                  .starts_with("-ERR "));
  // Zero attempts shows that all three checks happen before any connection is made.
  EXPECT_EQ(connector.connects, 0);
  // SendLine also rejects a bare CR, and does so by throwing rather than returning a failure.
  EXPECT_THROW(session.SendLine("STAT\rx"), LinkError);
}

// ---- Account file fetch -----------------------------------------------------

struct FetchCase {
  std::string name;
  std::string reply;  // sent after the request line
  std::string want;   // the bytes, or "refused: " + the failure's text
};

// The fetched bytes, or "refused: " + the text of a refused request (other
// failures are named by their code).
std::string FetchOutcome(const std::expected<std::string, FetchFailure>& fetched) {
  // Failures other than kRequestRefused are named only by their numeric code.
  if (fetched) return *fetched;
  if (fetched.error().code != FetchError::kRequestRefused)
    return "code " + std::to_string(static_cast<int>(fetched.error().code));
  return "refused: " + fetched.error().text;
}

TEST(FetchAccountFileTest, Replies) {
  // The reply line carries the byte count in brackets, and exactly that many raw bytes follow. CR
  // LF and dot lines inside them are kept. A missing closing bracket is still read. Zero or a
  // negative count gives no bytes. A 5xx code, "-ERR", a missing or blank-prefixed count and
  // 16777217 are refusals, whose text is the reply line.
  const FetchCase cases[] = {
      {"twelve bytes holding line ends", "250 sending [12]\r\nab\r\n.\r\ncd\nef",
       "ab\r\n.\r\ncd\nef"},
      {"no closing bracket", "250 [5\r\nhello", "hello"},
      {"one byte", "250 [1]\r\n\x03", "\x03"},
      {"zero", "250 [0]\r\n", ""},
      {"negative", "250 [-3]\r\n", ""},
      {"5xx refusal", "550 no such account\r\n", "refused: 550 no such account"},
      {"-ERR anywhere", "250 -ERR odd\r\n", "refused: 250 -ERR odd"},
      {"no count", "250 here it comes\r\n", "refused: 250 here it comes"},
      {"count with blank", "250 [ 12]\r\n", "refused: 250 [ 12]"},
      {"count over the limit", "250 [16777217]\r\n", "refused: 250 [16777217]"},
      {"connection closed inside the bytes", "250 [10]\r\nabc",
       "refused: ERROR: Connection closed by the server."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    std::string result;
    {
      ScriptedPeer peer([&](PeerConnection& conn) {
        // With a password, the fetch logs on through the receive-port dialogue first.
        if (!PlayCramLogon(conn, ReceivePort())) return;
        auto request = conn.ReadLine();
        lines.push_back(request.value_or("<none>"));
        conn.Send(c.reply);
        // Returning here closes the connection after 3 of the 10 announced bytes.
        if (c.name.starts_with("connection closed")) return;
        RecordUntilClose(conn, &lines);
      });
      ManagerSession session(TcpConnector(), kNormal);
      Aim(session, peer);
      result = FetchOutcome(session.FetchAccountFile("ACI", "bob@x.org", "", "right"));
      // The session is closed after every fetch, whether it succeeded or failed.
      EXPECT_FALSE(session.Connected()) << c.name;
    }
    EXPECT_EQ(result, c.want) << c.name;
    ASSERT_FALSE(lines.empty()) << c.name;
    // The request line starts with "ACI" and the account; here the file name is not repeated after
    // it.
    EXPECT_EQ(lines[0], "ACI bob@x.org") << c.name;
  }
}

TEST(FetchAccountFileTest, WithoutPasswordSendsTheRequestAtOnce) {
  std::vector<std::string> lines;
  std::string result;
  {
    ScriptedPeer peer([&](PeerConnection& conn) {
      conn.Send("220 ready\r\n");
      lines.push_back(conn.ReadLine().value_or("<none>"));
      // Four bytes follow the count, with no line end after them.
      conn.Send("250 [4]\r\nKVK!");
      RecordUntilClose(conn, &lines);
    });
    ManagerSession session(TcpConnector(), kNormal);
    Aim(session, peer);
    result = FetchOutcome(session.FetchAccountFile("kvk", "bob@x.org", "", ""));
  }
  EXPECT_EQ(result, "KVK!");
  // With an empty password there is no logon. The request follows the greeting at once, and the
  // kind "kvk" is appended after the account.
  EXPECT_EQ(lines, (std::vector<std::string>{"ACI bob@x.org kvk", "quit"}));
}

TEST(FetchAccountFileTest, RefusedLogonGivesStatusOne) {
  ScriptedPeer peer([](PeerConnection& conn) {
    PlayCramLogon(conn, ReceivePort());
    SayGoodbye(conn);  // a refused opening still says "quit"
  });
  ManagerSession session(TcpConnector(), kNormal);
  Aim(session, peer);
  // Logon user falls back to the account.
  const auto result = session.FetchAccountFile("aci", "bob@x.org", "", "wrong");
  ASSERT_FALSE(result);
  // A refused logon is kAuthRefused with fixed text, not the server's reply.
  EXPECT_EQ(result.error().code, FetchError::kAuthRefused);
  EXPECT_EQ(result.error().text, "Server authentication failed");
}

TEST(FetchAccountFileTest, StalledServerIsARefusedRequest) {
  const struct {
    std::string name, reply;
  } cases[] = {
      {"bytes stall", "250 [100]\r\n0123456789"},
      {"reply line stalls", ""},
  };
  // The stall comes either after some of the announced bytes or before any reply line; both are
  // refused with the read-timeout text.
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    std::string result;
    {
      ScriptedPeer peer([&](PeerConnection& conn) {
        conn.Send("220 ready\r\n");
        conn.ReadLine();
        conn.Send(c.reply);
        conn.WaitForClose();
      });
      ManagerSession session(TcpConnector(), kShort);
      Aim(session, peer);
      result = FetchOutcome(session.FetchAccountFile("aci", "bob@x.org", "", ""));
    }
    EXPECT_EQ(result, "refused: ERROR: Read timed out.") << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.name;
  }
}

// ---- Waiting-message count -------------------------------------------------

// Whom the count is for is the caller's decision (IsManagerUser); the
// session names the mailbox only when told to.
TEST(MailboxCountTest, StatCarriesTheMailboxOnlyWhenNamed) {
  // kNamedMailbox appends the mailbox to STAT; kOwnMailbox sends a bare STAT whoever logs on.
  const struct {
    std::string user, password;
    CountScope scope;
    std::string want_command;
  } cases[] = {
      {"manager@x.org", "boss", CountScope::kNamedMailbox, "STAT bob@x.org"},
      {"manager@x.org", "boss", CountScope::kOwnMailbox, "STAT"},
      {"bob@x.org", "right", CountScope::kOwnMailbox, "STAT"},
      {"", "right", CountScope::kOwnMailbox, "STAT"},  // logon as the mailbox itself
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    std::string reply;
    {
      ScriptedPeer peer([&](PeerConnection& conn) {
        if (!PlayCramLogon(conn, ClientPort())) return;
        lines.push_back(conn.ReadLine().value_or("<none>"));
        conn.Send("+OK 3 1200\r\n");
        RecordUntilClose(conn, &lines);
      });
      ManagerSession session(TcpConnector(), kNormal);
      Aim(session, peer);
      // The reply is the server's status line without its CR LF.
      reply = session.MailboxCount("bob@x.org", c.user, c.password, c.scope);
    }
    EXPECT_EQ(reply, "+OK 3 1200") << c.user;
    EXPECT_EQ(lines, (std::vector<std::string>{c.want_command, "quit"})) << c.user;
  }
}

TEST(MailboxCountTest, Failures) {
  {
    ScriptedPeer peer([](PeerConnection& conn) {
      PlayCramLogon(conn, ClientPort());
      SayGoodbye(conn);  // a refused opening still says "quit"
    });
    ManagerSession session(TcpConnector(), kNormal);
    Aim(session, peer);
    // A refused logon becomes a fixed "-ERR" text.
    EXPECT_EQ(session.MailboxCount("bob@x.org", "bob@x.org", "wrong", CountScope::kOwnMailbox),
              "-ERR Server authentication failed");
  }
  {
    ScriptedPeer peer([](PeerConnection& conn) {
      // The logon succeeds, then the peer stays silent, so reading the STAT reply hits kShort's
      // read limit.
      if (PlayCramLogon(conn, ClientPort())) conn.WaitForClose();
    });
    ManagerSession session(TcpConnector(), kShort);
    Aim(session, peer);
    EXPECT_EQ(session.MailboxCount("bob@x.org", "bob@x.org", "right", CountScope::kOwnMailbox),
              "-ERR Server Read Error");
  }
  {
    // The peer returns right after the logon, closing the connection.
    ScriptedPeer peer([](PeerConnection& conn) { PlayCramLogon(conn, ClientPort()); });
    ManagerSession session(TcpConnector(), kNormal);
    Aim(session, peer);
    const std::string reply =
        session.MailboxCount("bob@x.org", "bob@x.org", "right", CountScope::kOwnMailbox);
    // The close after the logon is seen before sending, or while reading.
    EXPECT_TRUE(reply == "-ERR Server Connection failure" || reply == "-ERR Server Read Error")
        << reply;
  }
}

// ---- Data lines and broken connections -------------------------------------

TEST(ManagerSessionTest, ReadDataLinesUpToTheDot) {
  std::vector<std::string> got;
  std::string failure;
  {
    ScriptedPeer peer([](PeerConnection& conn) {
      conn.Send("+OK ready\r\n");
      conn.ReadLine();
      // The data ends at the "." line. ".." is returned unchanged, an empty line is kept, and a
      // bare LF also ends a line.
      conn.Send("+OK list\r\na\tb\r\n..\r\n\r\nlast\n.\r\n");
      conn.ReadLine();
      // With no closing "." line, the second ReadDataLines can only fail on the read limit.
      conn.Send("+OK more\r\nx\r\n");  // and then nothing
      conn.WaitForClose();
    });
    ManagerSession session(TcpConnector(), kShort);
    Aim(session, peer);
    ASSERT_TRUE(session.OpenManagerSession(std::nullopt));
    session.SendLine("usrl");
    EXPECT_EQ(session.ReadLine().value_or("<failed>"), "+OK list");
    got = session.ReadDataLines().value_or(std::vector<std::string>{"<failed>"});
    session.SendLine("usrl");
    EXPECT_EQ(session.ReadLine().value_or("<failed>"), "+OK more");
    auto more = session.ReadDataLines();
    // The failure is plain text, the read error's message.
    failure = more ? "<no failure>" : more.error();
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a\tb", "..", "", "last"}));
  EXPECT_EQ(failure, "Read timed out.");
}

}  // namespace
}  // namespace manager
