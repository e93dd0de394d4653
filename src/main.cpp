// quorvel.cgi: one CGI request per process.
#include <unistd.h>

#include <iostream>

#include "action_table.h"
#include "frame/files.h"
#include "frame/web_module.h"

int main() {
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
