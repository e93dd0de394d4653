// The program's manager link (manager::ManagerSession) against the manager
// simulator, including its fault modes. Read limits are shortened so that a
// stalled server costs a fraction of a second.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "manager/session.h"
#include "sim_process.h"

namespace {

using manager::LinkLimits;
using manager::ManagerSession;
using manager::OpeningFailed;
using namespace std::chrono_literals;

constexpr char kUser[] = "alice@example.org";
constexpr char kPassPhrase[] = "alice-pass";
const std::string kManager = "manager";
const std::string kManagerPass(simtest::kManagerPassword);

constexpr LinkLimits kShort{2000ms, 300ms};

std::string Status(char status) { return std::string(1, status); }

class SimLinkTest : public ::testing::Test {
 protected:
  // Starts the simulator with `options`; the account exists with 12 bytes
  // holding line ends as its record.
  void Start(const std::vector<std::string>& options = {}) {
    sim_.data().AddAccount(kUser, kPassPhrase, 1, "Alice");
    sim_.data().WriteRecordBytes(kUser, "ab\r\n.\r\ncd\nef");
    sim_.data().SetMailCount(kUser, 3, 4096);
    ASSERT_TRUE(sim_.Start(options)) << sim_.error();
  }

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
  EXPECT_EQ(session.FetchAccountFile("aci", kUser, kManager, kManagerPass), "ab\r\n.\r\ncd\nef");
  EXPECT_EQ(session.FetchAccountFile("ACI", kUser, "", kPassPhrase), "ab\r\n.\r\ncd\nef")
      << "the owner, logged on as the account itself";

  const std::string refused =
      session.FetchAccountFile("aci", "nobody@example.org", kManager, kManagerPass);
  EXPECT_EQ(refused, Status(manager::kFetchRequestRefused));
  EXPECT_TRUE(session.LastManagerError().starts_with("55")) << session.LastManagerError();

  EXPECT_EQ(session.FetchAccountFile("aci", kUser, kManager, "wrong"),
            Status(manager::kFetchAuthRefused));
  EXPECT_EQ(session.FetchAccountFile("aci", kUser, "", ""), Status(manager::kFetchRequestRefused))
      << "no logon: refused by the server";

  Client(session);
  EXPECT_EQ(session.MailboxCount(kUser, kManager, kManagerPass), "+OK 3 4096");
  EXPECT_EQ(session.MailboxCount(kUser, kUser, kPassPhrase), "+OK 3 4096");
  EXPECT_EQ(session.MailboxCount(kUser, kUser, "wrong"), "-ERR Server authentication failed");
}

TEST_F(SimLinkTest, RefusedLogonTranscriptOnBothPorts) {
  Start();
  ManagerSession session;
  Client(session);
  std::string transcript = session.OpenManagerSession("auth cram-md5:Alice@Example.org", "nope");
  EXPECT_TRUE(OpeningFailed(transcript));
  EXPECT_NE(transcript.find("Username=Alice@Example.org\r\nPassword=********\r\n"),
            std::string::npos)
      << transcript;
  EXPECT_EQ(transcript.find("nope"), std::string::npos);
  session.CloseManagerSession();

  Receive(session);
  transcript = session.OpenManagerSession("auth cram-md5:" + std::string(kUser), kPassPhrase);
  EXPECT_FALSE(OpeningFailed(transcript)) << transcript;
  EXPECT_TRUE(transcript.starts_with("220 ")) << transcript;
  session.CloseManagerSession();
}

TEST_F(SimLinkTest, GreetingThenClose) {
  Start({"--close-after-greeting"});
  ManagerSession session;
  Client(session);
  EXPECT_TRUE(OpeningFailed(session.OpenManagerSession("auth cram-md5:manager", kManagerPass)));
  EXPECT_FALSE(session.Connected());
  Receive(session);
  const std::string result = session.FetchAccountFile("aci", kUser, kManager, kManagerPass);
  EXPECT_TRUE(result == Status(manager::kFetchNoConnection) ||
              result == Status(manager::kFetchRequestRefused))
      << static_cast<int>(result[0]);
}

TEST_F(SimLinkTest, StallsPastTheReadLimitNeverHang) {
  const struct {
    std::vector<std::string> options;
    std::string want_error;
  } cases[] = {
      // The status line comes too late: it reads as empty, not a count.
      {{"--stall-ms", "1500", "--fault-on", "aci"}, ""},
      // The count is announced, part of the bytes come, then nothing.
      {{"--truncate-aci", "5"}, "ERROR: Read timed out."},
  };
  for (const auto& c : cases) {
    simtest::SimProcess sim;
    sim.data().AddAccount(kUser, kPassPhrase, 1);
    ASSERT_TRUE(sim.Start(c.options)) << sim.error();
    ManagerSession session(manager::TcpConnector(), kShort);
    session.SetHost("127.0.0.1");
    session.SetPort(sim.receive_port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(session.FetchAccountFile("aci", kUser, kManager, kManagerPass),
              Status(manager::kFetchRequestRefused))
        << c.options[0];
    EXPECT_EQ(session.LastManagerError(), c.want_error) << c.options[0];
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << c.options[0];
  }
}

TEST_F(SimLinkTest, OverlongAndGarbledLines) {
  {
    simtest::SimProcess sim;
    ASSERT_TRUE(sim.Start({"--overlong-line", "--fault-on", "greeting"})) << sim.error();
    ManagerSession session;
    session.SetHost("127.0.0.1");
    session.SetPort(sim.client_port());
    EXPECT_EQ(session.OpenManagerSession("auth cram-md5:manager", kManagerPass),
              "ERROR: Max line length exceeded.");
  }
  {
    simtest::SimProcess sim;
    sim.data().AddAccount(kUser, kPassPhrase, 1);
    ASSERT_TRUE(sim.Start({"--overlong-line", "--fault-on", "aci"})) << sim.error();
    ManagerSession session;
    session.SetHost("127.0.0.1");
    session.SetPort(sim.receive_port());
    EXPECT_EQ(session.FetchAccountFile("aci", kUser, kManager, kManagerPass),
              Status(manager::kFetchRequestRefused));
    EXPECT_EQ(session.LastManagerError(), "ERROR: Max line length exceeded.");
  }
  {
    simtest::SimProcess sim;
    ASSERT_TRUE(sim.Start({"--garbage", "--fault-on", "auth"})) << sim.error();
    ManagerSession session;
    session.SetHost("127.0.0.1");
    session.SetPort(sim.client_port());
    const std::string transcript =
        session.OpenManagerSession("auth cram-md5:manager", kManagerPass);
    EXPECT_TRUE(OpeningFailed(transcript)) << transcript;
  }
}

}  // namespace
