// The built program's relay ("/RelaySecure") against an SMTP server that
// refuses at each step, closes or stalls, and a name server that is silent,
// fails, truncates or sends a broken reply. Each request answers its status
// line (510 with the step that failed, never 200) within the configured
// limits, and the raw copy of the posted message stays.
//
// "smtptimeout" and "dnstimeout" (seconds) shorten the waits. The reply to
// the message's final "." waits 120 s whatever the setting, so a stall there
// is left out. The name server listens on port 53 of its own loopback
// address: those tests need root and skip otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "cgi_runner.h"
#include "loopback_peers.h"
#include "text/text.h"

namespace {

using cgitest::CgiResult;
using cgitest::Installation;
using cgitest::InstallationOptions;
using faulttest::DnsFault;
using faulttest::FakeNameServer;
using faulttest::kClose;
using faulttest::kStall;
using faulttest::ScriptedSmtp;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A secure message in form encoding (line breaks as "&").
constexpr char kMessage[] =
    "From: js@clinic.test&To: rd@relay.test&Subject: Lab&"
    "Content-Type: application/pkcs7-mime; smime-type=enveloped-data&&MIAGCSqGSIb3DQEHA+/=&";
constexpr char kRelayed[] = "OK. Relayed Lab to rd@relay.test";

std::string BaseSettings() { return "myip=127.0.0.1\r\nreceiveport=21025\r\nsmtptimeout=1\r\n"; }

InstallationOptions WithSettings(const std::string& settings) {
  InstallationOptions options;
  options.sample_settings = false;
  options.files["_private/settings.inf"] = settings;
  return options;
}

// Posts kMessage and checks what every answer shares: a status line well
// within the unshortened limits (a silent name server would take 10 s, an
// SMTP stall 60 s), and the raw copy of the body kept.
CgiResult Post(const Installation& install) {
  const auto start = std::chrono::steady_clock::now();
  CgiResult result =
      install.Run({.path_info = "/RelaySecure", .body = kMessage, .content_type = "text/plain"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.errors;
  EXPECT_EQ(install.ReadFile("inmsg.raw.txt"), std::string(kMessage) + "\r\n");
  return result;
}

// ---- SMTP

std::string ThroughMailServer(uint16_t port) {
  return BaseSettings() + "localmailserver=yes:\r\nMAILSERVER=127.0.0.1:" + std::to_string(port) +
         "\r\n";
}

TEST(SmtpFaults, WillingServerTakesTheMessage) {
  ScriptedSmtp smtp({});
  ASSERT_TRUE(smtp.ok());
  Installation install(WithSettings(ThroughMailServer(smtp.port())));
  const CgiResult result = Post(install);
  EXPECT_EQ(result.status_line, std::string("Status: 200 ") + kRelayed);
  EXPECT_THAT(smtp.messages(), HasSubstr("\r\n\r\nMIAGCSqGSIb3DQEHA+/=\r\n"));
}

// The answer's headers: the mail server's reply when one decided, and
// Retry-After exactly when a later try may deliver.
void ExpectAnswerHeaders(const CgiResult& result, const std::string& reply, bool retry) {
  EXPECT_EQ(result.Header("X-SMTP-Reply"), reply);
  EXPECT_EQ(result.Header("Retry-After"), retry ? "300" : "");
  EXPECT_THAT(result.body, StartsWith(result.status_line.substr(8) + "\r\n"));
}

TEST(SmtpFaults, RefusalAtEachStepIs510NamingTheStep) {
  const struct {
    std::map<std::string, std::string> script;
    std::string reason;
    bool retry;  // a 5xx greeting is this server's, not the message's
  } cases[] = {
      {{{"greeting", "554 go away\r\n"}}, "greeting refused: 554 go away", true},
      {{{"EHLO", "500 what\r\n"}, {"HELO", "501 no\r\n"}}, "HELO refused: 501 no", false},
      {{{"MAIL", "550 sender refused\r\n"}}, "MAIL FROM refused: 550 sender refused", false},
      {{{"RCPT", "550-no such\r\n550 user\r\n"}}, "RCPT TO refused: 550 no such user", false},
      {{{"RCPT", "450 4.2.1 busy\r\n"}}, "RCPT TO refused: 450 4.2.1 busy", true},
      {{{"DATA", "554 no data\r\n"}}, "DATA refused: 554 no data", false},
      {{{".", "552 too big\r\n"}}, "end of data refused: 552 too big", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ScriptedSmtp smtp(c.script);
    ASSERT_TRUE(smtp.ok());
    Installation install(WithSettings(ThroughMailServer(smtp.port())));
    const CgiResult result = Post(install);
    EXPECT_EQ(result.status_line, "Status: 510 Relay Error: " + c.reason);
    ExpectAnswerHeaders(result, c.reason.substr(c.reason.find(": ") + 2), c.retry);
    EXPECT_THAT(smtp.messages(), IsEmpty());
    EXPECT_THAT(smtp.transcript(), testing::EndsWith("QUIT\r\n")) << "a refusal ends politely";
  }
}

// A server that closes or goes quiet part-way: 510 with the step, after at
// most the reply limit (1 s here).
TEST(SmtpFaults, ClosingOrStallingServerIs510NamingTheStep) {
  const struct {
    std::string step, answer, reason;
  } cases[] = {
      {"greeting", kClose, "greeting: "},
      {"EHLO", kClose, "EHLO: "},
      {"MAIL", kClose, "MAIL FROM: "},
      {"DATA", kClose, "DATA: "},
      {".", kClose, "end of data: "},
      {"greeting", kStall, "greeting: time-out waiting for reply"},
      {"EHLO", kStall, "EHLO: time-out waiting for reply"},
      {"RCPT", kStall, "RCPT TO: time-out waiting for reply"},
      {"DATA", kStall, "DATA: time-out waiting for reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step + " " + c.answer);
    ScriptedSmtp smtp(std::map<std::string, std::string>{{c.step, c.answer}});
    ASSERT_TRUE(smtp.ok());
    Installation install(WithSettings(ThroughMailServer(smtp.port())));
    const CgiResult result = Post(install);
    EXPECT_EQ(result.status_code, 510);
    EXPECT_THAT(result.reason, StartsWith("Relay Error: " + c.reason));
    ExpectAnswerHeaders(result, "", true);
    EXPECT_THAT(smtp.messages(), IsEmpty());
  }
}

TEST(SmtpFaults, NoMailServerListeningIs510) {
  Installation install(WithSettings(ThroughMailServer(1)));
  const CgiResult result = Post(install);
  EXPECT_EQ(result.status_code, 510);
  EXPECT_THAT(result.reason, StartsWith("Relay Error: "));
  ExpectAnswerHeaders(result, "", true);
}

// ---- DNS

std::string AskingNameServer(const std::string& address) {
  return BaseSettings() + "DNSSERVER=" + address + "\r\nallowlocalmx=yes\r\ndnstimeout=1\r\n";
}

TEST(DnsFaults, NameServerDownIs510AtOnce) {
  // Nothing listens on this address: the question is refused at once.
  Installation install(WithSettings(AskingNameServer(faulttest::LoopbackAddress(54))));
  const CgiResult result = Post(install);
  EXPECT_EQ(result.status_code, 510);
  EXPECT_THAT(result.reason, StartsWith("Relay Error: MX lookup failed: "));
  ExpectAnswerHeaders(result, "", true);
}

TEST(DnsFaults, FailingNameServerIs510) {
  const struct {
    DnsFault fault;
    int questions;  // over UDP
  } cases[] = {
      // Two tries of dnstimeout (1 s) each.
      {DnsFault::kSilent, 2},
      {DnsFault::kServFail, 1},
      {DnsFault::kMalformed, 1},
      // Asked again over TCP, where the server closes without a word.
      {DnsFault::kTruncated, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    const std::string address = faulttest::LoopbackAddress(53);
    FakeNameServer dns(address, c.fault);
    if (!dns.ok()) GTEST_SKIP() << "a name server on port 53 needs root";
    Installation install(WithSettings(AskingNameServer(address)));
    const CgiResult result = Post(install);
    EXPECT_EQ(result.status_code, 510);
    EXPECT_THAT(result.reason, StartsWith("Relay Error: MX lookup failed: "));
    EXPECT_EQ(dns.udp_questions(), c.questions);
    EXPECT_EQ(dns.tcp_questions(), c.fault == DnsFault::kTruncated ? 1 : 0);
  }
}

// A truncated answer is asked again over TCP, and that answer counts: the
// message goes to the exchanger it names (port 25 of another loopback
// address).
TEST(DnsFaults, TruncatedAnswerIsCompletedOverTcp) {
  const std::string exchanger = faulttest::LoopbackAddress(25);
  ScriptedSmtp smtp({}, exchanger, 25);
  const std::string address = faulttest::LoopbackAddress(53);
  FakeNameServer dns(address, DnsFault::kTruncated, exchanger);
  if (!dns.ok() || !smtp.ok()) GTEST_SKIP() << "ports 53 and 25 need root";
  Installation install(WithSettings(AskingNameServer(address)));
  const CgiResult result = Post(install);
  EXPECT_EQ(result.status_line, std::string("Status: 200 ") + kRelayed);
  EXPECT_EQ(dns.tcp_questions(), 1);
  EXPECT_THAT(smtp.messages(), HasSubstr("MIAGCSqGSIb3DQEHA+/=\r\n"));
}

}  // namespace
