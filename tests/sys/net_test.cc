/*
 * Tests the socket layer: a Stream over one end of a non-blocking Unix socket pair,
 * SocketConnector against a loopback listener, and Resolve on numeric addresses. StreamPair gives
 * the test the raw peer socket so it can read, write and close the far side directly. Listener
 * binds a kernel-chosen loopback port whose connections complete in the backlog without being
 * accepted. Failures are checked by error code, errno and message text.
 */
#include "sys/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace sys {
namespace {

using namespace std::chrono_literals;

// A stream over one end of a socket pair; the test holds the other end.
struct StreamPair {
  StreamPair() {
    int fds[2];
    // Both ends are non-blocking, so the stream must wait on its deadlines rather than block
    // inside read or write.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    stream = MakeSocketStream(Socket(fds[0]));
    peer = Socket(fds[1]);
  }
  std::unique_ptr<Stream> stream;
  Socket peer;
};

std::string ReadAll(Stream& stream) {
  char buffer[64];
  // One read of at most 64 bytes. A failure becomes its message in angle brackets, so it shows up
  // in the compared string.
  auto n = stream.Read(buffer, sizeof buffer, DeadlineAfter(1000ms));
  return n ? std::string(buffer, *n) : "<" + n.error().message + ">";
}

TEST(SocketStreamTest, ReadsWritesAndTellsAClosedPeer) {
  StreamPair pair;
  ASSERT_TRUE(pair.stream->Write("hello", DeadlineAfter(1000ms)).has_value());
  char got[16] = {};
  // got starts zero-filled, so after the five raw bytes EXPECT_STREQ finds the terminator.
  ASSERT_EQ(::read(pair.peer.fd(), got, sizeof got), 5);
  EXPECT_STREQ(got, "hello");
  ASSERT_EQ(::write(pair.peer.fd(), "back", 4), 4);
  EXPECT_EQ(ReadAll(*pair.stream), "back");
  EXPECT_FALSE(pair.stream->PeerClosed());

  // Nothing there and the deadline already past: a time-out at once.
  char buffer[8];
  auto idle = pair.stream->Read(buffer, sizeof buffer, SteadyClock::now());
  ASSERT_FALSE(idle.has_value());
  EXPECT_EQ(idle.error().code, ErrorCode::kTimedOut);

  pair.peer.Close();
  // PeerClosed turns true as soon as the peer closes, before any read, and the next read reports
  // kClosed with this fixed message.
  EXPECT_TRUE(pair.stream->PeerClosed());
  auto closed = pair.stream->Read(buffer, sizeof buffer, DeadlineAfter(1000ms));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().code, ErrorCode::kClosed);
  EXPECT_EQ(closed.error().message, "Connection closed by the server.");
}

TEST(SocketStreamTest, WritingToAVanishedPeerIsAnErrorNotASignal) {
  StreamPair pair;
  pair.peer.Close();
  // By default, writing to a socket whose peer has closed raises SIGPIPE, which would end the test
  // process; the write must instead return kSystem with EPIPE.
  auto written = pair.stream->Write("quit\r\n", DeadlineAfter(1000ms));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, ErrorCode::kSystem);
  EXPECT_EQ(written.error().number, EPIPE);
  pair.stream->Close();
  pair.stream->Close();  // idempotent
  // After Close, even a zero-byte read into a null buffer reports kClosed.
  EXPECT_EQ(pair.stream->Read(nullptr, 0, DeadlineAfter(1000ms)).error().code, ErrorCode::kClosed);
}

TEST(SocketStreamTest, AFullPeerTimesTheWriteOut) {
  StreamPair pair;
  const std::string big(1 << 22, 'x');  // more than the pair buffers
  // A deadline of now leaves no time to wait once the pair's buffers fill, so the write reports
  // kTimedOut instead of blocking.
  auto written = pair.stream->Write(big, SteadyClock::now());
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, ErrorCode::kTimedOut);
}

// A listening socket on 127.0.0.1 that accepts nothing; connections still
// complete in the kernel's backlog.
struct Listener {
  Listener() {
    fd = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero from value-initialisation, so the kernel picks a free port, which
    // getsockname reads back.
    EXPECT_EQ(::bind(fd.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd.fd(), 4), 0);
    socklen_t size = sizeof address;
    ::getsockname(fd.fd(), reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
  Socket fd;
  int port = 0;
};

TEST(SocketConnectorTest, ConnectsToALoopbackPeer) {
  Listener listener;
  auto stream = SocketConnector().ConnectHost("127.0.0.1", listener.port, 2000ms);
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  EXPECT_FALSE((*stream)->PeerClosed());
}

TEST(SocketConnectorTest, FailuresSayWhatWentWrong) {
  int closed_port;
  {
    // The test expects the port to refuse connections once this Listener has gone out of scope.
    Listener gone;
    closed_port = gone.port;
  }
  struct Case {
    std::string host;
    int port;
    ErrorCode code;
    std::string message;
  } cases[] = {
      {"127.0.0.1", closed_port, ErrorCode::kSystem, "Connection refused"},
      {"127.0.0.1", 0, ErrorCode::kSystem, "Invalid port 0."},
      {"127.0.0.1", 65536, ErrorCode::kSystem, "Invalid port 65536."},
      {"", 25, ErrorCode::kNotFound, "No host given."},
  };
  for (const Case& c : cases) {
    auto stream = SocketConnector().ConnectHost(c.host, c.port, 2000ms);
    ASSERT_FALSE(stream.has_value()) << c.host << ":" << c.port;
    EXPECT_EQ(stream.error().code, c.code) << c.message;
    EXPECT_EQ(stream.error().message, c.message);
  }
}

TEST(ResolveTest, NumericAddressesAndWhetherTheyAreThisHost) {
  // Each numeric host must resolve to exactly one endpoint whose text equals the input. Loopback,
  // the unspecified address and IPv4-mapped loopback count as local.
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1", true},        {"127.8.9.1", true},  {"0.0.0.0", true},      {"::1", true},
      {"::ffff:127.0.0.2", true}, {"192.0.2.7", false}, {"2001:db8::1", false},
  };
  for (const auto& [host, local] : cases) {
    auto endpoints = Resolve(host, 25, SocketKind::kStream);
    ASSERT_TRUE(endpoints.has_value()) << host;
    ASSERT_EQ(endpoints->size(), 1u) << host;
    EXPECT_EQ(endpoints->front().text, host);
    EXPECT_EQ(endpoints->front().local, local) << host;
  }
}

}  // namespace
}  // namespace sys
