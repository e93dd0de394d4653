// Misbehaving peers for the fault tests of the built program: a scripted
// SMTP server, a fake name server, and private mounts that take space or
// write access away from an installation's folders.
//
// Every peer serves from its own thread on a loopback address and never
// waits longer than a few seconds for anything, so a client that hangs
// fails its test instead of stopping the suite. The name server and the
// mounts need root (port 53, mount(2)); their users skip otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace faulttest {

// Answers of ScriptedSmtp beside ordinary reply text.
inline constexpr char kClose[] = "<close>";  // close the connection instead
inline constexpr char kStall[] = "<stall>";  // never answer; wait for the client to go

// An SMTP server that answers each step from a script. Keys: "greeting",
// the command verbs ("EHLO", "HELO", "MAIL", "RCPT", "DATA", "QUIT") and
// "." for the end of the message; values: a reply with its CR LF, kClose or
// kStall. Unlisted steps get 220 / 250 / 354 / 221 as a willing server would.
class ScriptedSmtp {
 public:
  // Listens on `address`:`port` (0: a free port). ok() is false when the
  // address could not be bound.
  explicit ScriptedSmtp(std::map<std::string, std::string> script,
                        const std::string& address = "127.0.0.1", uint16_t port = 0);
  ~ScriptedSmtp();
  ScriptedSmtp(const ScriptedSmtp&) = delete;
  ScriptedSmtp& operator=(const ScriptedSmtp&) = delete;

  bool ok() const { return listener_ >= 0; }
  uint16_t port() const { return port_; }
  // The commands received, one per line; the messages accepted (their data
  // up to the final "." that got a 250).
  std::string transcript();
  std::string messages();

 private:
  void Serve();
  void Session(int fd);
  std::string Answer(const std::string& step, const std::string& fallback) const;

  std::map<std::string, std::string> script_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string transcript_;
  std::string messages_;
  std::thread thread_;
};

enum class DnsFault {
  kSilent,     // reads the question, never answers
  kServFail,   // answers SERVFAIL
  kTruncated,  // answers with TC set and no records: the client asks again over TCP
  kMalformed,  // an answer record whose data runs past the end of the message
};

// A name server on `address` port 53 (UDP and TCP). Over TCP it answers
// with one MX record naming `tcp_exchanger`, or closes without a word when
// that is empty.
class FakeNameServer {
 public:
  FakeNameServer(const std::string& address, DnsFault fault, std::string tcp_exchanger = "");
  ~FakeNameServer();
  FakeNameServer(const FakeNameServer&) = delete;
  FakeNameServer& operator=(const FakeNameServer&) = delete;

  bool ok() const { return udp_ >= 0 && tcp_ >= 0; }
  int udp_questions() const { return udp_questions_; }
  int tcp_questions() const { return tcp_questions_; }

 private:
  void Serve();
  void ServeTcp();

  DnsFault fault_;
  std::string tcp_exchanger_;
  int udp_ = -1;
  int tcp_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> udp_questions_{0};
  std::atomic<int> tcp_questions_{0};
  std::thread thread_;
};

// A loopback address of the form 127.<first>.<n>.1 with n taken from the
// process id, so that tests running side by side do not meet.
std::string LoopbackAddress(int first);

// Mounts for this test process and the programs it starts. The first call
// moves the process into a private mount namespace (nothing is seen outside
// it); before any thread starts. False, with *why set, when that is not
// possible (not root, no mount rights).
bool EnterPrivateMounts(std::string* why);

// A mount over `path` that is undone when the object goes.
class ScopedMount {
 public:
  // `path` itself, read-only.
  static ScopedMount ReadOnly(const std::string& path);
  // A tmpfs of `bytes` bytes over `path` (its files are hidden meanwhile).
  static ScopedMount Tmpfs(const std::string& path, std::size_t bytes);
  ~ScopedMount();
  ScopedMount(ScopedMount&& other) noexcept : path_(std::move(other.path_)), error_(other.error_) {
    other.path_.clear();
  }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  ScopedMount(std::string path, std::string error)
      : path_(std::move(path)), error_(std::move(error)) {}
  std::string path_;  // empty: nothing mounted
  std::string error_;
};

}  // namespace faulttest
