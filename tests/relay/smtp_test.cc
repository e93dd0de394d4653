#include "relay/smtp.h"

#include <gtest/gtest.h>

#include "smtp_peer.h"

namespace relay {
namespace {

using testing_peer::Replies;
using testing_peer::SmtpPeer;
using namespace std::chrono_literals;

std::unique_ptr<sys::Stream> ConnectTo(const SmtpPeer& peer) {
  auto stream = sys::SocketConnector().ConnectHost("127.0.0.1", peer.port(), 2000ms);
  EXPECT_TRUE(stream.has_value());
  return std::move(*stream);
}

SmtpOptions Quick() {
  SmtpOptions options;
  options.helo_name = "relay.test";
  options.reply_limit = 2000ms;
  options.final_reply_limit = 2000ms;
  return options;
}

const Envelope kEnvelope{"from@a.example", {"to@b.example"}};

TEST(SmtpClient, FullDialogueWithDotStuffing) {
  SmtpPeer peer(Replies{{"EHLO", "250-peer\r\n250-SIZE 1000\r\n250 8BITMIME\r\n"}});
  auto stream = ConnectTo(peer);
  auto sent =
      SendMail(*stream, kEnvelope, {"Subject: x\r\n\r\n", ".line\r\n..two\r\nend"}, Quick());
  ASSERT_TRUE(sent.has_value()) << sent.error();
  stream.reset();
  EXPECT_EQ(peer.transcript(),
            "EHLO relay.test\r\nRSET\r\nMAIL FROM:<from@a.example>\r\nRCPT TO:<to@b.example>\r\n"
            "DATA\r\n.\r\nQUIT\r\n");
  EXPECT_EQ(peer.data(), "Subject: x\r\n\r\n..line\r\n...two\r\nend\r\n");
}

TEST(SmtpClient, FallsBackToHeloAndAcceptsRecipient251) {
  SmtpPeer peer(
      Replies{{"EHLO", "502 no\r\n"}, {"RCPT", "251 forwarded\r\n"}, {"RSET", "500 what\r\n"}});
  auto stream = ConnectTo(peer);
  auto sent = SendMail(*stream, {"", {"to@b.example"}}, {"A: b\r\n\r\n"}, Quick());
  ASSERT_TRUE(sent.has_value()) << sent.error();
  stream.reset();
  EXPECT_EQ(
      peer.transcript(),
      "EHLO relay.test\r\nHELO relay.test\r\nRSET\r\nMAIL FROM:<>\r\nRCPT TO:<to@b.example>\r\n"
      "DATA\r\n.\r\nQUIT\r\n");
}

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
    EXPECT_EQ(sent.error(), c.error);
    stream.reset();
    EXPECT_TRUE(peer.transcript().ends_with("QUIT\r\n") ||
                c.error.find("malformed") != std::string::npos)
        << peer.transcript();
  }
}

TEST(SmtpClient, SilentPeerTimesOut) {
  SmtpPeer peer(Replies{{"MAIL", ""}});
  auto stream = ConnectTo(peer);
  SmtpOptions options = Quick();
  options.reply_limit = 100ms;
  auto sent = SendMail(*stream, kEnvelope, {"A: b\r\n\r\n"}, options);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "MAIL FROM: time-out waiting for reply");
  stream.reset();
  EXPECT_FALSE(peer.transcript().ends_with("QUIT\r\n"));
}

TEST(SmtpClient, OverlongReplyLineIsRefused) {
  SmtpPeer peer({}, "220 " + std::string(10000, 'x') + "\r\n");
  auto stream = ConnectTo(peer);
  auto sent = SendMail(*stream, kEnvelope, {"A: b\r\n\r\n"}, Quick());
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "greeting: reply line too long");
}

TEST(DotStuff, DoublesLeadingDotsOnly) {
  EXPECT_EQ(DotStuff(".a\r\nb.c\r\n.\r\n"), "..a\r\nb.c\r\n..\r\n");
}

}  // namespace
}  // namespace relay
