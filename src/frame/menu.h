// The navigation of every page: one table of entries, each offered only to
// those who may open it, so no menu leads to a refusal.
#pragma once

#include <string>

namespace frame {

class TWebModule1;

// The menu's list items for the logged-on user (none logged on: the pages
// that need no logon), the current page marked, then the log off item.
// What the templates' "<#menu>" tag stands for.
std::string MenuTag(TWebModule1& module);

}  // namespace frame
