#include "frame/return_address.h"

#include "text/text.h"

namespace frame {

std::string SafeReturnAddress(const Request& request, std::string_view address) {
  const std::string own = request.ScriptName() + request.PathInfo();
  if (address.size() > kMaxReturnAddress) return own;
  // Browsers drop blanks and control bytes inside a URL and read "\" as
  // "/", which would turn "/\t/x" or "/\x" into another site's "//x".
  if (text::HasControl(address) || address.find_first_of(" \\") != std::string_view::npos) {
    return own;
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
