/*
 * Runs the built program as a child process with a CGI environment and captures what it writes.
 * Installation fills a fresh temporary folder with a copy of the program and the chosen install
 * files, and removes it on destruction. Run builds the variables with EnvironmentOf, forks with
 * three pipes, and lets Exchange feed standard input and drain both outputs until a deadline. It
 * then reaps the child with its resource usage and splits the raw output with ParseCgiOutput.
 * FailOnSanitizerReport aborts the test process when standard error holds a sanitizer report.
 */
#include "cgi_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace cgitest {
namespace fs = std::filesystem;
namespace {

// Takes a copy and lowercases it byte by byte; the cast to unsigned char keeps bytes above 127 out
// of tolower's undefined negative range.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Strips only spaces and tabs, not CR or LF; an all-blank string gives an empty one. Example: " a
// b\t" has first 1 and last 3, so substr(1, 3) is "a b".
std::string TrimBlanks(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A sanitizer build of the program reports a fault on its standard error,
// often after the answer is complete; no test may pass over it unseen.
void FailOnSanitizerReport(const std::string& errors) {
  // std::abort ends the whole test binary rather than failing one test, so a report is seen even
  // when every expectation of the test held.
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
    if (errors.find(mark) != std::string::npos) {
      std::fprintf(stderr, "quorvel.cgi reported a fault:\n%s\n", errors.c_str());
      std::abort();
    }
  }
}

// Later assignments replace earlier ones, so request.env, applied last, can override any variable
// set here. Only the five listed variables come from the test's own environment.
std::map<std::string, std::string> EnvironmentOf(const CgiRequest& request) {
  std::map<std::string, std::string> env;
  // The sanitizers' options reach the program in a sanitizer build.
  for (const char* keep : {"PATH", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = getenv(keep)) env[keep] = value;
  }
  env["GATEWAY_INTERFACE"] = "CGI/1.1";
  env["SERVER_PROTOCOL"] = "HTTP/1.1";
  env["SERVER_NAME"] = "127.0.0.1";
  env["SERVER_PORT"] = "80";
  env["REMOTE_ADDR"] = "127.0.0.1";
  env["SCRIPT_NAME"] = request.script_name;
  env["PATH_INFO"] = request.path_info;
  env["QUERY_STRING"] = request.query;
  const bool has_body = !request.body.empty() || !request.body_file.empty();
  // An explicit method always wins, even "GET" with a body; otherwise a body or body file gives
  // POST and no body gives GET.
  env["REQUEST_METHOD"] = !request.method.empty() ? request.method : has_body ? "POST" : "GET";
  // An explicit length is used even when it disagrees with the body, which lets a test state a
  // false length; with no body and no explicit length, CONTENT_LENGTH is left out entirely.
  if (request.content_length) {
    env["CONTENT_LENGTH"] = std::to_string(*request.content_length);
  } else if (!request.body_file.empty()) {
    env["CONTENT_LENGTH"] = std::to_string(fs::file_size(request.body_file));
  } else if (has_body) {
    env["CONTENT_LENGTH"] = std::to_string(request.body.size());
  }
  if (!request.content_type.empty()) {
    env["CONTENT_TYPE"] = request.content_type;
  } else if (has_body) {
    env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
  }
  for (const auto& [name, value] : request.env) env[name] = value;
  return env;
}

// A monotonic clock, so the deadline is not moved by changes to the wall clock.
double SecondsNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

// Feeds `input` to fd_in and drains fd_out/fd_err until both close or the
// deadline passes; false on time-out.
bool Exchange(int fd_in, int fd_out, int fd_err, const std::string& input, double deadline,
              std::string* out, std::string* err) {
  // Counts the bytes of `input` already accepted by the pipe, so partial writes resume where they
  // stopped.
  size_t written = 0;
  // With nothing to send, standard input is closed at once so the program reads end-of-file
  // instead of waiting.
  if (input.empty()) {
    close(fd_in);
    fd_in = -1;
  }
  char buffer[65536];
  // Ends only when both output pipes have closed; standard input may still be open then.
  while (fd_out >= 0 || fd_err >= 0) {
    pollfd fds[3];
    int n = 0;
    int in_slot = -1, out_slot = -1, err_slot = -1;
    // Slots are assigned in order so the poll array stays packed and n is its length.
    if (fd_in >= 0) fds[in_slot = n++] = {fd_in, POLLOUT, 0};
    if (fd_out >= 0) fds[out_slot = n++] = {fd_out, POLLIN, 0};
    if (fd_err >= 0) fds[err_slot = n++] = {fd_err, POLLIN, 0};
    // Whole milliseconds left; 0.0004 s rounds down to 0 and counts as a time-out. After EINTR the
    // revents fields keep their zeros, so nothing is read or written and the wait is recomputed.
    const int wait_ms = static_cast<int>((deadline - SecondsNow()) * 1000);
    if (wait_ms <= 0 || (poll(fds, n, wait_ms) < 0 && errno != EINTR)) {
      for (int fd : {fd_in, fd_out, fd_err}) {
        if (fd >= 0) close(fd);
      }
      return false;
    }
    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      const ssize_t k = write(fd_in, input.data() + written, input.size() - written);
      if (k > 0) written += static_cast<size_t>(k);
      // With SIGPIPE ignored, a write to a program that closed its input fails with an error
      // instead of killing the tests, and the pipe is closed.
      if (k < 0 || written == input.size()) {  // done, or the program stopped reading
        close(fd_in);
        fd_in = -1;
      }
    }
    // One read per ready pipe per round; end-of-file or any error except EINTR closes that pipe,
    // which is how the loop learns the program is done.
    auto drain = [&](int slot, int& fd, std::string* sink) {
      if (slot < 0 || fds[slot].revents == 0) return;
      const ssize_t k = read(fd, buffer, sizeof buffer);
      if (k > 0) {
        sink->append(buffer, static_cast<size_t>(k));
      } else if (k == 0 || errno != EINTR) {
        close(fd);
        fd = -1;
      }
    };
    drain(out_slot, fd_out, out);
    drain(err_slot, fd_err, err);
  }
  // Still open when the program closed both outputs without reading all of its input.
  if (fd_in >= 0) close(fd_in);
  return true;
}

}  // namespace

