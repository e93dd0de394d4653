// A scripted stand-in for the manager server on 127.0.0.1, for tests of code
// that talks to it: each accepted connection runs a handler on a thread of
// its own, which plays its part of the conversation with PeerConnection.
// Every wait of the peer is bounded, so a test that goes wrong fails instead
// of hanging.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace manager::testing {

class PeerConnection {
 public:
  explicit PeerConnection(int fd) : fd_(fd) {}
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Sends bytes as they are (add "\r\n" yourself).
  void Send(std::string_view bytes);
  // One line without its LF (and without the CR before it); nullopt when the
  // client closed or nothing came within 5 s. Lines that did not end in
  // CR LF are counted in bare_line_ends().
  std::optional<std::string> ReadLine();
  // Waits (at most 5 s) until the client closes its side.
  void WaitForClose();
  void Close();

  int bare_line_ends() const { return bare_line_ends_; }

 private:
  int fd_;
  std::string buffer_;
  int bare_line_ends_ = 0;
};

// Accepts up to `connections` connections, one after another, and runs
// `handler` on each. The destructor waits for the handlers to end.
class ScriptedPeer {
 public:
  using Handler = std::function<void(PeerConnection&)>;
  explicit ScriptedPeer(Handler handler, int connections = 1);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int port() const { return port_; }
  int accepted() const;

 private:
  void Serve(Handler handler, int connections);

  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  int accepted_ = 0;
  std::thread thread_;
};

// The greeting and a CRAM-MD5 logon as the manager server plays it.
// `challenge_prefix` is "+ " (client port) or "334 " (receive port). The
// password of a user is looked up in `passwords` (case-blind user id); a
// right answer gets `accepted`, a wrong one or an unknown user `refused`.
// Returns the logged-on user id, or nullopt when the logon failed.
struct CramScript {
  std::string greeting = "+OK manager server ready";
  std::string challenge_prefix = "+ ";
  std::string challenge = "<1896.697170952@manager.test>";
  std::map<std::string, std::string> passwords;
  std::string accepted = "+OK logged on";
  std::string refused = "-ERR authentication failed";
};
std::optional<std::string> PlayCramLogon(PeerConnection& peer, const CramScript& script);

// A port on 127.0.0.1 where nothing listens (bound, then released).
int UnusedPort();

}  // namespace manager::testing
