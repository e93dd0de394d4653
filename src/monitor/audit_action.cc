// "/Audit": the audit trail for the manager, filtered, a page at a time,
// with the chain check; "format=csv" gives what the filter keeps as a file.
#include <string>

#include "frame/audit.h"
#include "frame/manager_link.h"
#include "frame/token.h"
#include "monitor/actions.h"
#include "monitor/audit_view.h"
#include "text/text.h"

namespace monitor {
namespace {

// Each page shows at most this many entries; PageOf turns a page number past the last into the
// last page.
constexpr std::size_t kRowsPerPage = 200;

// The fields are kept exactly as posted, unescaped; each use escapes them for its own context,
// percent-encoding in links and HTML escaping in page values.
struct AuditFields {
  std::string user, mailbox, action, from, to, page, format;
};

AuditFields FieldsOf(const frame::Request& request) {
  return {request.Field("user"),  request.Field("mailbox"), request.Field("action"),
          request.Field("from"),  request.Field("to"),      request.Field("page"),
          request.Field("format")};
}

// The filter's part of a link to this page, each value percent-encoded.
std::string FilterQuery(const AuditFields& fields) {
  // "page" and "format" are left out, so that Pager and the CSV link each append their own value
  // and the return address leads back to the first page of the same filter.
  return "user=" + text::PercentEncode(fields.user) +
         "&mailbox=" + text::PercentEncode(fields.mailbox) +
         "&action=" + text::PercentEncode(fields.action) +
         "&from=" + text::PercentEncode(fields.from) + "&to=" + text::PercentEncode(fields.to);
}

// A link to this page with the filter, `more` and the token, for an href.
std::string Link(const AuditFields& fields, std::string_view more, std::string_view token) {
  // The query is HTML-escaped after percent-encoding, so its "&" separators become "&amp;" inside
  // the href attribute and are turned back by the browser before the request is made.
  return text::HtmlEscape("Audit?" + FilterQuery(fields) + std::string(more) +
                          "&security=" + std::string(token));
}

// Page 0 is the newest: with 3 pages, page 1 links to pages 0 and 2, page 2 links only to "Newer
// entries", and a single page gets no links.
std::string Pager(const AuditFields& fields, const AuditPage& page, std::string_view token) {
  std::string out;
  if (page.page > 0) {
    out += "<a href=\"" + Link(fields, "&page=" + std::to_string(page.page - 1), token) +
           "\">Newer entries</a> ";
  }
  if (page.page + 1 < page.pages) {
    out += "<a href=\"" + Link(fields, "&page=" + std::to_string(page.page + 1), token) +
           "\">Older entries</a>";
  }
  return out;
}

std::string Summary(std::size_t kept, const AuditPage& page) {
  if (kept == 0) return "No entries match.";
  // 450 kept on page 1 at 200 per page give first 201 and last 400, shown as "Entries 201 to 400
  // of 450, newest first (page 2 of 3)."; with nothing kept, `last` would wrap around, hence the
  // early return.
  const std::size_t last = page.first + page.rows.size() - 1;
  return "Entries " + std::to_string(page.first) + " to " + std::to_string(last) + " of " +
         std::to_string(kept) + ", newest first (page " + std::to_string(page.page + 1) + " of " +
         std::to_string(page.pages) + ").";
}

// The form gets the values as typed, not trimmed, escaped here because they go in as HTML.
void SetFilterValues(frame::TWebModule1& module, const AuditFields& fields) {
  module.PageValues.SetValue("user", text::HtmlEscape(fields.user));
  module.PageValues.SetValue("mailbox", text::HtmlEscape(fields.mailbox));
  module.PageValues.SetValue("action", text::HtmlEscape(fields.action));
  module.PageValues.SetValue("from", text::HtmlEscape(fields.from));
  module.PageValues.SetValue("to", text::HtmlEscape(fields.to));
}

void SetChainValues(frame::TWebModule1& module, const frame::AuditChainCheck& check) {
  module.PageValues.SetValue("chain", text::HtmlEscape(ChainWords(check)));
  // Every state but intact, an unreadable trail included, gets the "bad" look.
  module.PageValues.SetValue("chainclass",
                             check.state == frame::AuditChainState::kIntact ? "ok" : "bad");
}

// A filter that cannot be used shows every entry and says why.
std::string FilterMessage(std::string_view error) {
  return "<div class=\"card bad\" role=\"alert\">Not filtered: " + text::HtmlEscape(error) +
         "</div>";
}

// The file holds every line the filter keeps, not just the current page.
void AnswerCsv(frame::Response& response, std::span<const AuditLine> lines) {
  response.SetContentType("text/csv; charset=utf-8; header=present");
  response.SetDownloadName("audit.csv");
  response.SetContent(AuditCsv(lines));
}

void AnswerPage(frame::TWebModule1& module, frame::Response& response, const AuditFields& fields) {
  const std::string folder = module.ServerSettings.PrivateFolder();
  const auto files = frame::ReadAuditFiles(folder);
  // A trail that cannot be read answers 500 before any page value is set.
  if (!files) {
    response.SetContent(module.ResponsePage(
        "The audit trail cannot be read: " + text::HtmlEscape(files.error()), 500));
    return;
  }
  const auto filter =
      MakeAuditFilter(fields.user, fields.mailbox, fields.action, fields.from, fields.to);
  // An unusable filter falls back to an empty AuditFilter, which keeps every line, and the next
  // line then refuses CSV so that the page can say why.
  const auto lines = MatchingLines(*files, filter.value_or(AuditFilter{}));
  if (filter && text::SameText(fields.format, "csv")) return AnswerCsv(response, lines);
  const std::size_t wanted =
      static_cast<std::size_t>(text::ParseInteger(fields.page, 0, 1 << 30).value_or(0));
  const AuditPage page = PageOf(lines, wanted, kRowsPerPage);
  // Cleared before any value is set, so nothing left from an earlier page can show.
  module.PageValues.Clear();
  SetFilterValues(module, fields);
  // The check runs over the same files already read, so the file and line it names match the rows
  // that AuditTableRows marks.
  const frame::AuditChainCheck check = frame::CheckAuditChain(folder, *files);
  SetChainValues(module, check);
  const std::string token = frame::PageToken(module);
  module.PageValues.SetValue("filtermessage", filter ? "" : FilterMessage(filter.error()));
  module.PageValues.SetValue("summary", text::HtmlEscape(Summary(lines.size(), page)));
  // AuditTableRows escapes each cell itself, so its output goes in as it is.
  module.PageValues.SetValue("auditrows", AuditTableRows(page.rows, check));
  module.PageValues.SetValue("pager", Pager(fields, page, token));
  module.PageValues.SetValue("csvlink", Link(fields, "&format=csv", token));
  response.SetContent(module.FillTemplate("audit.htm"));
}

}  // namespace

void WebModule1AuditAction(frame::TWebModule1& module, frame::Request& request,
                           frame::Response& response, bool& handled) {
  // Set first, so that every return below counts as answered.
  handled = true;
  const bool valid = frame::CheckSecurityToken(module, request, /*ignore_expiry=*/false) == "OK";
  const AuditFields fields = FieldsOf(request);
  // Any query on the return address is replaced by the filter, so a logon through password.htm
  // comes back to the same filtered view.
  module.ReturnAddress = text::TextBefore(module.ReturnAddress, "?") + "?" + FilterQuery(fields);
  // A token that fails the check and a missing user both get the logon form, before the manager
  // check.
  if (!valid || module.CurrentUser.empty()) {
    response.SetContent(module.FillTemplate("password.htm"));
    return;
  }
  if (!frame::AdmitManagerOnly(module)) {
    response.SetContent(module.ResponsePage("Only Manager user can view the audit trail.", 450));
    return;
  }
  AnswerPage(module, response, fields);
}

}  // namespace monitor
