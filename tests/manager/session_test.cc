#include "manager/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "manager/cram_md5.h"
#include "manager/md5.h"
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
constexpr LinkLimits kShort{2000ms, 200ms};

constexpr char kChallenge[] = "<4711.1702400000@manager.test>";

CramScript ClientPort() {
  CramScript script;
  script.challenge = kChallenge;
  script.passwords = {{"bob@x.org", "right"}, {"manager@x.org", "boss"}};
  return script;
}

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
  while (auto line = peer.ReadLine()) {
    lines->push_back(*line);
    if (*line == "quit") {
      peer.Send("+OK bye\r\n");
      return;
    }
  }
}

void Aim(ManagerSession& session, const ScriptedPeer& peer) {
  session.SetHost("127.0.0.1");
  session.SetPort(peer.port());
}

// ---- Opening and CRAM-MD5 --------------------------------------------------

TEST(OpenManagerSessionTest, LogonOnTheClientPort) {
  std::string transcript;
  std::vector<std::string> after;
  int bare = -1;
  {
    ScriptedPeer peer([&](PeerConnection& conn) {
      if (PlayCramLogon(conn, ClientPort())) RecordUntilClose(conn, &after);
      bare = conn.bare_line_ends();
    });
    ManagerSession session(TcpConnector(), kNormal);
    Aim(session, peer);
    transcript = session.OpenManagerSession("auth cram-md5: Bob@X.org ", "right");
    EXPECT_TRUE(session.Connected());
    session.CloseManagerSession();
    EXPECT_FALSE(session.Connected());
  }
  EXPECT_EQ(transcript, "+OK manager server ready\r\n+ " + text::Base64Encode(kChallenge) +
                            "\r\n+OK logged on\r\n");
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
    transcript = session.OpenManagerSession("", "");
    session.CloseManagerSession();
    session.CloseManagerSession();  // closing twice does nothing
  }
  EXPECT_EQ(transcript, "OK");
  EXPECT_EQ(lines, std::vector<std::string>{"quit"});
}

TEST(OpenManagerSessionTest, ChallengeEndingInCrLfIsHashedWithoutIt) {
  CramScript script = ClientPort();
  script.challenge = std::string(kChallenge) + "\r\n";
  std::string transcript;
  {
    ScriptedPeer peer([&](PeerConnection& conn) {
      std::vector<std::string> rest;
      if (PlayCramLogon(conn, script)) RecordUntilClose(conn, &rest);
    });
    ManagerSession session(TcpConnector(), kNormal);
    Aim(session, peer);
    transcript = session.OpenManagerSession("auth cram-md5:bob@x.org", "right");
    session.CloseManagerSession();
  }
  EXPECT_EQ(transcript, "+OK manager server ready\r\n+ " + text::Base64Encode(script.challenge) +
                            "\r\n+OK logged on\r\n");
}

TEST(OpenManagerSessionTest, RefusedLogonAppendsDiagnosticsWithPasswordMasked) {
  const std::string password = "wrong-secret";
  std::string transcript;
  {
    ScriptedPeer peer([&](PeerConnection& conn) {
      PlayCramLogon(conn, ClientPort());
      conn.WaitForClose();
    });
    ManagerSession session(TcpConnector(), kNormal);
    Aim(session, peer);
    transcript = session.OpenManagerSession("auth cram-md5:Bob@X.org", password);
  }
  const std::string answer = CramMd5Reply("Bob@X.org", password, kChallenge);
  EXPECT_EQ(transcript, "+OK manager server ready\r\n+ " + text::Base64Encode(kChallenge) +
                            "\r\n-ERR authentication failed\r\n"
                            "Challenge = \"" +
                            kChallenge +
                            "\"\r\n"
                            "Authdata = \"" +
                            answer +
                            "\"\r\n"
                            "Username=Bob@X.org\r\n"
                            "Password=********\r\n"
                            "authdata calc = bob@x.org " +
                            HmacMd5Hex(password, kChallenge) + "\r\n");
  EXPECT_EQ(transcript.find(password), std::string::npos);
}

