#include "tls/proxy.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tls {
namespace {

// One TLS record's worth: each read or write moves at most this.
constexpr std::size_t kChunk = 16384;

bool WouldBlock(int number) { return number == EAGAIN || number == EWOULDBLOCK || number == EINTR; }

// What the two sides wait for when nothing could move.
struct Interest {
  bool network_in = false;
  bool network_out = false;
  bool plain_out = false;
};

enum class Step { kMoved, kWaiting, kEnded, kFailed };

// The state of one session: a buffer each way, each refilled only when it
// is empty, so that a side that does not take its bytes holds the other
// back instead of growing the buffer.
class Session {
 public:
  Session(SSL* ssl, int network_fd, int plain_fd)
      : ssl_(ssl), network_fd_(network_fd), plain_fd_(plain_fd) {}

  ProxyEnd Run(std::chrono::milliseconds idle) {
    for (;;) {
      Interest interest;
      bool moved = false;
      for (Step step : {FromRelay(), ToServer(interest), FromServer(interest), ToRelay(interest)}) {
        if (step == Step::kFailed) return ProxyEnd::kFailed;
        moved = moved || step == Step::kMoved;
      }
      if (relay_closed_ && to_server_.empty()) {
        (void)SSL_shutdown(ssl_);  // close_notify; the server's answer is not awaited
        return ProxyEnd::kRelayClosed;
      }
      if (server_closed_ && to_relay_.empty()) return ProxyEnd::kServerClosed;
      if (moved) continue;
      if (!Wait(interest, idle)) return ProxyEnd::kIdle;
    }
  }

 private:
  Step FromRelay() {
    if (relay_closed_ || !to_server_.empty()) return Step::kWaiting;
    char buffer[kChunk];
    const ssize_t got = ::read(plain_fd_, buffer, sizeof buffer);
    if (got > 0) {
      to_server_.assign(buffer, static_cast<std::size_t>(got));
      return Step::kMoved;
    }
    if (got == 0) {
      relay_closed_ = true;
      return Step::kMoved;
    }
    return WouldBlock(errno) ? Step::kWaiting : Step::kFailed;
  }

  Step ToServer(Interest& interest) {
    if (to_server_.empty()) return Step::kWaiting;
    // The same bytes are offered again after a "want": OpenSSL requires it.
    const int sent = SSL_write(ssl_, to_server_.data(), static_cast<int>(to_server_.size()));
    if (sent > 0) {
      to_server_.erase(0, static_cast<std::size_t>(sent));
      return Step::kMoved;
    }
    return Wants(SSL_get_error(ssl_, sent), interest);
  }

  Step FromServer(Interest& interest) {
    if (server_closed_ || !to_relay_.empty()) return Step::kWaiting;
    char buffer[kChunk];
    const int got = SSL_read(ssl_, buffer, sizeof buffer);
    if (got > 0) {
      to_relay_.assign(buffer, static_cast<std::size_t>(got));
      return Step::kMoved;
    }
    const int error = SSL_get_error(ssl_, got);
    if (error == SSL_ERROR_ZERO_RETURN) {
      server_closed_ = true;
      return Step::kMoved;
    }
    return Wants(error, interest);
  }

  Step ToRelay(Interest& interest) {
    if (to_relay_.empty()) return Step::kWaiting;
    const ssize_t sent = ::send(plain_fd_, to_relay_.data(), to_relay_.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      to_relay_.erase(0, static_cast<std::size_t>(sent));
      return Step::kMoved;
    }
    if (sent < 0 && WouldBlock(errno)) {
      interest.plain_out = true;
      return Step::kWaiting;
    }
    return Step::kFailed;
  }

  static Step Wants(int error, Interest& interest) {
    switch (error) {
      case SSL_ERROR_WANT_READ:
        interest.network_in = true;
        return Step::kWaiting;
      case SSL_ERROR_WANT_WRITE:
        interest.network_out = true;
        return Step::kWaiting;
      default:
        ERR_clear_error();
        return Step::kFailed;
    }
  }

  bool Wait(const Interest& interest, std::chrono::milliseconds idle) {
    const short network = static_cast<short>((interest.network_in ? POLLIN : 0) |
                                             (interest.network_out ? POLLOUT : 0));
    const short plain = static_cast<short>((to_server_.empty() && !relay_closed_ ? POLLIN : 0) |
                                           (interest.plain_out ? POLLOUT : 0));
    // A side with nothing to wait for is left out: its hang-up would wake
    // the poll at once, again and again.
    pollfd fds[2] = {{network != 0 ? network_fd_ : -1, network, 0},
                     {plain != 0 ? plain_fd_ : -1, plain, 0}};
    for (;;) {
      const int ready = ::poll(fds, 2, static_cast<int>(idle.count()));
      if (ready > 0) return true;
      if (ready == 0 || errno != EINTR) return false;
    }
  }

  SSL* ssl_;
  int network_fd_;
  int plain_fd_;
  std::string to_server_;
  std::string to_relay_;
  bool relay_closed_ = false;
  bool server_closed_ = false;
};

}  // namespace

ProxyEnd Proxy(SSL* ssl, int network_fd, int plain_fd, std::chrono::milliseconds idle) {
  return Session(ssl, network_fd, plain_fd).Run(idle);
}

}  // namespace tls
