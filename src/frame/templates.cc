// Page templates and their tags: members of the web module that fill the
// files of the _private folder from PageValues and the request's values.
#include <string>

#include "frame/files.h"
#include "frame/menu.h"
#include "frame/token.h"
#include "frame/web_module.h"
#include "text/text.h"

namespace frame {
namespace {

std::string AllPageValues(TWebModule1& module) { return module.PageValues.Text(); }

// The table rows among the page values (each begins with "<"), each followed
// by CR LF; named values beside them (the log page's page numbers and form
// values) are no rows.
std::string TableRows(TWebModule1& module) {
  const ValueList& values = module.PageValues;
  std::string rows;
  for (size_t i = 0; i < values.Count(); ++i) {
    if (!values.Line(i).starts_with('<')) continue;
    rows += values.Line(i);
    rows += "\r\n";
  }
  return rows;
}

std::string FromTime(TWebModule1& module) {
  return text::ReplaceText(module.PageValues.Value("graphic"), "\r\n", "");
}

std::string TrustedIp(TWebModule1& module) {
  return text::TextBefore(module.PageValues.Value("trustedlan"), ":");
}

std::string TrustedMask(TWebModule1& module) {
  return text::TextAfter(module.PageValues.Value("trustedlan"), ":");
}

std::string OrigUrlTag(TWebModule1& module) { return text::HtmlEscape(module.ReturnAddress); }

// The navigation's log off item, for a logged-on user only: the one place
// that makes it, so every page that has the tag offers the same.
std::string LogOffTag(TWebModule1& module) {
  if (module.CurrentUser.empty()) return std::string();
  return "<li><a href=\"LogOff?security=" + PageToken(module) + "\">Log off</a></li>";
}

// Tags with a rule of their own; every other name reads its page value.
struct TagRow {
  std::string_view name;  // lower case
  std::string (*replace)(TWebModule1& module);
};

constexpr TagRow kTagRows[] = {
    {"userlist", AllPageValues},   //
    {"logdata", TableRows},        //
    {"fromtime", FromTime},        //
    {"trustedip", TrustedIp},      //
    {"trustedmask", TrustedMask},  //
    {"security", PageToken},       //
    {"origurl", OrigUrlTag},       //
    {"logoff", LogOffTag},         //
    {"menu", MenuTag},
};

bool EndsName(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>'; }

}  // namespace

std::string TWebModule1::PageProducer1HTMLTag(std::string_view tag_name) {
  const std::string name = text::LowerCase(tag_name);
  for (const TagRow& row : kTagRows) {
    if (row.name == name) return row.replace(*this);
  }
  return PageValues.Value(name);
}

std::string TWebModule1::FillTemplate(std::string_view file_name) {
  const std::string path = ServerSettings.PrivateFolder() + std::string(file_name);
  const auto file = ReadWholeFile(path);
  if (!file) throw TemplateError(file.error());
  const std::string& source = *file;
  // An action answers the page it filled last; where a download replaces
  // that page, the policy stays but has nothing to run.
  response_.SetPagePolicy(ReadPagePolicy(source));
  std::string page;
  // Filled values make most pages longer than their template: room for
  // twice its size spares the usual regrowth (a copy into fresh pages).
  page.reserve(2 * source.size());
  size_t at = 0;
  for (;;) {
    const size_t tag = source.find("<#", at);
    const size_t close = tag == std::string::npos ? tag : source.find('>', tag + 2);
    if (close == std::string::npos) break;  // an unclosed "<#" is plain text
    page.append(source, at, tag - at);
    size_t name_end = tag + 2;
    while (!EndsName(source[name_end])) ++name_end;
    page += PageProducer1HTMLTag(std::string_view(source).substr(tag + 2, name_end - tag - 2));
    at = close + 1;
  }
  page.append(source, at);
  return page;
}

std::string TWebModule1::FillResponseTemplate(std::string_view title, std::string_view message,
                                              int code) {
  PageValues.Clear();
  PageValues.SetValue("title", text::ReplaceText(title, "\r\n", "<br>"));
  PageValues.SetValue("response", text::ReplaceText(message, "\r\n", "<br>"));
  PageValues.SetValue("code", std::to_string(code));
  try {
    return FillTemplate("response.htm");
  } catch (const std::exception& error) {
    return std::string("<B>Internal Error: Response Template: ") + error.what() + "</b>";
  }
}

std::string TWebModule1::ResponsePage(std::string_view message, int code) {
  const std::string_view title = code >= 200 && code <= 299 ? "OK" : "ERROR";
  response_.SetServerName("Quorvel Server 2007");
  return FillResponseTemplate(title, message, code);
}

}  // namespace frame