TEST(OpenManagerSessionTest, LinesThatAreNoChallenge) {
  const struct {
    std::string line;
    bool challenge;
  } cases[] = {
      {"-ERR mechanism not supported", false},
      {"-err lower case", false},
      {"250 not a challenge code", false},
      {"400 outside 3xx", false},
      {"", false},
      {"334 " + text::Base64Encode(kChallenge), true},
      {"399 " + text::Base64Encode(kChallenge), true},
  };
  for (const auto& c : cases) {
    std::string transcript;
    {
      ScriptedPeer peer([&](PeerConnection& conn) {
        conn.Send("220 ready\r\n");
        conn.ReadLine();
        conn.Send(c.line + "\r\n");
        if (conn.ReadLine()) conn.Send("235 ok\r\n");
        conn.WaitForClose();
      });
      ManagerSession session(TcpConnector(), kNormal);
      Aim(session, peer);
      transcript = session.OpenManagerSession("auth cram-md5:bob@x.org", "right");
    }
    const std::string received = "220 ready\r\n" + c.line + "\r\n";
    if (c.challenge) {
      EXPECT_EQ(transcript, received + "235 ok\r\n") << "line \"" << c.line << "\"";
    } else {
      EXPECT_EQ(transcript, "ERROR: NO CRAM TOKEN\r\n" + received) << "line \"" << c.line << "\"";
    }
  }
}

TEST(OpenManagerSessionTest, UndecodableChallengeIsReportedAsAFailedOpening) {
  std::string transcript;
  {
    ScriptedPeer peer([&](PeerConnection& conn) {
      conn.Send("+OK ready\r\n");
      conn.ReadLine();
      conn.Send("+ not*base64\r\n");
      conn.WaitForClose();
    });
    ManagerSession session(TcpConnector(), kNormal);
    Aim(session, peer);
    transcript = session.OpenManagerSession("auth cram-md5:bob@x.org", "right");
  }
  EXPECT_TRUE(transcript.starts_with("Error: problem decoding Challenge stream ")) << transcript;
  EXPECT_TRUE(transcript.ends_with("\r\n"));
  EXPECT_EQ(transcript.find("+OK ready"), std::string::npos) << "earlier lines are dropped";
  EXPECT_TRUE(OpeningFailed(transcript));
}

// ---- Faults: server down, gone, stalled, overlong lines --------------------

TEST(OpenManagerSessionTest, ServerDown) {
  ManagerSession session(TcpConnector(), kNormal);
  session.SetHost("127.0.0.1");
  session.SetPort(testing::UnusedPort());
  const std::string transcript = session.OpenManagerSession("auth cram-md5:bob@x.org", "right");
  EXPECT_TRUE(transcript.starts_with("ERROR: ")) << transcript;
  EXPECT_GT(transcript.size(), 7u);
  EXPECT_FALSE(session.Connected());
  EXPECT_EQ(session.FetchAccountFile("aci", "bob@x.org", "", "right"),
            std::string(1, kFetchNoConnection));
  EXPECT_EQ(session.FetchFailureText(std::string(1, kFetchNoConnection)),
            "Server Connection failure");
  EXPECT_EQ(session.MailboxCount("bob@x.org", "bob@x.org", "right"),
            "-ERR Server Connection failure");
}

TEST(OpenManagerSessionTest, GreetingThenCloseIsAFailedOpening) {
  ScriptedPeer peer([](PeerConnection& conn) { conn.Send("+OK ready\r\n"); });
  ManagerSession session(TcpConnector(), kNormal);
  Aim(session, peer);
  const std::string transcript = session.OpenManagerSession("auth cram-md5:bob@x.org", "right");
  // Whether the close is seen right after the greeting (empty transcript) or
  // while reading the challenge ("ERROR: ...") depends on timing; both fail.
  EXPECT_TRUE(transcript.empty() || transcript.starts_with("ERROR: ")) << transcript;
  EXPECT_TRUE(OpeningFailed(transcript));
  EXPECT_FALSE(session.Connected());
}

