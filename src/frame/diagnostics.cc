// The diagnostics page and the empty actions.
#include "frame/actions.h"
#include "text/text.h"

namespace frame {

// When startup failed, the error replaces the page. Otherwise the page shows the default domain
// and the mailbox folder from the settings, both HTML-escaped.
void WebModule1CheckAction(TWebModule1& module, Request&, Response& response, bool& handled) {
  handled = true;
  if (!module.StartupError.empty()) {
    response.SetContent(module.StartupError);
    return;
  }
  const Settings& settings = module.ServerSettings;
  std::string page =
      "<P align=\"center\"><b><u>Quorvel Relay Agent</u></b></P><p><b>Default Domain: </b>";
  page += text::HtmlEscape(settings.default_domain) + "</p>";
  page += "<p><b>MailboxDir: </b>" + text::HtmlEscape(settings.accounts_folder) + "</p>";
  response.SetContent(std::move(page));
}

// Marks the request handled without setting any content.
void WebModule1AuthoriseMbAction(TWebModule1&, Request&, Response&, bool& handled) {
  handled = true;
}

// Like the authorise action, it only marks the request handled.
void WebModule1SearchAction(TWebModule1&, Request&, Response&, bool& handled) { handled = true; }

}  // namespace frame