std::string ProgramPath() { return QUORVEL_CGI_PATH; }
std::string InstallSourceDir() { return QUORVEL_INSTALL_DIR; }

// Returns the first match only; an empty result cannot tell a missing header from an empty value,
// which HasHeader does.
std::string CgiResult::Header(const std::string& name) const {
  for (const auto& [header, value] : headers) {
    if (Lower(header) == Lower(name)) return value;
  }
  return std::string();
}

bool CgiResult::HasHeader(const std::string& name) const {
  for (const auto& header : headers) {
    if (Lower(header.first) == Lower(name)) return true;
  }
  return false;
}

// The header block includes the first CR LF CR LF; without one the whole output counts as headers
// and the body is empty. Example: "Status: 200 OK\r\n\r\nhi" gives end 14, split 18, body "hi".
void ParseCgiOutput(const std::string& output, CgiResult* result) {
  result->output = output;
  const size_t end = output.find("\r\n\r\n");
  const size_t split = end == std::string::npos ? output.size() : end + 4;
  result->header_block = output.substr(0, split);
  result->body = output.substr(split);
  result->headers.clear();
  std::istringstream lines(result->header_block);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    // The first line becomes status_line whether or not it holds a colon.
    if (first) result->status_line = line;
    first = false;
    const size_t colon = line.find(':');
    // Splits at the first colon, so "Status: 413 Too Large: body ..." keeps its later colons in
    // the value.
    if (colon == std::string::npos) continue;
    result->headers.emplace_back(line.substr(0, colon), TrimBlanks(line.substr(colon + 1)));
  }
  result->status_code = 0;
  result->reason.clear();
  const std::string status = result->Header("Status");
  if (!status.empty()) {
    // atoi reads the leading digits, giving 413 from "413 Too Large: ...", and reason is
    // everything after the first blank.
    result->status_code = std::atoi(status.c_str());
    const size_t blank = status.find(' ');
    if (blank != std::string::npos) result->reason = status.substr(blank + 1);
  }
}

