// A scripted SMTP server on 127.0.0.1 for tests: serves connections in a
// thread, answers each command by its verb from a table, and records what it
// received. It never waits longer than a few seconds for anything, so a
// broken client fails the test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace relay::testing_peer {

using Replies = std::map<std::string, std::string>;

class SmtpPeer {
 public:
  // `replies` maps a verb ("EHLO", "MAIL", "RCPT", "DATA", "." for the end of
  // the message, ...) to the reply it gets, CR LF included; "" means no reply
  // at all. Unlisted verbs get "250 ok". Without `keep_data` the message
  // lines are read and dropped (data() stays empty), for messages too large
  // to hold in the test.
  explicit SmtpPeer(std::map<std::string, std::string> replies = {},
                    std::string greeting = "220 peer ESMTP\r\n", bool keep_data = true)
      : replies_(std::move(replies)), greeting_(std::move(greeting)), keep_data_(keep_data) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SmtpPeer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  uint16_t port() const { return port_; }
  std::string transcript() {
    std::lock_guard lock(mutex_);
    return transcript_;
  }
  std::string data() {
    std::lock_guard lock(mutex_);
    return data_;
  }
  int connections() const { return connections_; }

 private:
  bool Wait(int fd) {
    for (int waited = 0; waited < 5000 && !stop_; waited += 50) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  void Serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      Session(fd);
      ::close(fd);
    }
  }
  void Reply(int fd, const std::string& verb, const std::string& fallback) {
    auto it = replies_.find(verb);
    std::string reply = it == replies_.end() ? fallback : it->second;
    if (!reply.empty()) (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  }
  void Session(int fd) {
    if (!greeting_.empty()) (void)!::send(fd, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
    std::string pending;
    std::size_t searched = 0;  // no line end in `pending` before this
    bool in_data = false;
    while (Wait(fd)) {
      char buffer[65536];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      pending.append(buffer, static_cast<std::size_t>(n));
      // Lines are taken from `start` on and the buffer cut once per read,
      // and no byte is searched twice, so that neither many short lines nor
      // one long one cost more than their bytes.
      std::size_t start = 0;
      std::size_t end;
      while ((end = pending.find("\r\n", std::max(start, searched))) != std::string::npos) {
        std::string_view line(pending.data() + start, end - start);
        start = end + 2;
        std::lock_guard lock(mutex_);
        if (in_data) {
          if (line == ".") {
            in_data = false;
            transcript_ += ".\r\n";
            Reply(fd, ".", "250 queued\r\n");
          } else if (keep_data_) {
            data_.append(line).append("\r\n");
          }
          continue;
        }
        transcript_.append(line).append("\r\n");
        std::string verb(line.substr(0, line.find_first_of(" :")));
        Reply(fd, verb,
              verb == "DATA"   ? "354 go ahead\r\n"
              : verb == "QUIT" ? "221 bye\r\n"
                               : "250 ok\r\n");
        if (verb == "DATA" && replies_.count("DATA") == 0) in_data = true;
        if (verb == "DATA" && replies_.count("DATA") && replies_["DATA"].starts_with("354"))
          in_data = true;
        if (verb == "QUIT") return;
      }
      pending.erase(0, start);
      searched = pending.empty() ? 0 : pending.size() - 1;
    }
  }

  std::map<std::string, std::string> replies_;
  std::string greeting_;
  bool keep_data_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::string transcript_;
  std::string data_;
  std::thread thread_;
};

}  // namespace relay::testing_peer