TEST(OpenManagerSessionTest, StalledChallengeReadsAsEmptyLine) {
  const auto start = std::chrono::steady_clock::now();
  std::string transcript;
  {
    ScriptedPeer peer([](PeerConnection& conn) {
      conn.Send("+OK ready\r\n");
      conn.WaitForClose();
    });
    ManagerSession session(TcpConnector(), kShort);
    Aim(session, peer);
    transcript = session.OpenManagerSession("auth cram-md5:bob@x.org", "right");
  }
  EXPECT_EQ(transcript, "ERROR: NO CRAM TOKEN\r\n+OK ready\r\n\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(OpenManagerSessionTest, LineLengthLimit) {
  const struct {
    std::string name, greeting;
    std::string want;
  } cases[] = {
      {"longest line", std::string(kMaxLineLength, 'a') + "\r\n", "OK"},
      {"longest line, bare LF", std::string(kMaxLineLength, 'a') + "\n", "OK"},
      {"one over", std::string(kMaxLineLength + 1, 'a') + "\r\n",
       "ERROR: Max line length exceeded."},
      {"no line end at all", std::string(3 * kMaxLineLength, 'a'),
       "ERROR: Max line length exceeded."},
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
      transcript = session.OpenManagerSession("", "");
      session.CloseManagerSession();
    }
    EXPECT_EQ(transcript, c.want) << c.name;
  }
}

// ---- S4: line breaks never reach a command line ----------------------------

TEST(ManagerSessionTest, ValuesWithLineBreaksAreRefusedBeforeConnecting) {
  sys::testing::ScriptedConnector connector;  // refuses, and counts
  ManagerSession session(connector, kNormal);
  session.SetHost("127.0.0.1");
  session.SetPort(1);
  EXPECT_TRUE(
      session.OpenManagerSession("auth cram-md5:bob\r\nDELA x", "pw").starts_with("ERROR: "));
  EXPECT_EQ(session.FetchAccountFile("aci", std::string("bob\0x", 5), "", ""),
            std::string(1, kFetchRequestRefused));
  EXPECT_FALSE(session.LastManagerError().empty());
  EXPECT_EQ(session.FetchAccountFile("kvk\nquit", "bob", "", ""),
            std::string(1, kFetchRequestRefused));
  EXPECT_TRUE(session.MailboxCount("bob\n", "manager", "pw").starts_with("-ERR "));
  EXPECT_EQ(connector.connects, 0);
  EXPECT_THROW(session.SendLine("STAT\rx"), LinkError);
}

// ---- Account file fetch -----------------------------------------------------

struct FetchCase {
  std::string name;
  std::string reply;  // sent after the request line
  std::string want;   // bytes, or one status byte
  std::string want_error;
};

TEST(FetchAccountFileTest, Replies) {
  const FetchCase cases[] = {
      {"twelve bytes holding line ends", "250 sending [12]\r\nab\r\n.\r\ncd\nef",
       "ab\r\n.\r\ncd\nef", ""},
      {"no closing bracket", "250 [5\r\nhello", "hello", ""},
      {"zero", "250 [0]\r\n", "", ""},
      {"negative", "250 [-3]\r\n", "", ""},
      {"5xx refusal", "550 no such account\r\n", "\x03", "550 no such account"},
      {"-ERR anywhere", "250 -ERR odd\r\n", "\x03", "250 -ERR odd"},
      {"no count", "250 here it comes\r\n", "\x03", "250 here it comes"},
      {"count with blank", "250 [ 12]\r\n", "\x03", "250 [ 12]"},
      {"count over the limit", "250 [16777217]\r\n", "\x03", "250 [16777217]"},
      {"connection closed inside the bytes", "250 [10]\r\nabc", "\x03",
       "ERROR: Connection closed by the server."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    std::string result, error;
    {
      ScriptedPeer peer([&](PeerConnection& conn) {
        if (!PlayCramLogon(conn, ReceivePort())) return;
        auto request = conn.ReadLine();
        lines.push_back(request.value_or("<none>"));
        conn.Send(c.reply);
        if (c.name.starts_with("connection closed")) return;
        RecordUntilClose(conn, &lines);
      });
      ManagerSession session(TcpConnector(), kNormal);
      Aim(session, peer);
      result = session.FetchAccountFile("ACI", "bob@x.org", "", "right");
      error = session.LastManagerError();
      EXPECT_FALSE(session.Connected()) << c.name;
    }
    EXPECT_EQ(result, c.want) << c.name;
    EXPECT_EQ(error, c.want_error) << c.name;
    ASSERT_FALSE(lines.empty()) << c.name;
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
      conn.Send("250 [4]\r\nKVK!");
      RecordUntilClose(conn, &lines);
    });
    ManagerSession session(TcpConnector(), kNormal);
    Aim(session, peer);
    result = session.FetchAccountFile("kvk", "bob@x.org", "", "");
  }
  EXPECT_EQ(result, "KVK!");
  EXPECT_EQ(lines, (std::vector<std::string>{"ACI bob@x.org kvk", "quit"}));
}

