// manager-sim: listens on a receive port and a client port, prints
// "ports <receive> <client>" once both listen, and serves each connection
// on its own thread until -n sessions have ended, -t seconds have passed,
// or SIGINT/SIGTERM arrives.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include "sim.h"
#include "text/text.h"

namespace managersim {
namespace {

// Printed after every option error, below the message naming the bad argument.
constexpr char kUsage[] =
    "usage: manager-sim --data DIR [--receive-port N] [--client-port N] [--bind ADDR]\n"
    "                   [--demo] [-n SESSIONS] [-t SECONDS]\n"
    "                   [--close-after-greeting] [--stall-ms MS] [--overlong-line]\n"
    "                   [--garbage] [--truncate-aci BYTES] [--fault-on WHAT]\n"
    "Port 0 picks a free port. See tools/manager-sim/README.md.\n";

struct Options {
  std::string data;
  int receive_port = 21025;
  int client_port = 21110;
  std::string bind = "127.0.0.1";
  bool demo = false;
  int64_t sessions = 0;  // 0: no limit
  int64_t seconds = 0;   // 0: no limit
  // The sessions get these faults by reference for as long as they run; Options lives in Run,
  // whose frame never unwinds.
  Faults faults;
};

// Each flag is matched in turn. Flags that take a value consume the next argument through `value`,
// which advances i. A missing or out-of-range number, a flag without its argument, or any unknown
// argument fails with that argument named. --data is the only required option.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](int64_t min, int64_t max) -> std::optional<int64_t> {
      if (i + 1 >= argc) return std::nullopt;
      return text::ParseInteger(argv[++i], min, max);
    };
    auto number = [&](auto* target, int64_t min, int64_t max) {
      auto read = value(min, max);
      // Casts to the target's own type; the min and max checked by ParseInteger keep the number
      // within that type.
      if (read) *target = static_cast<std::remove_pointer_t<decltype(target)>>(*read);
      return read.has_value();
    };
    bool ok = true;
    if (arg == "--data" && i + 1 < argc) {
      options->data = argv[++i];
    } else if (arg == "--bind" && i + 1 < argc) {
      options->bind = argv[++i];
    } else if (arg == "--fault-on" && i + 1 < argc) {
      options->faults.command = text::LowerCase(argv[++i]);
    } else if (arg == "--receive-port") {
      ok = number(&options->receive_port, 0, 65535);
    } else if (arg == "--client-port") {
      ok = number(&options->client_port, 0, 65535);
    } else if (arg == "-n") {
      // -n and -t accept 1 or more, so 0 ("no limit") can only come from the default.
      ok = number(&options->sessions, 1, INT32_MAX);
    } else if (arg == "-t") {
      ok = number(&options->seconds, 1, INT32_MAX);
    } else if (arg == "--stall-ms") {
      ok = number(&options->faults.stall_ms, 0, 3600 * 1000);
    } else if (arg == "--truncate-aci") {
      ok = number(&options->faults.truncate_aci, 0, INT32_MAX);
    } else if (arg == "--demo") {
      options->demo = true;
    } else if (arg == "--close-after-greeting") {
      options->faults.close_after_greeting = true;
    } else if (arg == "--overlong-line") {
      options->faults.overlong_line = true;
    } else if (arg == "--garbage") {
      options->faults.garbage = true;
    } else {
      ok = false;
    }
    if (!ok) {
      *error = "bad or incomplete option " + arg;
      return false;
    }
  }
  if (options->data.empty()) {
    *error = "--data DIR is required";
    return false;
  }
  return true;
}

