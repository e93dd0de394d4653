// The program's action table: every path bound to the handler of the
// subsystem that owns it, in dispatch order.
#pragma once

#include <span>

#include "frame/web_module.h"

namespace quorvel {

std::span<const frame::Action> ActionTable();

}  // namespace quorvel
