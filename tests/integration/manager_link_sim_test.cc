// The program's manager link (manager::ManagerSession) against the manager
// simulator, including its fault modes. Read limits are shortened so that a
// stalled server costs a fraction of a second.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "manager/session.h"
#include "sim_process.h"

namespace {

using manager::FetchError;
using manager::LinkLimits;
using manager::Logon;
using manager::ManagerSession;
using namespace std::chrono_literals;

constexpr char kUser[] = "alice@example.org";
constexpr char kPassPhrase[] = "alice-pass";
const std::string kManager = "manager";
const std::string kManagerPass(simtest::kManagerPassword);

// Both limits sit below the 1500 ms that the stall test injects and also uses as its time bound,
// so a read limit has to end each stalled fetch before that bound.
constexpr LinkLimits kShort{2000ms, 300ms};

// The fetched bytes, or what the page would show of the failure after its
// code's name.
std::string Fetched(const std::expected<std::string, manager::FetchFailure>& fetched) {
  // A success returns the bytes unchanged, so a record and a failure can both be checked with one
  // string equality.
  if (fetched) return *fetched;
  // The array is indexed by the failure code's numeric value, so its order has to match the order
  // of the code enum. For example, a code whose value is 2 reads "request refused: " followed by
  // the server's text.
  static constexpr const char* kCodes[] = {"auth refused", "no connection", "request refused"};
  return std::string(kCodes[static_cast<int>(fetched.error().code)]) + ": " + fetched.error().text;
}

class SimLinkTest : public ::testing::Test {
 protected:
  // Starts the simulator with `options`; the account exists with 12 bytes
  // holding line ends as its record.
  void Start(const std::vector<std::string>& options = {}) {
    // The account data is seeded before the process starts, the same order every test here keeps.
    sim_.data().AddAccount(kUser, kPassPhrase, 1, "Alice");
    // The record mixes CRLF, a line holding only a dot, and a bare LF. A fetch that rewrote line
    // ends or took "." as the end of the data would not match byte for byte.
    sim_.data().WriteRecordBytes(kUser, "ab\r\n.\r\ncd\nef");
    // Three messages totalling 4096 bytes, which MailboxCount reports back as "+OK 3 4096".
    sim_.data().SetMailCount(kUser, 3, 4096);
    // ASSERT_TRUE in a void helper returns only from Start, not from the calling test. The test
    // then goes on with a simulator that failed to start, and its own checks fail after this one.
    ASSERT_TRUE(sim_.Start(options)) << sim_.error();
  }

  // Points the session at the receive port, which these tests use for account fetches. Client
  // points it at the client port.
  void Receive(ManagerSession& session) {
    session.SetHost("127.0.0.1");
    session.SetPort(sim_.receive_port());
  }
  void Client(ManagerSession& session) {
    session.SetHost("127.0.0.1");
    session.SetPort(sim_.client_port());
  }

  simtest::SimProcess sim_;
};

TEST_F(SimLinkTest, FetchAndCount) {
  Start();
  ManagerSession session;
  Receive(session);
  // The bracketed count of 12 is followed by 12 bytes holding line ends.
  EXPECT_EQ(Fetched(session.FetchAccountFile("aci", kUser, kManager, kManagerPass)),
            "ab\r\n.\r\ncd\nef");
  // The command name is given in upper case here, with an empty manager name and the account's own
  // pass phrase. It yields the same bytes as the lower-case fetch.
  EXPECT_EQ(Fetched(session.FetchAccountFile("ACI", kUser, "", kPassPhrase)), "ab\r\n.\r\ncd\nef")
      << "the owner, logged on as the account itself";

  const std::string refused =
      Fetched(session.FetchAccountFile("aci", "nobody@example.org", kManager, kManagerPass));
  // An unknown account is refused by the server. The reply text begins "55" and is kept after the
  // code's name.
  EXPECT_TRUE(refused.starts_with("request refused: 55")) << refused;

  // A wrong manager pass phrase maps to the auth code, which is distinct from a request refusal.
  EXPECT_EQ(Fetched(session.FetchAccountFile("aci", kUser, kManager, "wrong")),
            "auth refused: Server authentication failed");
  EXPECT_TRUE(
      Fetched(session.FetchAccountFile("aci", kUser, "", "")).starts_with("request refused: "))
      << "no logon: refused by the server";

  // The same session object is repointed to the client port, where counts are asked.
  Client(session);
  EXPECT_EQ(session.MailboxCount(kUser, kManager, kManagerPass, manager::CountScope::kNamedMailbox),
            "+OK 3 4096");
  EXPECT_EQ(session.MailboxCount(kUser, kUser, kPassPhrase, manager::CountScope::kOwnMailbox),
            "+OK 3 4096");
  // Unlike FetchAccountFile, a failed count is not mapped to a failure code. The server's "-ERR"
  // line comes back as plain text.
  EXPECT_EQ(session.MailboxCount(kUser, kUser, "wrong", manager::CountScope::kOwnMailbox),
            "-ERR Server authentication failed");
}

TEST_F(SimLinkTest, RefusedLogonTranscriptOnBothPorts) {
  Start();
  ManagerSession session;
  Client(session);
  // The logon name keeps its case in the transcript, and the pass phrase is masked with asterisks.
  // The plain "nope" must therefore appear nowhere in the transcript.
  auto opened = session.OpenManagerSession(Logon{"Alice@Example.org", "nope"});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, manager::OpeningFailureKind::kRefused);
  const std::string& transcript = opened.error().transcript;
  EXPECT_NE(transcript.find("Username=Alice@Example.org\r\nPassword=********\r\n"),
            std::string::npos)
      << transcript;
  EXPECT_EQ(transcript.find("nope"), std::string::npos);
  // The session is closed before it is repointed, so the next opening starts on the receive port.
  session.CloseManagerSession();

