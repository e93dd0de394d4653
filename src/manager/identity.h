// Who a user id is, as every action decides it: the manager of this
// installation, and whether two ids name the same account.
//
// The manager is one account: the id "manager", or "manager@" + the
// installation's own domain ("mydomain"), in any case. Looking at a part of
// the id (the text before "@", its first seven characters) let
// "manager@other.example" and "managerial@..." pass for the manager, so
// nothing here looks at parts.
#pragma once

#include <string_view>

namespace manager {

// True when `user_id`, case-blind, is exactly "manager", or "manager@" +
// `own_domain` when `own_domain` is not empty. Blanks count: " manager" is
// not the manager.
[[nodiscard]] bool IsManagerUser(std::string_view user_id, std::string_view own_domain);

// True when `a` and `b` name one account: equal case-blind once an id
// without "@" is read as id + "@" + `own_domain` (when that is not empty).
[[nodiscard]] bool SameUserId(std::string_view a, std::string_view b, std::string_view own_domain);

}  // namespace manager
