#include "manager/scripted_peer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "manager/md5.h"
#include "text/text.h"

namespace manager::testing {
namespace {

// A client that stalls makes ReadLine, WaitForClose or the accept loop give up after this long
// instead of hanging.
constexpr int kPeerWaitMillis = 5000;

bool WaitReadable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, kPeerWaitMillis) > 0;
}

// Port 0 lets the kernel choose a free port, and getsockname reads it back into *port.
int ListenOnLoopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("scripted peer: cannot listen on 127.0.0.1");
  }
  *port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

PeerConnection::~PeerConnection() { Close(); }

void PeerConnection::Send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed client return an error instead of raising SIGPIPE. The
    // loop resends after a partial send, and a failed send drops the rest.
    const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::optional<std::string> PeerConnection::ReadLine() {
  for (;;) {
    // Lines split on LF alone. With buffer "a\nb\r\n", the first call returns "a" and counts one
    // bare line end, and the next returns "b".
    const std::size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      } else {
        ++bare_line_ends_;
      }
      return line;
    }
    // A partial line left in buffer_ is never returned once the client closes or stays silent.
    if (fd_ < 0 || !WaitReadable(fd_)) return std::nullopt;
    char chunk[4096];
    const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

void PeerConnection::WaitForClose() {
  char chunk[4096];
  // Discards whatever arrives until the client closes, recv fails, or 5 s pass in silence.
  while (fd_ >= 0 && WaitReadable(fd_) && recv(fd_, chunk, sizeof chunk, 0) > 0) {
  }
}

void PeerConnection::Close() {
  if (fd_ >= 0) close(fd_);
  // Resetting fd_ keeps the destructor from closing it a second time after an explicit Close, and
  // turns Send and ReadLine into no-ops.
  fd_ = -1;
}

ScriptedPeer::ScriptedPeer(Handler handler, int connections) {
  // Listening starts before the thread, so port() is valid when the constructor returns, and an
  // early connect waits in the backlog.
  listen_fd_ = ListenOnLoopback(&port_);
  thread_ = std::thread(
      [this, handler = std::move(handler), connections] { Serve(handler, connections); });
}

ScriptedPeer::~ScriptedPeer() {
  // Waits until Serve has handled its connections or timed out, and only then closes the listening
  // socket.
  thread_.join();
  close(listen_fd_);
}

int ScriptedPeer::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

void ScriptedPeer::Serve(Handler handler, int connections) {
  for (int i = 0; i < connections; ++i) {
    // If no client connects within 5 s, accepting stops, which lets the destructor's join return.
    if (!WaitReadable(listen_fd_)) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    {
      std::lock_guard lock(mutex_);
      ++accepted_;
    }
    // Destroyed at the end of each pass, which closes that connection before the next accept.
    PeerConnection peer(fd);
    handler(peer);
  }
}

std::optional<std::string> PlayCramLogon(PeerConnection& peer, const CramScript& script) {
  peer.Send(script.greeting + "\r\n");
  const auto mechanism = peer.ReadLine();
  // Only the text before any ":" is compared, ignoring case.
  if (!mechanism || !text::SameText(text::TextBefore(*mechanism, ":"), "auth cram-md5")) {
    return std::nullopt;
  }
  peer.Send(script.challenge_prefix + text::Base64Encode(script.challenge) + "\r\n");
  const auto answer = peer.ReadLine();
  if (!answer) return std::nullopt;
  // The user id travels in the answer only (the mechanism line is
  // "auth cram-md5" alone).
  const std::string decoded = text::Base64Decode(*answer);
  const std::string user = text::TextBefore(decoded, " ");
  const auto known = script.passwords.find(user);
  // The expected digest is computed over the challenge with CR and LF removed.
  const std::string challenge = text::RemoveChars(script.challenge, "\r\n");
  // The whole decoded answer must equal the user id, one space and the hex digest of the stored
  // password.
  if (known != script.passwords.end() &&
      decoded == user + " " + HmacMd5Hex(known->second, challenge)) {
    peer.Send(script.accepted + "\r\n");
    return user;
  }
  peer.Send(script.refused + "\r\n");
  return std::nullopt;
}

// The listening socket is closed at once, so nothing listens on the returned port.
int UnusedPort() {
  int port = 0;
  close(ListenOnLoopback(&port));
  return port;
}

}  // namespace manager::testing
