// Runs the built quorvel.cgi as a real CGI process, for integration tests.
//
//   cgitest::Installation install;            // temp folder: program + install/
//   install.WriteFile("_private/settings.inf", "myip=127.0.0.1\r\n...");
//   cgitest::CgiResult result = install.Run({.path_info = "/info"});
//   EXPECT_EQ(result.status_code, 200);
//   EXPECT_EQ(result.body, "...");
//
// An Installation is a fresh temporary folder holding a copy of the built
// program (so its program folder is that folder) and the files of the
// source tree's install/ folder (install/_private/* into _private/).
// Options leave out the sample
// settings or add files. The folder is removed when the object goes.
//
// Run() starts the program with exactly the CGI variables of the request
// (no inherited environment apart from PATH and TZ), writes the body to its
// standard input, and collects standard output and standard error. A
// program still running after `timeout_seconds` is killed and reported.
//
// The paths of the built program and of install/ come from the compile
// definitions QUORVEL_CGI_PATH and QUORVEL_INSTALL_DIR given to this library.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cgitest {

struct CgiRequest {
  std::string path_info{};  // PATH_INFO, e.g. "/info"
  std::string query{};      // QUERY_STRING
  std::string body{};       // written to standard input
  // When set, standard input is this file (its size the default
  // CONTENT_LENGTH) and `body` is not used: a test that sends a large body
  // need not hold it when the program starts (see peak_rss_kb).
  std::string body_file{};
  std::string method{};                       // REQUEST_METHOD; default GET, POST with a body
  std::string script_name = "/quorvel.cgi";   // SCRIPT_NAME
  std::optional<long long> content_length{};  // CONTENT_LENGTH; default body.size() when
                                              // there is a body, absent otherwise
  std::string content_type{};                 // CONTENT_TYPE when not empty; a body
                                              // defaults to a form's type
  std::map<std::string, std::string> env{};   // more variables (override the above)
  int timeout_seconds = 30;
  // RLIMIT_FSIZE of the program (bytes) when set: a write past it fails.
  std::optional<long long> file_size_limit{};
};

struct CgiResult {
  int exit_code = -1;  // -1 when killed or not started
  bool timed_out = false;
  double cpu_seconds = 0;  // user and system time of the program
  // Its largest resident set (ru_maxrss). The count starts at the fork, so
  // it is never below the test process's own size at that moment: a test
  // that reads it keeps itself small.
  long peak_rss_kb = 0;
  std::string output;        // all of standard output
  std::string errors;        // all of standard error
  std::string header_block;  // output up to and including the first CR LF CR LF
  std::string body{};        // output after it
  std::string status_line;   // first header line without its CR LF
  int status_code = 0;       // from "Status: <code> <reason>"; 0 if absent
  std::string reason;        // the text after the code and one blank
  std::vector<std::pair<std::string, std::string>> headers;  // in order, value trimmed

  // Value of the first header named `name` (case-blind); empty when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// Splits raw CGI output into the CgiResult fields (exit code untouched).
void ParseCgiOutput(const std::string& output, CgiResult* result);

struct InstallationOptions {
  bool sample_settings = true;                 // copy install/_private/settings.inf
  bool templates = true;                       // copy the other install/ files
  std::map<std::string, std::string> files{};  // relative path -> content, written last
};

class Installation {
 public:
  Installation();
  explicit Installation(const InstallationOptions& options);
  ~Installation();
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  // The folder, ending in "/".
  const std::string& folder() const { return folder_; }
  std::string Path(const std::string& relative) const { return folder_ + relative; }

  // Creates missing parent folders.
  void WriteFile(const std::string& relative, const std::string& content) const;
  // Empty when the file cannot be read.
  std::string ReadFile(const std::string& relative) const;
  bool Exists(const std::string& relative) const;
  void Remove(const std::string& relative) const;

  CgiResult Run(const CgiRequest& request) const;

 private:
  std::string folder_;
};

// The built program and the source tree's install/ folder.
std::string ProgramPath();
std::string InstallSourceDir();

}  // namespace cgitest
