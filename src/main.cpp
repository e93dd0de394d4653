// quorvel.cgi: one CGI request per process. Run from a shell with
// "--version" or "--check [folder]" it serves an administrator instead.
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "action_table.h"
#include "frame/files.h"
#include "frame/install_check.h"
#include "frame/io.h"
#include "frame/web_module.h"

int main(int argc, char** argv) {
  // A web server may pass the words of a query string as arguments
  // (RFC 3875 4.4); under a web server they are never commands.
  if (std::getenv("GATEWAY_INTERFACE") == nullptr) {
    int exit_status = 0;
    std::ostringstream report;
    if (frame::RunCommandLine({argv, static_cast<size_t>(argc)}, frame::ExecutableFolder(),
                              report, &exit_status)) {
      frame::FdSink(STDOUT_FILENO).Write(report.str());
      return exit_status;
    }
  }
  frame::FdSource input(STDIN_FILENO);
  frame::FdSink output(STDOUT_FILENO);
  frame::ModuleSeams seams;
  seams.environment = frame::ProcessEnvironment();
  seams.input = &input;
  seams.output = &output;
  seams.program_folder = frame::ExecutableFolder();
  // Relative paths in the settings (such as "userpath") are read from the
  // program folder, whichever working directory the web server gives; when
  // that fails they follow the web server's.
  if (!seams.program_folder.empty()) {
    [[maybe_unused]] const int ignored = chdir(seams.program_folder.c_str());
  }
  return frame::RunCgi(quorvel::ActionTable(), std::move(seams));
}