  Receive(session);
  // A good logon followed by a bad one on the same object shows that a closed session can be
  // opened again. The refusal has the same kind on both ports.
  opened = session.OpenManagerSession(Logon{kUser, kPassPhrase});
  EXPECT_TRUE(opened) << opened.error().transcript;
  session.CloseManagerSession();
  opened = session.OpenManagerSession(Logon{kUser, "nope"});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, manager::OpeningFailureKind::kRefused)
      << "the receive port refuses with a code";
}

TEST_F(SimLinkTest, GreetingThenClose) {
  // The simulator hangs up right after its greeting. Opening therefore reports kGone rather than a
  // refusal, and the session counts as not connected afterwards.
  Start({"--close-after-greeting"});
  ManagerSession session;
  Client(session);
  const auto opened = session.OpenManagerSession(Logon{"manager", kManagerPass});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, manager::OpeningFailureKind::kGone);
  EXPECT_FALSE(session.Connected());
  Receive(session);
  // The receive port also closes after its greeting, so the fetch there fails with the
  // no-connection code.
  EXPECT_EQ(Fetched(session.FetchAccountFile("aci", kUser, kManager, kManagerPass)),
            "no connection: Server Connection failure");
}

TEST_F(SimLinkTest, StallsPastTheReadLimitNeverHang) {
  // Each case gets its own simulator and session, because the fault options are fixed when the
  // process starts.
  const std::vector<std::string> cases[] = {
      // The status line comes too late.
      {"--stall-ms", "1500", "--fault-on", "aci"},
      // The count is announced, part of the bytes come, then nothing.
      {"--truncate-aci", "5"},
  };
  for (const auto& c : cases) {
    simtest::SimProcess sim;
    sim.data().AddAccount(kUser, kPassPhrase, 1);
    ASSERT_TRUE(sim.Start(c)) << sim.error();
    // This is the only session in the file built with kShort; every other one uses the default
    // constructor.
    ManagerSession session(manager::TcpConnector(), kShort);
    session.SetHost("127.0.0.1");
    session.SetPort(sim.receive_port());
    const auto start = std::chrono::steady_clock::now();
    // A late status line and a body cut off after its announced count both end in the same text: a
    // request refusal carrying the read-timeout message.
    EXPECT_EQ(Fetched(session.FetchAccountFile("aci", kUser, kManager, kManagerPass)),
              "request refused: ERROR: Read timed out.")
        << c[0];
    // The bound equals the injected 1500 ms stall. Staying under it shows that the read limit
    // ended the wait, not the end of the stall.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << c[0];
  }
}

TEST_F(SimLinkTest, OverlongAndGarbledLines) {
  {
    simtest::SimProcess sim;
    // "--fault-on greeting" puts the overlong line into the greeting. Opening fails, and the
    // transcript holds only the line-length error.
    ASSERT_TRUE(sim.Start({"--overlong-line", "--fault-on", "greeting"})) << sim.error();
    ManagerSession session;
    session.SetHost("127.0.0.1");
    session.SetPort(sim.client_port());
    const auto opened = session.OpenManagerSession(Logon{"manager", kManagerPass});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().transcript, "ERROR: Max line length exceeded.");
  }
  {
    simtest::SimProcess sim;
    sim.data().AddAccount(kUser, kPassPhrase, 1);
    // The same fault on the aci reply surfaces as a request refusal carrying that error.
    ASSERT_TRUE(sim.Start({"--overlong-line", "--fault-on", "aci"})) << sim.error();
    ManagerSession session;
    session.SetHost("127.0.0.1");
    session.SetPort(sim.receive_port());
    EXPECT_EQ(Fetched(session.FetchAccountFile("aci", kUser, kManager, kManagerPass)),
              "request refused: ERROR: Max line length exceeded.");
  }
  {
    simtest::SimProcess sim;
    // Garbled bytes at the auth step: only the failed opening is checked, not its kind or
    // transcript.
    ASSERT_TRUE(sim.Start({"--garbage", "--fault-on", "auth"})) << sim.error();
    ManagerSession session;
    session.SetHost("127.0.0.1");
    session.SetPort(sim.client_port());
    EXPECT_FALSE(session.OpenManagerSession(Logon{"manager", kManagerPass}));
  }
}

}  // namespace
