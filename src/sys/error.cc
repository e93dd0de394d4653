/*
 * Makes sys::Error values from errno numbers with strerror's text, for files prefixed with the
 * failed action and path.
 */
#include "sys/error.h"

#include <cstring>

namespace sys {

Error SystemError(int number) { return {ErrorCode::kSystem, number, std::strerror(number)}; }

Error FileError(std::string_view verb, const std::string& path, int number) {
  Error error = SystemError(number);
  error.message = "Cannot " + std::string(verb) + " file \"" + path + "\". " + error.message;
  return error;
}

}  // namespace sys
