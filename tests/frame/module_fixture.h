// Makes web modules over a temporary program folder, in process.
#pragma once

#include <memory>
#include <span>
#include <sstream>
#include <string>

#include "frame/web_module.h"
#include "temp_folder.h"

namespace frame_test {

inline constexpr char kSettings[] =
    "myip=127.0.0.1\r\nreceiveport=21025\r\nmydomain=example.org\r\n";

class ModuleFixture {
 public:
  explicit ModuleFixture(const std::string& settings = kSettings) {
    if (!settings.empty()) folder.Write("_private/settings.inf", settings);
  }

  // A module for one request; its output goes to `out`.
  std::unique_ptr<frame::TWebModule1> Make(std::span<const frame::Action> actions,
                                           frame::Environment env = {},
                                           frame::ByteSource* input = nullptr) {
    frame::ModuleSeams seams;
    seams.environment = std::move(env);
    seams.input = input;
    seams.output = &out;
    seams.program_folder = folder.path();
    seams.clock = &clock;
    return std::make_unique<frame::TWebModule1>(actions, std::move(seams));
  }

  TempFolder folder;
  frame::FixedClock clock{45000.5};
  frame::StringSink out;
};

}  // namespace frame_test
