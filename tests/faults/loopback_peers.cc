/*
 * Runs small network and mount fakes for fault tests. ScriptedSmtp and FakeNameServer open their
 * sockets in the constructor and start a serving thread when that succeeds. Each destructor sets
 * stop_, joins the thread and closes the sockets, and tests read what the SMTP peer saw through
 * mutex-guarded copies. Waits go through WaitReadable, which polls in 20 ms steps so a stop
 * request is noticed quickly. The DNS helpers build replies byte by byte from the query's own
 * header and question, shaped by a DnsFault. EnterPrivateMounts enters a private mount namespace
 * once per process, and ScopedMount mounts a read-only bind or a tmpfs there and detaches it when
 * destroyed.
 */
#include "loopback_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace faulttest {
namespace {

constexpr int kPatienceMs = 10000;  // longest wait for a client

// Returns a bound socket, or -1 with nothing left open when the address does not parse or bind or
// listen fails; port 0 lets the system choose, and PortOf reads the choice back.
int Listen(const std::string& address, uint16_t port, int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A listener may follow one whose connections linger; UDP shares nothing.
  const int yes = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 8) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in where{};
  socklen_t size = sizeof where;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size);
  return ntohs(where.sin_port);
}

// Waits for `fd` to be readable, in short steps so that `stop` is seen.
bool WaitReadable(int fd, const std::atomic<bool>& stop, int patience_ms = kPatienceMs) {
  // Patience counts 20 ms poll slices, so the default 10000 ms means at most 500 polls; a failed
  // poll also counts as a slice.
  for (int waited = 0; waited < patience_ms && !stop; waited += 20) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) return true;
  }
  return false;
}

void SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; on an error or a zero send the rest
    // is dropped without notice.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Reads one line (without CR LF) from `fd`, keeping what follows in *pending.
bool ReadLine(int fd, std::string* pending, std::string* line, const std::atomic<bool>& stop) {
  for (;;) {
    // Lines already in pending are handed out before any new read, so one recv that brings several
    // lines serves several calls.
    const std::size_t end = pending->find("\r\n");
    if (end != std::string::npos) {
      *line = pending->substr(0, end);
      pending->erase(0, end + 2);
      return true;
    }
    // A stop, 10 s of silence, a closed peer or a receive error all give false, and a partial line
    // stays in pending.
    if (!WaitReadable(fd, stop)) return false;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending->append(buffer, static_cast<std::size_t>(n));
  }
}

// ---- DNS messages

void Put16(std::string* out, unsigned value) {
  // Writes the low 16 bits big-endian: 0xc00c gives 0xc0, then 0x0c.
  out->push_back(static_cast<char>(value >> 8));
  out->push_back(static_cast<char>(value & 0xff));
}

// "mx.example" becomes length 2, "mx", length 7, "example", then a zero byte, for 12 bytes in all.
std::string WireName(const std::string& name) {
  std::string out;
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<char>(dot - start));
    out += name.substr(start, dot - start);
    start = dot + 1;
  }
  out.push_back('\0');
  return out;
}

// The reply to `query` (one question, nothing after it) with `flags`
// (QR and RD set here) and `answers` records already encoded.
std::string Reply(const std::string& query, unsigned flags, int answer_count,
                  const std::string& answers) {
  // A query shorter than the 12-byte header gets an empty reply, which the UDP server treats as no
  // answer.
  if (query.size() < 12) return std::string();
  std::string out = query.substr(0, 2);
  Put16(&out, 0x8100 | 0x0080 | flags);  // QR, RD, RA
  // The reply holds one question, answer_count answers and no other records; the question is
  // copied from byte 12 to the end of the query.
  Put16(&out, 1);
  Put16(&out, static_cast<unsigned>(answer_count));
  Put16(&out, 0);
  Put16(&out, 0);
  out += query.substr(12);
  out += answers;
  return out;
}

std::string MxRecord(const std::string& exchanger) {
  std::string record;
  // 0xc00c is a compression pointer to offset 12, where the copied question name begins.
  Put16(&record, 0xc00c);  // the name of the question
  Put16(&record, 15);      // MX
  Put16(&record, 1);       // IN
  // The 32-bit TTL is written as two halves, 0 and 60.
  Put16(&record, 0);
  Put16(&record, 60);  // TTL
  const std::string name = WireName(exchanger);
  Put16(&record, static_cast<unsigned>(2 + name.size()));
  Put16(&record, 10);
  return record + name;
}

