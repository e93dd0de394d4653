/*
 * Tests template filling in TWebModule1 as built by ModuleFixture. Each test writes a template
 * into the fixture folder's _private, fills it with FillTemplate or asks PageProducer1HTMLTag for
 * a single tag, and compares the text. Tag values come from the module's PageValues list. Some
 * tags have their own rules, such as the security token, log-off item, menu, log rows and trusted
 * LAN split. The response page also carries a content policy and starts from emptied page values.
 * Token tests decode with fresh modules built by the same fixture after advancing its clock, which
 * stands for a later request.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "frame/token.h"
#include "module_fixture.h"
#include "text/text.h"

namespace frame {
namespace {

using frame_test::ModuleFixture;

class Templates : public ::testing::Test {
 protected:
  // Each call overwrites page.htm, so one test can fill several sources in turn.
  std::string Fill(const std::string& source) {
    fixture_.folder.Write("_private/page.htm", source);
    return module_->FillTemplate("page.htm");
  }
  ModuleFixture fixture_;
  // Declared after fixture_, so the fixture is built before Make runs.
  std::unique_ptr<TWebModule1> module_ = fixture_.Make({});
};

TEST_F(Templates, TagsAreFilledFromPageValues) {
  module_->PageValues.SetValue("title", "T");
  module_->PageValues.SetValue("code", "7");
  // Tag names ignore case, and anything after the name up to ">" is skipped, including parameters
  // and a newline. An unset name gives "".
  EXPECT_EQ(Fill("<h1><#title></h1><#TITLE><#Code param=\"x\" more>|<#unset>|<#code\n>"),
            "<h1>T</h1>T7||7");
  EXPECT_EQ(Fill("a <#title b"), "a <#title b");  // never closed: plain text
  EXPECT_EQ(Fill("<# title>"), "");               // empty name: empty value
  EXPECT_EQ(Fill("<p>no tags</p>\r\n"), "<p>no tags</p>\r\n");
}

TEST_F(Templates, TagsWithTheirOwnRules) {
  module_->PageValues.Add("line one");
  module_->PageValues.SetValue("graphic", "1,2\r\n3,4\r\n");
  // userlist gives the whole PageValues text, with the unnamed line first and the multi-line value
  // written as is, each line ended by "\r\n".
  EXPECT_EQ(Fill("<#userlist>"), "line one\r\ngraphic=1,2\r\n3,4\r\n\r\n");
  // The log's rows only: the named values beside them are the page's own.
  module_->PageValues.Add("<TR><td colspan=\"5\">row</td></TR>");
  // Only the added row appears; "line one" and the graphic value are left out.
  EXPECT_EQ(Fill("<#logdata>"), "<TR><td colspan=\"5\">row</td></TR>\r\n");
  // fromtime gives the graphic value "1,2\r\n3,4\r\n" with its line breaks removed, which is
  // "1,23,4".
  EXPECT_EQ(Fill("<#fromtime>"), "1,23,4");
}

TEST_F(Templates, SecurityTagCarriesATokenForTheLoggedOnUser) {
  module_->CurrentUser = "bob@x.org";
  module_->CurrentPassword = "pw";
  module_->ReturnAddress = "Display?username=\"><b>";
  const std::string page = Fill("[<#SECURITY>][<#security>][<#origurl>]");
  // The first bracketed text is the token, and the expectation checks that all three tags agree
  // with it.
  const std::string token = text::TextBetween(page, "[", "]");
  EXPECT_EQ(page, "[" + token + "][" + token + "][Display?username=&quot;&gt;&lt;b&gt;]")
      << "one token for every tag of the page; the return address escaped";

  // A minute later, a fresh module decodes the token and restores both user and password, so the
  // token outlives its page.
  fixture_.clock.AdvanceMinutes(1);
  auto later = fixture_.Make({});
  EXPECT_EQ(DecodeSecurityToken(*later, token, false), "OK");
  EXPECT_EQ(later->CurrentUser + "/" + later->CurrentPassword, "bob@x.org/pw");

  // Changing the user on the same module gives a token that decodes to the new user.
  module_->CurrentUser = "eve@x.org";
  const std::string other = text::TextBetween(Fill("[<#security>]"), "[", "]");
  auto third = fixture_.Make({});
  EXPECT_EQ(DecodeSecurityToken(*third, other, false), "OK");
  EXPECT_EQ(third->CurrentUser, "eve@x.org") << "a new user gets a token of its own";
}

TEST_F(Templates, LogOffItemOnlyForALoggedOnUser) {
  // With no current user, the log-off item is empty.
  EXPECT_EQ(Fill("[<#logoff>]"), "[]");
  module_->CurrentUser = "bob@x.org";
  module_->CurrentPassword = "pw";
  const std::string page = Fill("<#LogOff>|<#security>");
  const std::string token = text::TextAfter(page, "|");
  EXPECT_EQ(page, "<li><a href=\"LogOff?security=" + token + "\">Log off</a></li>|" + token);
}

// Every installed page with the navigation takes it from the menu.
TEST_F(Templates, InstalledNavigationsAreTheMenu) {
  int navigations = 0;
  // Reads each installed .htm page and, if it has a "<nav", requires the exact menu block. The
  // lower bound of 8 keeps the test from passing when no page is found.
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(QUORVEL_SOURCE_DIR) + "/install/_private")) {
    if (entry.path().extension() != ".htm") continue;
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string page((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    if (page.find("<nav") == std::string::npos) continue;
    ++navigations;
    EXPECT_NE(page.find("<ul>\n<#menu>\n</ul></nav>"), std::string::npos) << entry.path();
  }
  EXPECT_GE(navigations, 8);
}

// The menu offers each user only what that user may open, and marks the
// page the request is on.
TEST_F(Templates, MenuOffersWhatTheUserMayOpen) {
  // The cases show that path matching ignores case ("/log", "/history"), that a query can pick the
  // item (filters=GRAPH marks Graph), and that an anonymous user is offered only Status.
  const struct {
    std::string user, path, query;
    std::string offered;  // labels in order; "*" marks the current page
  } cases[] = {
      {"", "/Status", "", "*Status"},
      {"manager", "/List", "",
       "*Mailboxes Import Status Configuration Log Graph History Audit trail Log off"},
      {"manager@example.org", "/log", "filters=GRAPH",
       "Mailboxes Import Status Configuration Log *Graph History Audit trail Log off"},
      {"manager", "/Display", "username=bob",
       "*Mailboxes Import Status Configuration Log Graph History Audit trail Log off"},
      {"bob@example.org", "/Display", "", "*My mailbox Status History Log off"},
      {"bob@example.org", "/history", "", "My mailbox Status *History Log off"},
  };
  for (const auto& c : cases) {
    auto module = fixture_.Make({}, {{"PATH_INFO", c.path}, {"QUERY_STRING", c.query}});
    module->CurrentUser = c.user;
    module->CurrentPassword = "pw";
    const std::string menu = module->PageProducer1HTMLTag("menu");
    std::string offered;
    // Each anchor runs from "<a " to "</a>". Its label is the text after the anchor's first ">",
    // prefixed with "*" when the anchor carries aria-current.
    for (size_t at = menu.find("<a "); at != std::string::npos; at = menu.find("<a ", at + 1)) {
      const std::string item = menu.substr(at, menu.find("</a>", at) - at);
      if (!offered.empty()) offered += ' ';
      if (item.find("aria-current") != std::string::npos) offered += '*';
      offered += item.substr(item.find('>') + 1);
    }
    EXPECT_EQ(offered, c.offered) << c.user << " " << c.path;
  }
}

TEST_F(Templates, TheAnswerRunsOnlyTheBlocksOfTheTemplateFilledLast) {
  // Data holding a script (were it ever left unescaped) gets no hash: only
  // the template's own blocks do.
  module_->PageValues.SetValue("data", "<script>alert(1)</script>");
  // The template's style block gets one hash, and the script inside a page value gets none. The
  // charset comes from the meta tag.
  Fill("<meta charset=\"utf-8\"><style>body{color:red}</style><#data>");
  const PagePolicy& policy = module_->response().Policy();
  EXPECT_TRUE(policy.script_sources.empty());
  EXPECT_EQ(policy.style_sources.size(), 1u);
  EXPECT_EQ(policy.charset, "utf-8");
  // Filling another page resets the policy, so the earlier style and charset are gone.
  Fill("<p>the next page</p>");
  EXPECT_TRUE(module_->response().Policy().style_sources.empty());
  EXPECT_EQ(module_->response().Policy().charset, "");
}

TEST_F(Templates, TrustedLanSplitsAtTheColon) {
  // The trusted LAN value is split at ":". Without a colon the mask is "", and an empty value
  // gives two empties.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"10.0.0.0:255.0.0.0", "10.0.0.0", "255.0.0.0"},
      {"10.0.0.0", "10.0.0.0", ""},
      {"", "", ""},
  };
  for (const auto& [lan, ip, mask] : cases) {
    module_->PageValues.SetValue("trustedlan", lan);
    EXPECT_EQ(module_->PageProducer1HTMLTag("trustedip"), ip) << lan;
    EXPECT_EQ(module_->PageProducer1HTMLTag("TrustedMask"), mask) << lan;
  }
}

TEST_F(Templates, MissingTemplateNamesTheFile) {
  try {
    // A missing template throws TemplateError whose text holds the full path under _private.
    module_->FillTemplate("nothere.htm");
    FAIL() << "no failure";
  } catch (const TemplateError& error) {
    EXPECT_NE(std::string(error.what()).find(fixture_.folder.path() + "_private/nothere.htm"),
              std::string::npos);
  }
}

TEST_F(Templates, ResponsePageTitleFollowsTheCode) {
  fixture_.folder.Write("_private/response.htm", "<#title>|<#response>|<#code>");
  // Codes from 200 to 299 give OK. Every other code gives ERROR, including 199 and 300 on either
  // side.
  const std::pair<int, const char*> cases[] = {
      {200, "OK"}, {299, "OK"}, {300, "ERROR"}, {199, "ERROR"}, {550, "ERROR"},
  };
  for (const auto& [code, title] : cases) {
    EXPECT_EQ(module_->ResponsePage("m", code), std::string(title) + "|m|" + std::to_string(code));
  }
  EXPECT_EQ(module_->response().ServerName(), "Quorvel Server 2007");
}

TEST_F(Templates, ResponseTemplateStartsFromEmptyPageValues) {
  fixture_.folder.Write("_private/response.htm", "<#title>|<#response>|<#code>|<#left>");
  module_->PageValues.SetValue("left", "over");
  // PageValues is emptied first, so "left" renders as "". "\r\n" in the title and message becomes
  // "<br>".
  EXPECT_EQ(module_->FillResponseTemplate("a\r\nb", "line 1\r\nline 2", 501),
            "a<br>b|line 1<br>line 2|501|");
  EXPECT_EQ(module_->FillResponseTemplate("", "", 0), "||0|");
  // After the second call only code=0 remains, because the empty title and response are set as
  // empty values and so are not kept.
  EXPECT_EQ(module_->PageValues.Text(), "code=0\r\n");
}

TEST_F(Templates, MissingResponseTemplateGivesTheInternalErrorLine) {
  // A missing response template gives this inline line instead of an exception.
  EXPECT_EQ(module_->ResponsePage("m", 200),
            "<B>Internal Error: Response Template: Cannot open file \"" + fixture_.folder.path() +
                "_private/response.htm\". No such file or directory</b>");
}

}  // namespace
}  // namespace frame
