/*
 * Decides who an id names by comparing whole ids. FullId lower-cases an id and, when it has no
 * "@", appends "@" and the lower-cased own domain, so "Manager" and "manager@MyDomain" compare
 * equal.
 */
#include "manager/identity.h"

#include <string>

#include "text/text.h"

namespace manager {
namespace {

constexpr std::string_view kManagerId = "manager";

// `id` lower-cased, with "@" + `own_domain` added when it has no "@".
std::string FullId(std::string_view id, std::string_view own_domain) {
  std::string full = text::LowerCase(id);
  if (full.find('@') == std::string::npos && !own_domain.empty()) {
    full.append(1, '@').append(text::LowerCase(own_domain));
  }
  return full;
}

}  // namespace

bool IsManagerUser(std::string_view user_id, std::string_view own_domain) {
  if (text::SameText(user_id, kManagerId)) return true;
  // Without an own domain only the bare id checked above passes; "manager@anything" is refused.
  if (own_domain.empty()) return false;
  return FullId(user_id, own_domain) == FullId(kManagerId, own_domain);
}

bool SameUserId(std::string_view a, std::string_view b, std::string_view own_domain) {
  return FullId(a, own_domain) == FullId(b, own_domain);
}

}  // namespace manager