// A listening socket on `bind`:`port`; -1 with `error` set on failure.
int Listen(const std::string& bind, int port, std::string* error) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, bind.c_str(), &address.sin_addr) != 1) {
    *error = "not an IPv4 address: " + bind;
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  // Lets a restart bind a port still held in TIME_WAIT from an earlier run.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 64) != 0) {
    *error = "cannot listen on " + bind + ":" + std::to_string(port) + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Reads back the port the kernel assigned. This differs from the requested port when 0 was asked
// for.
int BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Set by the signal handler. The accept loop checks it at least every 100 ms, the poll timeout.
std::atomic<bool> stop_requested{false};
void RequestStop(int) { stop_requested = true; }

// Writes README into the data directory with both ports and the demo logons in plain text.
void WriteDemoReadme(const fs::path& data, const DemoCredentials& credentials, int receive_port,
                     int client_port) {
  std::ofstream out(data / "README");
  out << "Manager simulator demo data (" << fs::absolute(data).string() << ")\n"
      << "  receive port " << receive_port << ", client port " << client_port << "\n"
      << "  manager logon:  " << credentials.manager_user
      << "  pass phrase: " << credentials.manager_password << "\n"
      << "  mailbox logon:  " << credentials.user << "  pass phrase: " << credentials.user_password
      << " (every demo mailbox has this pass phrase)\n";
}

int Run(int argc, char** argv) {
  Options options;
  std::string error;
  // Exit code 2 means bad options and 1 means a port could not listen. The client port is tried
  // only if the receive port listens.
  if (!ParseOptions(argc, argv, &options, &error)) {
    std::cerr << "manager-sim: " << error << "\n" << kUsage;
    return 2;
  }
  // Ignoring SIGPIPE makes a write to a closed peer return an error instead of ending the whole
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, RequestStop);
  std::signal(SIGTERM, RequestStop);

  int receive_fd = Listen(options.bind, options.receive_port, &error);
  int client_fd = receive_fd < 0 ? -1 : Listen(options.bind, options.client_port, &error);
  if (receive_fd < 0 || client_fd < 0) {
    std::cerr << "manager-sim: " << error << "\n";
    return 1;
  }
  int receive_port = BoundPort(receive_fd);
  int client_port = BoundPort(client_fd);

  std::error_code ignored;
  // Errors are ignored here; a directory that cannot be made fails later, when Store uses it.
  fs::create_directories(options.data, ignored);
  Store store(options.data);
  // Demo data is filled first, then Prepare is given the ports actually bound, which matters when
  // port 0 was asked for.
  if (options.demo) FillDemoData(store, options.bind, receive_port, client_port);
  store.Prepare(options.bind, receive_port, client_port);

  // This line appears only after both ports listen and the store is prepared, so a process reading
  // it can connect at once. The fflush pushes it out even when stdout is a fully buffered pipe.
  std::printf("ports %d %d\n", receive_port, client_port);
  if (options.demo) {
    DemoCredentials credentials = DemoCredentialsText();
    WriteDemoReadme(options.data, credentials, receive_port, client_port);
    std::printf("manager %s %s\nmailbox %s %s\n", credentials.manager_user.c_str(),
                credentials.manager_password.c_str(), credentials.user.c_str(),
                credentials.user_password.c_str());
  }
  std::fflush(stdout);

  // The deadline is used only when seconds > 0.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds);
  // Atomic because detached session threads increment it; accepted is touched only by this thread.
  std::atomic<int64_t> ended{0};
  int64_t accepted = 0;
  while (!stop_requested) {
    if (options.seconds > 0 && std::chrono::steady_clock::now() >= deadline) break;
    if (options.sessions > 0 && ended >= options.sessions) break;
    pollfd listeners[2] = {{receive_fd, POLLIN, 0}, {client_fd, POLLIN, 0}};
    if (options.sessions > 0 && accepted >= options.sessions) {
      // poll ignores negative descriptors, so no further connections are taken, and the loop keeps
      // turning until ended reaches the limit.
      listeners[0].fd = listeners[1].fd = -1;  // wait for the last ones to end
    }
    // A timeout, or an error such as a signal interrupting poll, just goes round the loop again so
    // that the stop flag and the deadline are rechecked.
    if (poll(listeners, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if ((listeners[i].revents & POLLIN) == 0) continue;
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      int fd = accept4(listeners[i].fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // An answer goes out as several writes; without this the later ones
      // wait for the peer's delayed acknowledgement (about 40 ms each).
      const int nodelay = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
      ++accepted;
      // Stays "?" if inet_ntop fails.
      char peer_text[INET_ADDRSTRLEN] = "?";
      inet_ntop(AF_INET, &peer.sin_addr, peer_text, sizeof peer_text);
      Port port = i == 0 ? Port::kReceive : Port::kClient;
      // fd, port and peer are copied. store, options and ended are taken by reference to locals of
      // Run, which stay valid because Run ends with _exit and never returns.
      std::thread([fd, port, &store, &options, &ended, peer = std::string(peer_text)] {
        ServeConnection(fd, port, store, options.faults, peer);
        ++ended;
      }).detach();
    }
  }
  close(receive_fd);
  close(client_fd);
  std::fflush(nullptr);
  // Connections still open end with the process; their threads are detached.
  _exit(0);
}

}  // namespace
}  // namespace managersim

// Run returns only when startup fails; otherwise the process leaves through _exit.
int main(int argc, char** argv) { return managersim::Run(argc, argv); }
