#include "relay/starttls.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "sys/line_reader.h"
#include "text/text.h"

namespace relay {
namespace {

// The descriptors the helper finds its two sides on (src/tls/main.cc).
constexpr int kHelperNetworkFd = 3;
constexpr int kHelperPlainFd = 4;
// A helper whose relay side closed sends close_notify and ends at once;
// one that has not ended after this is killed.
constexpr sys::Millis kEndGrace{2000};
constexpr std::size_t kMaxStatusLine = 512;

std::string Millis(sys::Millis limit) {
  return std::to_string(std::max<long long>(1, limit.count()));
}

std::string Errno(std::string_view doing) {
  return std::string(doing) + ": " + sys::SystemError(errno).message;
}

// Waits for `pid` to end until `deadline`; kills it then. The wait is a
// poll on a process descriptor, so it ends as soon as the process does.
void Reap(pid_t pid, sys::Deadline deadline) {
  // By number: glibc 2.36's <sys/pidfd.h> lacks the C linkage C++ needs.
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (process >= 0) {
    (void)sys::WaitFor(process, POLLIN, deadline);
    ::close(process);
  }
  int status = 0;
  // Not 0: it has ended, or was reaped already (a web server that ignores
  // SIGCHLD passes that on to us); only a process still ours is killed.
  if (::waitpid(pid, &status, WNOHANG) != 0) return;
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The plaintext side of a helper's session; owns the helper's process.
class HelperStream final : public sys::Stream {
 public:
  HelperStream(sys::Socket pair, pid_t pid, sys::Deadline end)
      : pair_(sys::MakeSocketStream(std::move(pair))), pid_(pid), end_(end) {}
  ~HelperStream() override {
    pair_->Close();
    Reap(pid_, std::min(sys::DeadlineAfter(kEndGrace), end_));
  }
  HelperStream(const HelperStream&) = delete;
  HelperStream& operator=(const HelperStream&) = delete;

  std::expected<std::size_t, sys::Error> Read(char* buffer, std::size_t size,
                                              sys::Deadline deadline) override {
    return pair_->Read(buffer, size, deadline);
  }
  std::expected<void, sys::Error> Write(std::string_view bytes, sys::Deadline deadline) override {
    return pair_->Write(bytes, deadline);
  }
  bool PeerClosed() override { return pair_->PeerClosed(); }
  void Close() override { pair_->Close(); }

 private:
  std::unique_ptr<sys::Stream> pair_;
  pid_t pid_;
  sys::Deadline end_;
};

// Starts the helper on `network` (the connection) and `plain` (its end of
// the pair). Only async-signal-safe calls happen between fork and exec:
// the arguments are made before.
std::expected<pid_t, std::string> Spawn(const std::vector<std::string>& arguments, int network,
                                        int plain) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.data()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(Errno("cannot start the TLS helper"));
  if (pid == 0) {
    // Copies above 4 first, so that neither dup2 below finds its target
    // taken by the other side; dup2's copies are not closed on exec, every
    // other descriptor of the process is.
    const int network_copy = ::fcntl(network, F_DUPFD_CLOEXEC, kHelperPlainFd + 1);
    const int plain_copy = ::fcntl(plain, F_DUPFD_CLOEXEC, kHelperPlainFd + 1);
    if (network_copy < 0 || plain_copy < 0 || ::dup2(network_copy, kHelperNetworkFd) < 0 ||
        ::dup2(plain_copy, kHelperPlainFd) < 0) {
      ::_exit(126);
    }
    // The request's body and the answer to the web server are not the
    // helper's: it keeps only the error log (standard error).
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// The helper's status line: the session's protocol and cipher, or why
// there is none.
std::expected<TlsSession, std::string> ReadStatus(std::unique_ptr<sys::Stream> stream,
                                                  const TlsRequest& request,
                                                  const std::string& program) {
  sys::LineReader reader(kMaxStatusLine);
  sys::LineRead read = reader.ReadLine(*stream, request.handshake_end);
  if (read.status == sys::LineStatus::kTimedOut) {
    return std::unexpected("handshake: timed out");
  }
  if (read.status != sys::LineStatus::kLine) {
    // No line at all: the helper could not be run (or died).
    return std::unexpected("the TLS helper " + program + " did not answer");
  }
  const std::string line = text::Printable(read.line, kMaxStatusLine);
  if (!line.starts_with("OK ")) {
    std::string reason = line.starts_with("FAIL ") ? line.substr(5) : "bad status: " + line;
    return std::unexpected(reason);
  }
  if (reader.HasBuffered()) return std::unexpected("the server spoke before the hello");
  const std::string rest = line.substr(3);
  return TlsSession{std::move(stream), text::TextBefore(rest, " "), text::TextAfter(rest, " ")};
}

std::expected<TlsSession, std::string> StartHelper(const std::string& program,
                                                   const std::string& ca_location,
                                                   sys::Stream& connection,
                                                   const TlsRequest& request) {
  const int network = connection.Descriptor();
  if (network < 0) return std::unexpected("the connection has no socket to protect");
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(Errno("cannot make the TLS helper's socket pair"));
  }
  sys::Socket ours(pair[0]);
  sys::Socket theirs(pair[1]);
  const sys::Millis handshake =
      std::chrono::duration_cast<sys::Millis>(request.handshake_end - sys::SteadyClock::now());
  auto pid = Spawn({program, std::string(TlsModeName(request.mode)), request.server_name,
                    Millis(handshake), Millis(request.idle_limit), ca_location},
                   network, theirs.fd());
  if (!pid) return std::unexpected(pid.error());
  theirs.Close();
  auto stream = std::make_unique<HelperStream>(std::move(ours), *pid, request.end);
  return ReadStatus(std::move(stream), request, program);
}

}  // namespace

std::string_view TlsModeName(TlsMode mode) {
  switch (mode) {
    case TlsMode::kOff:
      return "off";
    case TlsMode::kMay:
      return "may";
    case TlsMode::kEncrypt:
      return "encrypt";
    case TlsMode::kVerify:
      return "verify";
  }
  return "may";
}

TlsStarter TlsHelperStarter(std::string program, std::string ca_location) {
  return [program = std::move(program), ca_location = std::move(ca_location)](
             sys::Stream& connection, const TlsRequest& request) {
    return StartHelper(program, ca_location, connection, request);
  };
}

}  // namespace relay
