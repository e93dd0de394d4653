// A security token sealed with an installation's own key, as the program
// seals it, at a chosen expiry: for tests that need a logged-on request
// without a logon through the manager server.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cgi_runner.h"
#include "frame/clock.h"
#include "frame/token.h"
#include "frame/web_module.h"

namespace sectest {

// A token for `user` and `password` that expires at `expiry`, sealed with
// the key of `install`: the frame's own token builder, run with a clock set
// five minutes before `expiry`.
inline std::string MintToken(const cgitest::Installation& install, std::string_view user,
                             std::string_view password, frame::DateTime expiry) {
  frame::FixedClock clock(expiry - frame::kTokenLifetime);
  frame::ModuleSeams seams;
  seams.program_folder = install.folder();
  seams.clock = &clock;
  frame::TWebModule1 module(std::span<const frame::Action>(), std::move(seams));
  return frame::BuildSecurityToken(module, user, password);
}

}  // namespace sectest
