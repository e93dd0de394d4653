// The program's command line for administrators: "quorvel.cgi --version",
// "quorvel.cgi --check [folder]" and "quorvel.cgi --reset-factor USER". Without arguments the program is a
// CGI program (main.cpp).
//
// The check looks at an installation the way a request would find it and
// prints one line per finding, "ok", "warn" or "FAIL", a blank, the subject
// and what was found:
//   settings   which settings file loads (a fall-back is a warning)
//   setting    each value outside its row of the settings table
//   template   each of the page templates in _private, and what in one
//              the pages' policy stops (inline handlers, style attributes,
//              blocks holding a tag, ...; page_policy.h)
//   _private   writable (a file is made and removed)
//   relay copy the program folder writable (the relay's raw copy)
//   key        _private/token.key (no access for others) and _private/aci.key
//              (readable; the sample key from the sources is a warning)
//   sample     the sample settings.inf unchanged: a warning
//   access     the program, _private and the templates: a user who is not
//              their owner can neither write nor replace them (else the
//              next "--check" run by root runs that user's program);
//              checked as root (no --user), a warning that root judges nothing
//   web server a configuration in /etc (Apache, nginx, lighttpd) whose
//              document root or alias holds or lies in the installation
//   accounts   the accounts folder ("userpath" + "mailboxes/")
//   manager    the manager server's receive and client ports answer
//   manager link  the manager server is on this host (loopback); elsewhere
//              the link carries account data in clear: a warning
//   relay      the mail server of "localmailserver"/"MAILSERVER", or MX use
// "--check --user NAME" (as root) runs every check as NAME, the web
// server's user, the way a request finds the installation.
// The exit status is 1 when any line is FAIL, else 0.
#pragma once

#include <chrono>
#include <iosfwd>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sys/net.h"

namespace frame {

inline constexpr std::string_view kProgramVersion = "1.0.0";

// The templates of an installation, in _private.
inline constexpr std::string_view kTemplateFiles[] = {
    "password.htm", "response.htm",     "HostInfo.htm", "Userlist.htm", "userdata.htm",
    "status.htm",   "ServerConfig.htm", "log.htm",      "graphic.htm",  "filestatus.htm",
    "factor.htm",   "factorcode.htm",   "audit.htm",    "import.htm"};

// Where the web servers of Debian keep the configurations in force: each
// file, and each file inside each folder.
inline constexpr std::string_view kWebServerConfigs[] = {
    "/etc/apache2/apache2.conf",   "/etc/apache2/sites-enabled", "/etc/apache2/conf-enabled",
    "/etc/nginx/nginx.conf",       "/etc/nginx/sites-enabled",   "/etc/nginx/conf.d",
    "/etc/lighttpd/lighttpd.conf", "/etc/lighttpd/conf-enabled"};

struct CheckOptions {
  std::string program_folder;  // ends in "/"
  std::string start_dir;       // QUORVEL_START_DIR, may be empty
  std::vector<std::string> web_server_configs{std::begin(kWebServerConfigs),
                                              std::end(kWebServerConfigs)};
  std::chrono::milliseconds connect_limit{3000};
  sys::Connector* connector = &sys::SocketConnector();
};

// Runs every check, writes the findings to `out`; returns the exit status.
int CheckInstallation(const CheckOptions& options, std::ostream& out);

// Handles "--version", "--check [--user NAME] [folder]" and
// "--reset-factor USER [folder]" (frame/factor_reset.h): sets *exit_status and returns
// true; returns false for any other command line (no arguments: CGI).
// `own_folder` is the program's folder, the default of --check.
bool RunCommandLine(std::span<char* const> arguments, const std::string& own_folder,
                    std::ostream& out, int* exit_status);

}  // namespace frame