TEST(FetchAccountFileTest, RefusedLogonGivesStatusOne) {
  ScriptedPeer peer([](PeerConnection& conn) {
    PlayCramLogon(conn, ReceivePort());
    conn.WaitForClose();
  });
  ManagerSession session(TcpConnector(), kNormal);
  Aim(session, peer);
  // Logon user falls back to the account.
  const std::string result = session.FetchAccountFile("aci", "bob@x.org", "", "wrong");
  EXPECT_EQ(result, std::string(1, kFetchAuthRefused));
  EXPECT_EQ(session.FetchFailureText(result), "Server authentication failed");
}

TEST(FetchAccountFileTest, StalledServerGivesStatusThree) {
  const struct {
    std::string name, reply, want_error;
  } cases[] = {
      {"bytes stall", "250 [100]\r\n0123456789", "ERROR: Read timed out."},
      {"reply line stalls", "", ""},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    std::string result, error;
    {
      ScriptedPeer peer([&](PeerConnection& conn) {
        conn.Send("220 ready\r\n");
        conn.ReadLine();
        conn.Send(c.reply);
        conn.WaitForClose();
      });
      ManagerSession session(TcpConnector(), kShort);
      Aim(session, peer);
      result = session.FetchAccountFile("aci", "bob@x.org", "", "");
      error = session.LastManagerError();
    }
    EXPECT_EQ(result, std::string(1, kFetchRequestRefused)) << c.name;
    EXPECT_EQ(error, c.want_error) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.name;
  }
}

// ---- Waiting-message count -------------------------------------------------

TEST(MailboxCountTest, StatCarriesTheMailboxOnlyForTheManager) {
  const struct {
    std::string user, password, want_command;
  } cases[] = {
      {"manager@x.org", "boss", "STAT bob@x.org"},
      {"MANAGER@x.org", "boss", "STAT bob@x.org"},
      {"bob@x.org", "right", "STAT"},
      {"", "right", "STAT"},  // logon as the mailbox itself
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
      reply = session.MailboxCount("bob@x.org", c.user, c.password);
    }
    EXPECT_EQ(reply, "+OK 3 1200") << c.user;
    EXPECT_EQ(lines, (std::vector<std::string>{c.want_command, "quit"})) << c.user;
  }
}

TEST(MailboxCountTest, Failures) {
  {
    ScriptedPeer peer([](PeerConnection& conn) {
      PlayCramLogon(conn, ClientPort());
      conn.WaitForClose();
    });
    ManagerSession session(TcpConnector(), kNormal);
    Aim(session, peer);
    EXPECT_EQ(session.MailboxCount("bob@x.org", "bob@x.org", "wrong"),
              "-ERR Server authentication failed");
  }
  {
    ScriptedPeer peer([](PeerConnection& conn) {
      if (PlayCramLogon(conn, ClientPort())) conn.WaitForClose();
    });
    ManagerSession session(TcpConnector(), kShort);
    Aim(session, peer);
    EXPECT_EQ(session.MailboxCount("bob@x.org", "bob@x.org", "right"), "");
  }
  {
    ScriptedPeer peer([](PeerConnection& conn) { PlayCramLogon(conn, ClientPort()); });
    ManagerSession session(TcpConnector(), kNormal);
    Aim(session, peer);
    const std::string reply = session.MailboxCount("bob@x.org", "bob@x.org", "right");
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
      conn.Send("+OK list\r\na\tb\r\n..\r\n\r\nlast\n.\r\n");
      conn.ReadLine();
      conn.Send("+OK more\r\nx\r\n");  // and then nothing
      conn.WaitForClose();
    });
    ManagerSession session(TcpConnector(), kShort);
    Aim(session, peer);
    ASSERT_EQ(session.OpenManagerSession("", ""), "OK");
    session.SendLine("usrl");
    EXPECT_EQ(session.ReadLine().value_or("<failed>"), "+OK list");
    got = session.ReadDataLines().value_or(std::vector<std::string>{"<failed>"});
    session.SendLine("usrl");
    EXPECT_EQ(session.ReadLine().value_or("<failed>"), "+OK more");
    auto more = session.ReadDataLines();
    failure = more ? "<no failure>" : more.error();
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a\tb", "..", "", "last"}));
  EXPECT_EQ(failure, "Read timed out.");
}

}  // namespace
}  // namespace manager