std::string FaultyReply(const std::string& query, DnsFault fault) {
  switch (fault) {
    case DnsFault::kSilent:
      return std::string();
    case DnsFault::kServFail:
      // 2 in the low bits is the SERVFAIL code; 0x0200 below is the truncation bit, which tells a
      // client to retry over TCP.
      return Reply(query, 2, 0, "");
    case DnsFault::kTruncated:
      return Reply(query, 0x0200, 0, "");
    case DnsFault::kMalformed: {
      std::string record = MxRecord("mx.example");
      // The record is 12 header bytes, a 2-byte preference and a 12-byte name, so its data length
      // is 14; cutting it to 16 bytes leaves only 4 of those 14.
      record.resize(16);  // the data length says more than follows
      return Reply(query, 0, 1, record);
    }
  }
  return std::string();
}

}  // namespace

// ---- ScriptedSmtp

ScriptedSmtp::ScriptedSmtp(std::map<std::string, std::string> script, const std::string& address,
                           uint16_t port)
    : script_(std::move(script)) {
  listener_ = Listen(address, port, SOCK_STREAM);
  if (listener_ < 0) return;
  port_ = PortOf(listener_);
  // The thread starts last, once listener_ and port_ hold their final values.
  thread_ = std::thread([this] { Serve(); });
}

ScriptedSmtp::~ScriptedSmtp() {
  // stop_ is set before the join so the thread notices it within one poll slice; the listener is
  // closed only after the thread is gone.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

std::string ScriptedSmtp::transcript() {
  // The copy is made under the lock because the serving thread appends while a test reads.
  std::lock_guard lock(mutex_);
  return transcript_;
}

std::string ScriptedSmtp::messages() {
  std::lock_guard lock(mutex_);
  return messages_;
}

// Steps are "greeting", "." for the end of message data, or a command verb; an unscripted step
// gets the fallback.
std::string ScriptedSmtp::Answer(const std::string& step, const std::string& fallback) const {
  const auto found = script_.find(step);
  return found == script_.end() ? fallback : found->second;
}

void ScriptedSmtp::Serve() {
  while (!stop_) {
    // Connections are served one at a time, each to its end before the next accept.
    if (!WaitReadable(listener_, stop_, 50)) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Session(fd);
    ::close(fd);
  }
}

void ScriptedSmtp::Session(int fd) {
  // Sends `answer`; false when the session ends with it (closed or stalled).
  auto respond = [&](const std::string& answer) {
    // kClose ends without sending; kStall discards input without answering until the client
    // closes, goes silent for 10 s, or stop_ is set.
    if (answer == kClose) return false;
    if (answer == kStall) {
      char sink[256];
      while (WaitReadable(fd, stop_) && ::recv(fd, sink, sizeof sink, 0) > 0) {
      }
      return false;
    }
    SendAll(fd, answer);
    return true;
  };
  if (!respond(Answer("greeting", "220 fake ESMTP\r\n"))) return;
  std::string pending, line, data;
  bool in_data = false;
  while (ReadLine(fd, &pending, &line, stop_)) {
    if (in_data) {
      if (line != ".") {
        data += line + "\r\n";
        continue;
      }
      in_data = false;
      const std::string answer = Answer(".", "250 queued\r\n");
      {
        std::lock_guard lock(mutex_);
        transcript_ += ".\r\n";
        // A message is kept only when the answer to "." starts with 250, so a scripted rejection
        // leaves messages() unchanged.
        if (answer.starts_with("250")) messages_ += data;
      }
      data.clear();
      if (!respond(answer)) return;
      continue;
    }
    // "MAIL FROM:<a@b>" gives "MAIL", and a line with no space or colon is its own verb; matching
    // is exact, so "quit" is not QUIT.
    const std::string verb = line.substr(0, line.find_first_of(" :"));
    {
      std::lock_guard lock(mutex_);
      transcript_ += line + "\r\n";
    }
    const std::string fallback = verb == "DATA"   ? "354 go ahead\r\n"
                                 : verb == "QUIT" ? "221 bye\r\n"
                                                  : "250 ok\r\n";
    const std::string answer = Answer(verb, fallback);
    if (!respond(answer) || verb == "QUIT") return;
    // Data mode starts only when DATA is answered with 354; any other answer keeps reading
    // commands.
    if (verb == "DATA" && answer.starts_with("354")) in_data = true;
  }
}

// ---- FakeNameServer

FakeNameServer::FakeNameServer(const std::string& address, DnsFault fault,
                               std::string tcp_exchanger)
    : fault_(fault), tcp_exchanger_(std::move(tcp_exchanger)) {
  udp_ = Listen(address, 53, SOCK_DGRAM);
  tcp_ = Listen(address, 53, SOCK_STREAM);
  if (ok()) thread_ = std::thread([this] { Serve(); });
}

FakeNameServer::~FakeNameServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (udp_ >= 0) ::close(udp_);
  if (tcp_ >= 0) ::close(tcp_);
}

