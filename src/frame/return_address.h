// Where a redirect may lead: only to an address inside this program, so that
// a return address taken from a form or a query ("origurl") cannot send the
// browser, with a fresh token in its address, to another site.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "frame/request.h"

namespace frame {

// The longest return address taken: longer than any link of this program
// (a token is a few hundred bytes), and short enough that a page which
// shows it again costs nothing for a huge one.
inline constexpr std::size_t kMaxReturnAddress = 4096;

// A return address that only leads inside this program: a relative path, or
// an absolute one that starts with the script name, of at most
// kMaxReturnAddress bytes. Anything else (a scheme "x:", "//", a backslash,
// a control byte or blank, a longer one) gives script name + path info of
// `request`.
std::string SafeReturnAddress(const Request& request, std::string_view address);

}  // namespace frame
