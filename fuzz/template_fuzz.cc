// Template filling: a page template (as an installation may hold any) and
// the page values that go into its tags.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "frame/clock.h"
#include "frame/web_module.h"
#include "fuzz_input.h"

namespace {

// Each process gets its own folder, named by its pid, with a minimal settings file; the trailing
// slash lets the module append names directly.
std::string MakeProgramFolder() {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("quorvel-template-fuzz-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder / "_private");
  std::ofstream(folder / "_private/settings.inf")
      << "myip=127.0.0.1\r\nreceiveport=21025\r\nmydomain=example.org\r\n";
  return folder.string() + "/";
}

// Built once and reused by every input, with an empty action list and a fixed clock so filled
// pages do not depend on the time.
frame::TWebModule1& Module() {
  static const frame::FixedClock clock{45000.5};
  static frame::TWebModule1 module = [] {
    frame::ModuleSeams seams;
    seams.program_folder = MakeProgramFolder();
    seams.clock = &clock;
    return frame::TWebModule1(std::span<const frame::Action>{}, std::move(seams));
  }();
  return module;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  // The selector byte is read and dropped, keeping the input layout of the other targets.
  input.Selector();
  frame::TWebModule1& module = Module();
  module.PageValues = frame::ValueList::FromFileText(input.Piece());
  // Each input overwrites the same template file before it is filled.
  std::ofstream(module.ServerSettings.PrivateFolder() + "page.htm", std::ios::binary)
      << input.Rest();
  module.FillTemplate("page.htm");
  return 0;
}