void FakeNameServer::Serve() {
  while (!stop_) {
    // UDP is handled before TCP in each pass, and a TCP exchange holds up UDP until it ends.
    pollfd fds[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
    if (::poll(fds, 2, 20) <= 0) continue;
    if (fds[0].revents != 0) {
      char buffer[512];
      sockaddr_storage from{};
      socklen_t from_size = sizeof from;
      const ssize_t n = ::recvfrom(udp_, buffer, sizeof buffer, 0,
                                   reinterpret_cast<sockaddr*>(&from), &from_size);
      if (n <= 0) continue;
      // Every datagram is counted, including those kSilent leaves unanswered.
      ++udp_questions_;
      const std::string reply =
          FaultyReply(std::string(buffer, static_cast<std::size_t>(n)), fault_);
      if (!reply.empty()) {
        ::sendto(udp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                 from_size);
      }
    }
    if (fds[1].revents != 0) ServeTcp();
  }
}

void FakeNameServer::ServeTcp() {
  const int fd = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::string query;
  char buffer[1024];
  // A TCP message starts with a 2-byte big-endian length, and reading stops once that many bytes
  // follow it, after 2 s without data, or when the peer closes.
  while (WaitReadable(fd, stop_, 2000)) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    query.append(buffer, static_cast<std::size_t>(n));
    if (query.size() >= 2 && query.size() >= 2u + ((static_cast<unsigned char>(query[0]) << 8) |
                                                   static_cast<unsigned char>(query[1]))) {
      break;
    }
  }
  ++tcp_questions_;
  // TCP answers ignore fault_: with an exchanger set, the prefix is stripped, one MX record naming
  // it is added and the reply is framed with its own length; without one, the connection closes
  // unanswered.
  if (!tcp_exchanger_.empty() && query.size() > 2) {
    const std::string reply = Reply(query.substr(2), 0, 1, MxRecord(tcp_exchanger_));
    std::string framed;
    Put16(&framed, static_cast<unsigned>(reply.size()));
    SendAll(fd, framed + reply);
  }
  ::close(fd);
}

std::string LoopbackAddress(int first) {
  return "127." + std::to_string(first) + "." + std::to_string(getpid() % 250 + 1) + ".1";
}

// ---- Mounts

bool EnterPrivateMounts(std::string* why) {
  // The outcome lives in statics, so the namespace is entered at most once and later calls get the
  // same result and reason.
  static int entered = -1;  // -1 not tried, 0 failed, 1 in
  static std::string failure;
  if (entered < 0) {
    if (geteuid() != 0) {
      failure = "needs root";
    } else if (::unshare(CLONE_NEWNS) != 0) {
      failure = std::string("unshare: ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failure = std::string("private mounts: ") + std::strerror(errno);
    }
    entered = failure.empty() ? 1 : 0;
  }
  if (why != nullptr) *why = failure;
  return entered == 1;
}

ScopedMount ScopedMount::ReadOnly(const std::string& path) {
  std::string why;
  // An empty path marks a ScopedMount that owns nothing and only carries the reason.
  if (!EnterPrivateMounts(&why)) return ScopedMount("", why);
  if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return ScopedMount("", std::string("bind: ") + std::strerror(errno));
  }
  // The read-only flag takes effect on a bind only through this separate remount.
  if (::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    const std::string error = std::string("read-only: ") + std::strerror(errno);
    ::umount2(path.c_str(), MNT_DETACH);
    return ScopedMount("", error);
  }
  return ScopedMount(path, "");
}

ScopedMount ScopedMount::Tmpfs(const std::string& path, std::size_t bytes) {
  std::string why;
  if (!EnterPrivateMounts(&why)) return ScopedMount("", why);
  // For bytes 65536 the options read "size=65536,mode=0755".
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("faulttest", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return ScopedMount("", std::string("tmpfs: ") + std::strerror(errno));
  }
  return ScopedMount(path, "");
}

ScopedMount::~ScopedMount() {
  // MNT_DETACH unmounts lazily, so it succeeds even while files under the path are open.
  if (!path_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
}

}  // namespace faulttest
