#include "frame/return_address.h"

namespace frame {

std::string SafeReturnAddress(const Request& request, std::string_view address) {
  const std::string own = request.ScriptName() + request.PathInfo();
  for (const char c : address) {
    // Browsers drop blanks and control bytes inside a URL and read "\" as
    // "/", which would turn "/\t/x" or "/\x" into another site's "//x".
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f || c == '\\') return own;
  }
  if (address.starts_with("//")) return own;
  const std::size_t colon = address.find(':');
  if (colon != std::string_view::npos && colon < address.find_first_of("/?#")) return own;
  if (address.starts_with("/")) {
    const std::string script = request.ScriptName();
    if (script.empty() || !address.starts_with(script)) return own;
    const std::string_view rest = address.substr(script.size());
    if (!rest.empty() && rest.find_first_of("/?#") != 0) return own;
  }
  return std::string(address);
}

}  // namespace frame
