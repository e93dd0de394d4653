// Where a redirect may lead: only to an address inside this program, so that
// a return address taken from a form or a query ("origurl") cannot send the
// browser, with a fresh token in its address, to another site.
#pragma once

#include <string>
#include <string_view>

#include "frame/request.h"

namespace frame {

// A return address that only leads inside this program: a relative path, or
// an absolute one that starts with the script name. Anything else (a scheme
// "x:", "//", a backslash, a control byte or blank) gives script name + path
// info of `request`.
std::string SafeReturnAddress(const Request& request, std::string_view address);

}  // namespace frame
