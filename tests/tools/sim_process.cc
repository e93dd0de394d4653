/*
 * Implements the test helper that runs the simulator as a child process and edits its data folder.
 * SimData works on plain text files under one root: passwords, messages and config hold one entry
 * per line, changed in place through ReplaceLine, while account records sit under "mailboxes" in a
 * folder picked from the config's mydomain line. SimProcess makes the root with mkdtemp, forks and
 * execs the simulator with its stdout on a pipe, and reads the first line to learn both ports.
 * Later output stays buffered in pending_ for ReadMoreOutput. The destructor calls Stop before it
 * removes the folder.
 */
#include "sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace simtest {

namespace fs = std::filesystem;

namespace {

// A missing or unreadable file leaves the stream empty, so the result is an empty string rather
// than an error; ReadRecord relies on this.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Splits on '\n', so a missing file gives no lines.
std::vector<std::string> ReadLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    // Strips a trailing '\r', so CRLF files such as the records and LF files give the same lines.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

void AppendLine(const fs::path& path, std::string_view line) {
  // The temporary stream opens the file, creating it when absent, appends the line and closes when
  // the statement ends, so every call reopens the file.
  std::ofstream(path, std::ios::app | std::ios::binary) << line << '\n';
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Replaces the line that starts with `prefix` (compared case-blind), or appends.
void ReplaceLine(const fs::path& path, std::string_view prefix, std::string_view line) {
  // The whole file is read and then rewritten. Only the first matching line is replaced, and later
  // duplicates stay. For example, the prefix "alice@x=" matches the line "ALICE@X=old".
  auto lines = ReadLines(path);
  bool found = false;
  for (auto& existing : lines) {
    if (!found && Lower(existing).starts_with(Lower(prefix))) {
      existing = line;
      found = true;
    }
  }
  if (!found) lines.emplace_back(line);
  // The file is rewritten with LF endings, even when it was read with CRLF.
  std::ofstream out(path, std::ios::trunc | std::ios::binary);
  for (const auto& each : lines) out << each << '\n';
}

}  // namespace

// MANAGER_SIM_PATH is a compile-time macro that must be defined by the build.
std::string SimulatorPath() { return MANAGER_SIM_PATH; }

void SimData::SetPassword(std::string_view user, std::string_view password) {
  // The prefix ends in '=', so setting "al" does not overwrite a line for "alice".
  ReplaceLine(root_ / "passwords", std::string(user) + "=",
              std::string(user) + "=" + std::string(password));
}

fs::path SimData::RecordFolder(std::string_view address) const {
  std::string text(address);
  std::string user = text.substr(0, text.find('@'));
  std::string domain = text.find('@') == std::string::npos ? "" : text.substr(text.find('@') + 1);
  for (const auto& line : ConfigLines()) {
    // substr(9) skips the nine characters of "mydomain=". Both sides are lowered, so the domain is
    // compared case-blind.
    if (Lower(line).starts_with("mydomain=") && Lower(line.substr(9)) == Lower(domain)) {
      return root_ / "mailboxes" / user;
    }
  }
  return root_ / "mailboxes" / domain / user;
}

void SimData::AddAccount(std::string_view address, std::string_view password, int type,
                         std::string_view name, const std::vector<std::string>& extra_lines) {
  // Builds a CRLF record in a set key order. Its address and port keys carry the literal values
  // written here, not the ports the simulator will pick. It then writes the record, stores the
  // pass phrase and resets the message count.
  std::string text(address);
  std::string record = "Userid=" + text.substr(0, text.find('@')) + "\r\n";
  if (!password.empty()) record += "emailpassword=" + std::string(password) + "\r\n";
  record +=
      "LastUpdate=2026-01-05 10:00:00\r\nIPAddress=127.0.0.1\r\nport=21025\r\n"
      "popport=21110\r\nTheirdomain=" +
      text.substr(text.find('@') + 1) + "\r\nclienttype=" + std::to_string(type) + "\r\n";
  if (!name.empty()) record += "Name=" + std::string(name) + "\r\n";
  for (const auto& line : extra_lines) record += line + "\r\n";
  WriteRecordBytes(address, record);
  // The pass phrase is keyed by the full address, not by the Userid part.
  if (!password.empty()) SetPassword(address, password);
  // A fresh account always gets a messages line of "<address> 0 0".
  SetMailCount(address, 0, 0);
}

void SimData::WriteRecordBytes(std::string_view address, std::string_view bytes) {
  fs::path folder = RecordFolder(address);
  // The per-domain folder may not exist yet, so it is created before the record file, which is
  // named "<address>.aci".
  fs::create_directories(folder);
  std::ofstream(folder / (std::string(address) + ".aci"), std::ios::trunc | std::ios::binary)
      << bytes;
}

void SimData::WriteKeyFile(std::string_view address, std::string_view bytes) {
  fs::path folder = RecordFolder(address);
  fs::create_directories(folder);
  std::string text(address);
  // The key file is named after the part before '@' plus " key.kvk", beside the record.
  std::ofstream(folder / (text.substr(0, text.find('@')) + " key.kvk"),
                std::ios::trunc | std::ios::binary)
      << bytes;
}

bool SimData::HasRecord(std::string_view address) const {
  return fs::exists(RecordFolder(address) / (std::string(address) + ".aci"));
}

std::string SimData::ReadRecord(std::string_view address) const {
  return ReadFile(RecordFolder(address) / (std::string(address) + ".aci"));
}

void SimData::SetMailCount(std::string_view address, int64_t messages, int64_t bytes) {
  ReplaceLine(root_ / "messages", std::string(address) + " ",
              std::string(address) + " " + std::to_string(messages) + " " + std::to_string(bytes));
}

void SimData::SetConfig(std::string_view key, std::string_view value) {
  ReplaceLine(root_ / "config", std::string(key) + "=",
              std::string(key) + "=" + std::string(value));
}

void SimData::SetServices(const std::vector<std::string>& lines) {
  // Replaces the whole services file; an empty vector leaves it empty.
  std::ofstream out(root_ / "services", std::ios::trunc | std::ios::binary);
  for (const auto& line : lines) out << line << '\n';
}

void SimData::AppendEvents(const std::vector<std::string>& lines) {
  // Each line reopens the file through AppendLine.
  for (const auto& line : lines) AppendLine(root_ / "events.log", line);
}

std::vector<std::string> SimData::ReceivedLines() const {
  return ReadLines(root_ / "received.log");
}
std::vector<std::string> SimData::EventLines() const { return ReadLines(root_ / "events.log"); }
std::vector<std::string> SimData::ConfigLines() const { return ReadLines(root_ / "config"); }

SimProcess::SimProcess()
    : data_([] {
        // Runs inside the member initialiser, so data_ has its root before the body runs. mkdtemp
        // fills in the Xs in place, which is why it gets pattern.data(). On failure the root stays
        // empty, and Start and the destructor check for that.
        std::string pattern = (fs::temp_directory_path() / "manager-sim-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) return fs::path();
        return fs::path(pattern);
      }()) {
  if (!data_.root().empty()) data_.SetPassword("manager", kManagerPassword);
}

SimProcess::~SimProcess() {
  // Stops the child before removing the folder it works in. The error_code overload keeps
  // remove_all from throwing out of the destructor.
  Stop();
  std::error_code ignored;
  if (!data_.root().empty()) fs::remove_all(data_.root(), ignored);
}

bool SimProcess::Start(const std::vector<std::string>& extra_args) {
  if (data_.root().empty()) {
    error_ = "no temporary data folder";
    return false;
  }
  // Port 0 lets the system pick both ports; the chosen ones are reported on the simulator's first
  // output line.
  std::vector<std::string> args = {
      SimulatorPath(),  "--data", data_.root().string(), "--bind", "127.0.0.1",
      "--receive-port", "0",      "--client-port",       "0"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  int pipe_fds[2];
  // O_CLOEXEC keeps these descriptors out of other children. dup2 clears that flag on the new
  // stdout, so the simulator can still write to it.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return false;
  }
  pid_ = fork();
  // In the child, stdout becomes the pipe's write end and argv points into the buffers of args.
  // Exit code 127 follows only a failed execv, which the parent sees as end of file.
  if (pid_ == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent closes its write end so read returns 0 once the child's copy is gone. This happens
  // before the fork check, and Stop later closes the read end.
  close(pipe_fds[1]);
  output_fd_ = pipe_fds[0];
  if (pid_ < 0) {
    error_ = "fork failed";
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pending_.find('\n') == std::string::npos) {
    // The remaining time is recomputed on every pass, so the 10 s limit covers the whole wait and
    // not each read.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    pollfd poller{output_fd_, POLLIN, 0};
    char chunk[512];
    ssize_t n = 0;
    // Fails on an expired deadline, a poll timeout or error, or a read that returns end of file or
    // an error. Stop then kills the child and closes the pipe.
    if (left <= 0 || poll(&poller, 1, left) <= 0 ||
        (n = read(output_fd_, chunk, sizeof chunk)) <= 0) {
      error_ = "no ports line from " + args[0];
      Stop();
      return false;
    }
    pending_.append(chunk, static_cast<size_t>(n));
  }
  // Anything after the first line stays in pending_ for ReadMoreOutput.
  std::string line = pending_.substr(0, pending_.find('\n'));
  pending_.erase(0, line.size() + 1);
  unsigned receive = 0, client = 0;
  // Example: "ports 40123 40124" gives receive 40123 and client 40124. Any other shape stops the
  // child.
  if (std::sscanf(line.c_str(), "ports %u %u", &receive, &client) != 2) {
    error_ = "unexpected first line: " + line;
    Stop();
    return false;
  }
  receive_port_ = static_cast<uint16_t>(receive);
  client_port_ = static_cast<uint16_t>(client);
  return true;
}

// Returns every complete line that is already buffered or arrives before the deadline. It ends
// early on end of file. A partial line stays in pending_, and a closed pipe gives no lines. With
// wait_ms 0, only the lines already buffered come back.
std::vector<std::string> SimProcess::ReadMoreOutput(int wait_ms) {
  std::vector<std::string> lines;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (output_fd_ >= 0) {
    size_t lf;
    while ((lf = pending_.find('\n')) != std::string::npos) {
      lines.push_back(pending_.substr(0, lf));
      pending_.erase(0, lf + 1);
    }
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    pollfd poller{output_fd_, POLLIN, 0};
    char chunk[512];
    ssize_t n = 0;
    if (left <= 0 || poll(&poller, 1, left) <= 0 ||
        (n = read(output_fd_, chunk, sizeof chunk)) <= 0) {
      break;
    }
    pending_.append(chunk, static_cast<size_t>(n));
  }
  return lines;
}

bool SimProcess::Exited() {
  // pid_ is -1 both before Start and after a reap, so a process that never started counts as
  // ended.
  if (pid_ <= 0) return true;
  int status = 0;
  // WNOHANG makes this a check that does not block. Reaping here also stops Stop from signalling
  // the pid later.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return true;
  }
  return false;
}

void SimProcess::Stop() {
  // Sends SIGTERM, then waits with blocking. Resetting pid_ and the descriptor makes repeated
  // calls do nothing.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (output_fd_ >= 0) {
    close(output_fd_);
    output_fd_ = -1;
  }
}

}  // namespace simtest