Installation::Installation() : Installation(InstallationOptions()) {}

// mkdtemp fills in the XXXXXX in place; folder_ ends in "/" so Path can simply append.
Installation::Installation(const InstallationOptions& options) {
  std::string pattern = (fs::temp_directory_path() / "quorvel-cgi-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern + "/";
  fs::copy_file(ProgramPath(), Path("quorvel.cgi"));
  fs::create_directories(Path("_private"));
  const fs::path source = InstallSourceDir();
  std::error_code ignored;
  // The error_code overload makes a missing source folder yield no entries instead of throwing.
  for (const auto& entry : fs::directory_iterator(source / "_private", ignored)) {
    const std::string name = entry.path().filename().string();
    const bool settings = name == "settings.inf";
    // settings.inf follows sample_settings; every other entry follows templates.
    if (settings ? options.sample_settings : options.templates) {
      fs::copy_file(entry.path(), Path("_private/" + name));
    }
  }
  // Written after the copies, and WriteFile truncates, so these replace any copied file of the
  // same name.
  for (const auto& [relative, content] : options.files) WriteFile(relative, content);
}

Installation::~Installation() {
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

void Installation::WriteFile(const std::string& relative, const std::string& content) const {
  const fs::path path = Path(relative);
  fs::create_directories(path.parent_path());
  // Binary mode keeps CR LF line ends byte for byte.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
}

std::string Installation::ReadFile(const std::string& relative) const {
  std::ifstream file(Path(relative), std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

bool Installation::Exists(const std::string& relative) const { return fs::exists(Path(relative)); }

void Installation::Remove(const std::string& relative) const {
  std::error_code ignored;
  fs::remove_all(Path(relative), ignored);
}

CgiResult Installation::Run(const CgiRequest& request) const {
  // Process-wide, and it stays in force after Run returns.
  signal(SIGPIPE, SIG_IGN);  // the program may stop reading its input early
  CgiResult result;
  std::vector<std::string> env_text;
  for (const auto& [name, value] : EnvironmentOf(request)) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string program = Path("quorvel.cgi");

  int in[2], out[2], err[2];
  // O_CLOEXEC closes every unused pipe end in the child at exec, while the dup2 copies on 0, 1 and
  // 2 stay open; so the parent sees end-of-file when the program exits.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int input =
        request.body_file.empty() ? in[0] : open(request.body_file.c_str(), O_RDONLY | O_CLOEXEC);
    // _exit skips the test process's exit handlers in the child; 126 marks a setup failure and 127
    // a failed execve.
    if (input < 0) _exit(126);
    dup2(input, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (chdir(folder_.c_str()) != 0) _exit(126);
    if (request.file_size_limit) {
      const rlimit limit{static_cast<rlim_t>(*request.file_size_limit),
                         static_cast<rlim_t>(*request.file_size_limit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  // The parent drops the child's ends; otherwise the output pipes would never reach end-of-file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // With a body file the child reads the file directly, so the empty input makes Exchange close
  // in[1] at once.
  const bool finished =
      Exchange(in[1], out[0], err[0], request.body_file.empty() ? request.body : std::string(),
               SecondsNow() + request.timeout_seconds, &result.output, &result.errors);
  if (!finished) {
    // A killed child is not WIFEXITED, so exit_code becomes -1 below.
    kill(pid, SIGKILL);
    result.timed_out = true;
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  // Seconds and microseconds are summed separately: 1 s 900000 µs plus 0 s 200000 µs gives 1 + 1.1
  // = 2.1.
  result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  result.peak_rss_kb = usage.ru_maxrss;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ParseCgiOutput(std::string(result.output), &result);
  // Checked after a time-out too, with whatever standard error was collected.
  FailOnSanitizerReport(result.errors);
  return result;
}

}  // namespace cgitest
