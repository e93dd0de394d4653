#include "frame/manager_link.h"

#include "text/text.h"

namespace frame {

std::string FailedOpeningPage(TWebModule1& module, manager::ManagerSession& session,
                              std::string_view transcript) {
  if (manager::OpeningRefused(transcript)) {
    session.CloseManagerSession();
    return module.ResponsePage(text::HtmlEscape(transcript), 550);
  }
  if (!session.Connected()) return module.ResponsePage("Server Connection failure", 401);
  return {};
}

}  // namespace frame
