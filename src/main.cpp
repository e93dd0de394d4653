// quorvel.cgi: one CGI request per process. Run from a shell with
// "--version" or "--check [folder]" it serves an administrator instead.
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "action_table.h"
#include "frame/files.h"
#include "frame/install_check.h"
#include "frame/web_module.h"

int main(int argc, char** argv) {
  // A web server may pass the words of a query string as arguments
  // (RFC 3875 4.4); under a web server they are never commands.
  if (std::getenv("GATEWAY_INTERFACE") == nullptr) {
    int exit_status = 0;
    if (frame::RunCommandLine({argv, static_cast<size_t>(argc)}, frame::ExecutableFolder(),
                              std::cout, &exit_status)) {
      return exit_status;
    }
  }
  std::ios::sync_with_stdio(false);
  frame::ModuleSeams seams;
  seams.environment = frame::ProcessEnvironment();
  seams.input = &std::cin;
  seams.output = &std::cout;
  seams.program_folder = frame::ExecutableFolder();
  // Relative paths in the settings (such as "userpath") are read from the
  // program folder, whichever working directory the web server gives; when
  // that fails they follow the web server's.
  if (!seams.program_folder.empty()) {
    [[maybe_unused]] const int ignored = chdir(seams.program_folder.c_str());
  }
  return frame::RunCgi(quorvel::ActionTable(), std::move(seams));
}
