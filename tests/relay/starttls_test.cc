// STARTTLS end to end at the relay's delivery: the real helper program
// (quorvel-tls) against a loopback SMTP server in Python that offers
// STARTTLS with a certificate made here.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes.h"
#include "relay/delivery.h"
#include "relay/headers.h"

namespace relay {
namespace {

using namespace std::chrono_literals;
using testing_peer::FakeConnector;
using testing_peer::FakeDns;

// The same text serves as the raw message body and as the source of the parsed headers, so the
// relay sees consistent headers and body.
const std::string kMessage =
    "From: js@a.example\r\n"
    "To: rd@b.example\r\n"
    "Subject: Results\r\n"
    "Content-Type: application/pkcs7-mime; smime-type=enveloped-data\r\n"
    "\r\n"
    "MIAGCSqGSIb3DQEHA\r\n";

// Reads the whole file at path; a file that does not exist gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// tls_peer.py as a child process, killed when the test ends.
class TlsPeer {
 public:
  // Deleting the old log first means log() reports only this peer's connections, even though every
  // peer of a mode shares the same path.
  TlsPeer(const std::string& mode, const std::string& folder) : log_(folder + "/peer-" + mode) {
    std::filesystem::remove(log_);
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    // The child sends its stdout into the pipe and runs the script; if execl fails, _exit(127)
    // ends it without running the parent's test code.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      const std::string script = QUORVEL_SOURCE_DIR "/tests/relay/tls_peer.py";
      const std::string cert = folder + "/cert.pem", key = folder + "/key.pem";
      ::execl("/usr/bin/python3", "python3", script.c_str(), mode.c_str(), cert.c_str(),
              key.c_str(), log_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // Reading the port waits until the script prints it, so the peer is listening before any
    // delivery starts; if the child dies first, the pipe closes, fscanf fails and the port stays
    // 0.
    FILE* from_peer = ::fdopen(out[0], "r");
    int port = 0;
    EXPECT_EQ(std::fscanf(from_peer, "%d", &port), 1) << "the peer did not start";
    std::fclose(from_peer);
    port_ = static_cast<uint16_t>(port);
  }
  // SIGTERM stops the peer and waitpid reaps it, so no server process outlives its test.
  ~TlsPeer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  uint16_t port() const { return port_; }
  // "connect" per connection, "message <protection>" per message.
  std::string log() const { return ReadAll(log_); }

 private:
  std::string log_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

class StartTlsTest : public testing::Test {
 protected:
  // Creates a self-signed certificate for mx.tls.test, used by every peer in the suite and, in
  // some cases, as the trusted authority itself.
  static void SetUpTestSuite() {
    // One folder per process: ctest runs the tests as parallel processes.
    folder_ = testing::TempDir() + "/starttls_" + std::to_string(::getpid());
    std::filesystem::create_directories(folder_);
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=mx.tls.test"
        " -addext subjectAltName=DNS:mx.tls.test -keyout " +
        folder_ + "/key.pem -out " + folder_ + "/cert.pem 2>/dev/null";
    // If certificate creation fails, the suite fails here instead of in confusing handshake errors
    // later.
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }

  StartTlsTest() {
    // Both names resolve to loopback, so other.tls.test reaches the same peer while its
    // certificate still names only mx.tls.test, which yields a hostname mismatch.
    connector_.addresses = {{"mx.tls.test", {"127.0.0.1"}}, {"other.tls.test", {"127.0.0.1"}}};
    settings_.local_mail_server = "yes";
    settings_.mail_server = "mx.tls.test";
    settings_.smtp_reply_limit = 10s;
  }

  // Each call builds a fresh network pointed at this peer's port; the helper path can be replaced
  // to test what happens when the helper is missing.
  RelayOutcome Deliver(const TlsPeer& peer, const std::string& helper = QUORVEL_TLS_HELPER) {
    connector_.peer_port = peer.port();
    RelayNetwork network{.connector = connector_,
                         .dns = dns_,
                         .dns_options = {},
                         .smtp_options = {},
                         .start_tls = TlsHelperStarter(helper, settings_.tls_ca)};
    network.smtp_options.helo_name = "relay.test";
    return DeliverMessage(MessageBody(kMessage), ParseHeaders(kMessage), settings_, network);
  }

  static std::string folder_;
  FakeConnector connector_;
  FakeDns dns_;
  RelaySettings settings_;
};

std::string StartTlsTest::folder_;

TEST_F(StartTlsTest, MayEncryptsWhenTheServerOffersIt) {
  TlsPeer peer("tls", folder_);
  RelayOutcome outcome = Deliver(peer);
  EXPECT_EQ(outcome.status, 200) << outcome.reason;
  EXPECT_TRUE(outcome.hop.starts_with("TLSv1.")) << outcome.hop;
  // The peer logs the first word of the hop, the protocol version, as the message's protection; a
  // single "connect" shows there was no fallback.
  EXPECT_EQ(peer.log(), "connect\nmessage " + outcome.hop.substr(0, outcome.hop.find(' ')) + "\n");
}

TEST_F(StartTlsTest, MayGoesOnInPlainTextOnANewConnectionWhenTheHandshakeFails) {
  TlsPeer peer("broken", folder_);
  RelayOutcome outcome = Deliver(peer);
  EXPECT_EQ(outcome.status, 200) << outcome.reason;
  EXPECT_EQ(outcome.hop, "plain");
  // Two connections: the first is dropped after the failed handshake, and the message then goes in
  // plain text over a new one.
  EXPECT_EQ(peer.log(), "connect\nconnect\nmessage plain\n");
}

TEST_F(StartTlsTest, MayWithoutTheHelperGoesOnInPlainText) {
  TlsPeer peer("tls", folder_);
  RelayOutcome outcome = Deliver(peer, folder_ + "/no-such-helper");
  EXPECT_EQ(outcome.status, 200) << outcome.reason;
  EXPECT_EQ(outcome.hop, "plain");
  EXPECT_EQ(peer.log(), "connect\nconnect\nmessage plain\n");
}

// encrypt and verify: no TLS, no message; the exchanger's failure is
// temporary and the reason says why.
TEST_F(StartTlsTest, RequiredTlsThatCannotBeHadIsATemporaryFailure) {
  struct Case {
    const char* name;
    const char* peer;
    TlsMode mode;
    const char* host;
    bool own_ca;  // the certificate itself as the authority
    const char* reason;
  };
  const Case cases[] = {
      {"not offered", "none", TlsMode::kEncrypt, "mx.tls.test", false, "STARTTLS not offered"},
      {"handshake fails", "broken", TlsMode::kEncrypt, "mx.tls.test", false, "TLS: handshake"},
      {"no known authority", "tls", TlsMode::kVerify, "mx.tls.test", false,
       "TLS: certificate not accepted"},
      {"another name", "tls", TlsMode::kVerify, "other.tls.test", true,
       "TLS: certificate not accepted: hostname mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPeer peer(c.peer, folder_);
    settings_.tls = c.mode;
    settings_.mail_server = c.host;
    // The system store does not hold the self-signed certificate, so verification fails; trusting
    // the certificate itself leaves only the name check to fail.
    settings_.tls_ca = c.own_ca ? folder_ + "/cert.pem" : "/etc/ssl/certs";
    RelayOutcome outcome = Deliver(peer);
    EXPECT_EQ(outcome.status, 510);
    EXPECT_TRUE(outcome.retry);
    EXPECT_NE(outcome.reason.find(c.reason), std::string::npos) << outcome.reason;
    // Exactly one connection and no "message" line show that required TLS never falls back to
    // plain text.
    EXPECT_EQ(peer.log(), "connect\n");
  }
}

// In verify mode the certificate is accepted when the configured authority is the certificate
// itself and the name matches mx.tls.test.
TEST_F(StartTlsTest, VerifyAcceptsACertificateOfTheAuthorityGiven) {
  TlsPeer peer("tls", folder_);
  settings_.tls = TlsMode::kVerify;
  settings_.tls_ca = folder_ + "/cert.pem";
  RelayOutcome outcome = Deliver(peer);
  EXPECT_EQ(outcome.status, 200) << outcome.reason;
  EXPECT_TRUE(outcome.hop.starts_with("TLSv1.")) << outcome.hop;
}

}  // namespace
}  // namespace relay
