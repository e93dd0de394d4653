#include "frame/menu.h"

#include <span>
#include <string_view>

#include "frame/factor_policy.h"
#include "frame/manager_link.h"
#include "frame/token.h"
#include "frame/web_module.h"
#include "text/text.h"

namespace frame {
namespace {

enum class Audience { kAnyone, kLoggedOn, kMailboxUser, kManager, kFactorUser };

struct MenuEntry {
  std::string_view label;
  std::string_view action;  // relative to the program, as the links use it
  std::string_view query;   // before the token; ends in "&amp;" when set
  Audience audience;
};

// New pages add their row here; the order is the menu's.
constexpr MenuEntry kMenu[] = {
    {"Mailboxes", "List", "", Audience::kManager},
    {"Import", "Import", "", Audience::kManager},
    {"My mailbox", "User", "", Audience::kMailboxUser},
    {"Status", "Status", "", Audience::kAnyone},
    {"Configuration", "Config", "", Audience::kManager},
    {"Log", "log", "", Audience::kManager},
    {"Graph", "log", "filters=GRAPH&amp;", Audience::kManager},
    {"History", "history", "", Audience::kLoggedOn},
    {"Audit trail", "Audit", "", Audience::kManager},
    {"Second factor", "Factor", "", Audience::kFactorUser},
};

// `factors`: the setting "secondfactor" is not off.
bool Offered(Audience audience, bool logged_on, bool manager, bool factors) {
  switch (audience) {
    case Audience::kFactorUser: return logged_on && factors;
    case Audience::kAnyone: return true;
    case Audience::kLoggedOn: return logged_on;
    case Audience::kMailboxUser: return logged_on && !manager;
    case Audience::kManager: return manager;
  }
  return false;
}

// The label of the entry the request belongs to: pages about one mailbox
// belong to the list for the manager and to "My mailbox" for its user.
std::string_view CurrentLabel(TWebModule1& module, bool manager) {
  const std::string path = text::LowerCase(module.request().PathInfo());
  if (path == "/log") {
    return text::SameText(module.request().Field("filters"), "GRAPH") ? "Graph" : "Log";
  }
  if (path == "/display" || path == "/update" || path == "/create" || path == "/delete") {
    return manager ? "Mailboxes" : "My mailbox";
  }
  for (const MenuEntry& entry : kMenu) {
    if (path.size() > 1 && text::SameText(path.substr(1), entry.action)) return entry.label;
  }
  return {};
}

}  // namespace

std::string MenuTag(TWebModule1& module) {
  const bool logged_on = !module.CurrentUser.empty();
  const bool manager = logged_on && CurrentUserIsManager(module);
  const bool factors = FactorPolicyOf(module.ServerSettings) != FactorPolicy::kOff;
  // A manager who owes a second factor is offered its enrolment alone.
  const bool owed = logged_on && EnrolmentOwed(module, module.CurrentUser);
  const std::string_view current = CurrentLabel(module, manager);
  const std::string token = logged_on ? PageToken(module) : std::string();
  std::string items;
  for (const MenuEntry& entry : kMenu) {
    if (!Offered(entry.audience, logged_on, manager, factors)) continue;
    if (owed && entry.audience != Audience::kFactorUser) continue;
    items += "<li><a href=\"";
    items += entry.action;
    items += '?';
    items += entry.query;
    items += "security=" + token + '"';
    if (entry.label == current) items += " aria-current=\"page\"";
    items += '>';
    items += entry.label;
    items += "</a></li>\n";
  }
  if (logged_on) items += "<li><a href=\"LogOff?security=" + token + "\">Log off</a></li>\n";
  return items;
}

}  // namespace frame
