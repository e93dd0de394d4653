// "quorvel.cgi --reset-factor USER [folder]": switches a user's second
// factor off from the host's shell, the one way to reset the manager's
// (never through the web: a stolen pass phrase must not undo it).
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "frame/clock.h"

namespace frame {

// Removes `user`'s second factor in the installation at `program_folder`
// (ends in "/") and audits it as done on the host at `now`. Run as root,
// it first becomes the owner of _private, so every file it touches stays
// the web server's. Prints one line; returns the exit status (0 done or
// nothing to do, 1 failed).
int ResetFactorCommand(std::string_view user, const std::string& program_folder, DateTime now,
                       std::ostream& out);

}  // namespace frame
