#include "sys/error.h"

#include <cstring>

namespace sys {

Error SystemError(int number) { return {ErrorCode::kSystem, number, std::strerror(number)}; }

}  // namespace sys
