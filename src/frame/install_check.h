// The program's command line for administrators: "quorvel.cgi --version"
// and "quorvel.cgi --check [folder]". Without arguments the program is a
// CGI program (main.cpp).
//
// The check looks at an installation the way a request would find it and
// prints one line per finding, "ok", "warn" or "FAIL", a blank, the subject
// and what was found:
//   settings   which settings file loads (a fall-back is a warning)
//   setting    each value outside its row of the settings table
//   template   each of the ten page templates in _private, and what in one
//              the pages' policy stops (inline handlers, style attributes,
//              blocks holding a tag, ...; page_policy.h)
//   _private   writable (a file is made and removed)
//   key        _private/token.key (no access for others) and _private/aci.key
//   accounts   the accounts folder ("userpath" + "mailboxes/")
//   manager    the manager server's receive and client ports answer
//   manager link  the manager server is on this host (loopback); elsewhere
//              the link carries account data in clear: a warning
//   relay      the mail server of "localmailserver"/"MAILSERVER", or MX use
// The exit status is 1 when any line is FAIL, else 0.
#pragma once

#include <chrono>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "sys/net.h"

namespace frame {

inline constexpr std::string_view kProgramVersion = "1.0.0";

// The ten templates of an installation, in _private.
inline constexpr std::string_view kTemplateFiles[] = {
    "password.htm", "response.htm",     "HostInfo.htm", "Userlist.htm", "userdata.htm",
    "status.htm",   "ServerConfig.htm", "log.htm",      "graphic.htm",  "filestatus.htm"};

struct CheckOptions {
  std::string program_folder;  // ends in "/"
  std::string start_dir;       // QUORVEL_START_DIR, may be empty
  std::chrono::milliseconds connect_limit{3000};
  sys::Connector* connector = &sys::SocketConnector();
};

// Runs every check, writes the findings to `out`; returns the exit status.
int CheckInstallation(const CheckOptions& options, std::ostream& out);

// Handles "--version" and "--check [folder]": sets *exit_status and returns
// true; returns false for any other command line (no arguments: CGI).
// `own_folder` is the program's folder, the default of --check.
bool RunCommandLine(std::span<char* const> arguments, const std::string& own_folder,
                    std::ostream& out, int* exit_status);

}  // namespace frame
