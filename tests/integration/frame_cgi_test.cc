// The request frame seen from outside: the built program run as a CGI
// process in a temporary installation.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "cgi_runner.h"
#include "frame/page_policy.h"
#include "frame/response.h"

namespace {

using cgitest::CgiRequest;
using cgitest::CgiResult;
using cgitest::Installation;
using cgitest::InstallationOptions;

// Holds both myip and receiveport, so the program is past its first run; mydomain and userpath
// reappear in kInfoPage.
constexpr char kSettings[] =
    "myip=127.0.0.1\r\nreceiveport=21025\r\nmydomain=example.org\r\nuserpath=/data/quorvel\r\n";

// Expected /info body under kSettings: the domain from mydomain, and MailboxDir as userpath
// followed by "/mailboxes/".
constexpr char kInfoPage[] =
    "<P align=\"center\"><b><u>Quorvel Relay Agent</u></b></P>"
    "<p><b>Default Domain: </b>example.org</p>"
    "<p><b>MailboxDir: </b>/data/quorvel/mailboxes/</p>";

// Leaves out the sample settings; an empty argument writes no settings file at all, while
// templates are still copied.
InstallationOptions WithSettings(const std::string& settings) {
  InstallationOptions options;
  options.sample_settings = false;
  if (!settings.empty()) options.files["_private/settings.inf"] = settings;
  return options;
}

// The end of every header block of a page that the program builds itself.
const std::string kProtectiveEnd =
    frame::ProtectiveHeaderLines(frame::PagePolicy()) + "Content:\r\n\r\n";
constexpr char kHtml[] = "Content-Type: text/html; charset=utf-8\r\n";

// Expected header block of a 200 HTML page the program builds. Example: HeaderBlock(5) is the
// status line, the type line, "Content-Length: 5", the policy's protective lines, then "Content:"
// and the blank line.
std::string HeaderBlock(int length, const frame::PagePolicy& policy = {}) {
  return "Status: 200 OK\r\n" + std::string(kHtml) + "Content-Length: " + std::to_string(length) +
         "\r\n" + frame::ProtectiveHeaderLines(policy) + "Content:\r\n\r\n";
}

TEST(FrameCgi, InfoAnswersWithSettingsWhateverTheCaseOfThePath) {
  Installation install(WithSettings(kSettings));
  // The path is matched whatever its case.
  for (const char* path : {"/info", "/INFO", "/Info"}) {
    SCOPED_TRACE(path);
    const CgiResult result = install.Run({.path_info = path});
    EXPECT_EQ(result.exit_code, 0);
    // sizeof counts the terminating NUL, hence the minus one.
    EXPECT_EQ(result.header_block, HeaderBlock(sizeof kInfoPage - 1));
    EXPECT_EQ(result.body, kInfoPage);
  }
}

TEST(FrameCgi, InfoShowsOnlyTheStartupErrorWhenPrivateSettingsAreMissing) {
  InstallationOptions options = WithSettings("");
  // Only the settings beside the program exist; the answer is an error page naming the missing
  // _private file.
  options.files["settings.inf"] = kSettings;  // the fall-back beside the program loads
  Installation install(options);
  const CgiResult result = install.Run({.path_info = "/info"});
  const std::string want = "<html><p><b>Error:</b> Cannot open file &quot;" +
                           install.Path("_private/settings.inf") +
                           "&quot;. No such file or directory</p></html>";
  EXPECT_EQ(result.body, want);
  EXPECT_EQ(result.header_block, HeaderBlock(static_cast<int>(want.size())));
  // The missing private file must not be created from the fall-back.
  EXPECT_FALSE(install.Exists("_private/settings.inf")) << "the fall-back has myip and receiveport";
}

// With no settings, the first run saves myip and receiveport, answers with HostInfo.htm, and the
// next run shows the info page.
TEST(FrameCgi, FirstRunSavesTheHostAndShowsTheHostPage) {
  Installation install(WithSettings(""));
  const CgiResult result = install.Run({.path_info = "/info"});
  const std::string host_page = install.ReadFile("_private/HostInfo.htm");
  ASSERT_FALSE(host_page.empty());
  // The page's own style block may apply, by its hash.
  EXPECT_EQ(result.header_block,
            HeaderBlock(static_cast<int>(host_page.size()), frame::ReadPagePolicy(host_page)));
  EXPECT_NE(result.Header("Content-Security-Policy").find("style-src 'sha256-"), std::string::npos);
  EXPECT_EQ(result.body, host_page);
  EXPECT_EQ(install.ReadFile("_private/settings.inf"), "myip=127.0.0.1\r\nreceiveport=21025\r\n");
  const auto mode = std::filesystem::status(install.Path("_private/settings.inf")).permissions();
  // 0640 is owner read and write, group read, nothing for others.
  EXPECT_EQ(static_cast<int>(mode), 0640) << "not for every local user";

  const CgiResult second = install.Run({.path_info = "/info"});
  EXPECT_NE(second.body, host_page);
  EXPECT_NE(second.body.find("Quorvel Relay Agent"), std::string::npos);
}

TEST(FrameCgi, FirstRunRewritesOnlyTheHostLinesOfAnIncompleteFile) {
  // myip set but receiveport missing: both are written; the other lines
  // stay exactly as they were, a comment and a second "=" included.
  Installation install(WithSettings("# local\nmyip = 10.0.0.9\n mydomain = a=b \n"));
  const CgiResult result = install.Run({.path_info = "/Search"});
  EXPECT_EQ(result.status_code, 200);
  EXPECT_EQ(result.body, install.ReadFile("_private/HostInfo.htm"));
  // LF lines come back as CR LF, the spaced myip line is replaced in place, and receiveport is
  // appended at the end.
  EXPECT_EQ(install.ReadFile("_private/settings.inf"),
            "# local\r\nmyip=127.0.0.1\r\n mydomain = a=b \r\nreceiveport=21025\r\n");
}

TEST(FrameCgi, TheRelayNeverGetsTheFirstRunPage) {
  // A relay client reads the status alone: 200 would read as "delivered".
  Installation install(WithSettings("mydomain=example.org\r\n"));
  // The relay path takes the body, so it runs as POST.
  const CgiResult result = install.Run({.path_info = "/RelaySecure", .body = "To: a@b.example"});
  EXPECT_EQ(result.status_code, 503);
  EXPECT_EQ(result.reason,
            "ERROR: This installation is not set up: its settings lack \"myip\" and "
            "\"receiveport\"");
  EXPECT_EQ(result.body,
            "503 ERROR: This installation is not set up: its settings lack \"myip\" and "
            "\"receiveport\"\r\nRetry-After: 300\r\n");
  EXPECT_EQ(install.ReadFile("_private/settings.inf"), "mydomain=example.org\r\n");
}

TEST(FrameCgi, ASettingsFileThatCannotBeReadIsNeverOverwritten) {
  // The tests run as root, who reads any mode: a link that loops stands for
  // a file that cannot be read.
  Installation install(WithSettings(""));
  const std::string path = install.Path("_private/settings.inf");
  // A relative target of its own name resolves to the link itself, so opening it fails with "Too
  // many levels of symbolic links".
  std::filesystem::create_symlink("settings.inf", path);
  const CgiResult result = install.Run({.path_info = "/info"});
  EXPECT_EQ(result.status_code, 500);
  EXPECT_NE(result.body.find(path), std::string::npos) << result.body;
  EXPECT_NE(result.body.find("Too many levels of symbolic links"), std::string::npos)
      << result.body;
  EXPECT_TRUE(std::filesystem::is_symlink(path)) << "left as it was";
}

TEST(FrameCgi, EmptyActionsAnswerAnEmptyPage) {
  Installation install(WithSettings(kSettings));
  for (const char* path : {"/Search", "/Authorise", "/search"}) {
    SCOPED_TRACE(path);
    const CgiResult result = install.Run({.path_info = path, .query = "x=1"});
    // No Content-Length line and no body: the whole output is the status, type and protective
    // lines.
    EXPECT_EQ(result.output, "Status: 200 OK\r\n" + std::string(kHtml) + kProtectiveEnd);
  }
}

TEST(FrameCgi, MissingTemplateGivesTheErrorPageNamingTheModule) {
  Installation install(WithSettings(""));
  // The settings are missing, so the first-run page needs this template, which is gone.
  install.Remove("_private/HostInfo.htm");
  const CgiResult result = install.Run({.path_info = "/info"});
  const std::string want =
      "<html><body><b>Internal Server Error [WebModuleException]: </b><br>"
      "Cannot open file &quot;" +
      install.Path("_private/HostInfo.htm") +
      "&quot;. No such file or directory<br>"
      "Generated by (TWebModule1).</body></html>";
  EXPECT_EQ(result.header_block, "Status: 500 Internal Server Error\r\n" + std::string(kHtml) +
                                     "Content-Length: " + std::to_string(want.size()) + "\r\n" +
                                     kProtectiveEnd);
  EXPECT_EQ(result.body, want);
  // The settings were saved before the template was needed.
  EXPECT_EQ(install.ReadFile("_private/settings.inf"), "myip=127.0.0.1\r\nreceiveport=21025\r\n");
  // Standard error names the missing template.
  EXPECT_NE(result.errors.find("HostInfo.htm"), std::string::npos) << "one log line";
}

TEST(FrameCgi, BodyOverTheLimitIsRefusedUnread) {
  Installation install(WithSettings(std::string(kSettings) + "maxrequestbytes=1000\r\n"));
  CgiRequest request{.path_info = "/info", .body = std::string(1001, 'x')};
  const CgiResult over = install.Run(request);
  EXPECT_EQ(over.status_code, 413);
  EXPECT_EQ(over.reason,
            "Request Entity Too Large: body of 1001 bytes is over the limit of 1000 bytes");
  // The refusal carries no body at all.
  EXPECT_EQ(over.body, "");

  // Exactly 1000 bytes is accepted, so the limit is inclusive.
  request.body.resize(1000);
  EXPECT_EQ(install.Run(request).body, kInfoPage);
}

TEST(FrameCgi, DefaultLimitAppliesToTheStatedLength) {
  Installation install(WithSettings(kSettings));
  // Nothing is read: the stated length alone decides.
  const CgiResult result =
      install.Run({.path_info = "/info", .body = "a=1", .content_length = (64LL << 20) + 1});
  EXPECT_EQ(result.status_code, 413);
}

TEST(FrameCgi, OnlyGetPostAndHeadAreServed) {
  Installation install(WithSettings(kSettings));
  // Matching is case-sensitive, so lowercase "get" is refused as well.
  for (const std::string method : {"PUT", "DELETE", "TRACE", "PATCH", "OPTIONS", "get"}) {
    const CgiResult result = install.Run({.path_info = "/info", .method = method});
    EXPECT_EQ(result.status_code, 405) << method;
    EXPECT_NE(result.output.find("Allow: GET, POST, HEAD\r\n"), std::string::npos) << method;
    EXPECT_EQ(result.body, "") << method;
  }
  for (const std::string method : {"GET", "POST", "HEAD"}) {
    // HEAD is checked to carry the same body as GET here.
    EXPECT_EQ(install.Run({.path_info = "/info", .method = method}).body, kInfoPage) << method;
  }
}

TEST(FrameCgi, ShortBodyIsAFailureNotAShortRequest) {
  Installation install(WithSettings(kSettings));
  const CgiResult result =
      install.Run({.path_info = "/info\nforged: line", .body = "a=1", .content_length = 100});
  EXPECT_EQ(result.status_code, 400);
  EXPECT_EQ(result.body, "");
  // One line in the error log, whatever the path holds.
  EXPECT_EQ(std::count(result.errors.begin(), result.errors.end(), '\n'), 1) << result.errors;
  // The newline of the path appears as a blank in the log.
  EXPECT_NE(result.errors.find("/info forged: line"), std::string::npos) << result.errors;
}

// Answers that no page stands behind carry the same lines as the pages.
TEST(FrameCgi, EveryKindOfAnswerCarriesTheProtectiveLines) {
  Installation install(WithSettings(std::string(kSettings) + "maxrequestbytes=1000\r\n"));
  Installation first_run(WithSettings("mydomain=example.org\r\n"));
  // Every case is run while the array is built, before any check.
  const std::pair<const char*, CgiResult> cases[] = {
      {"405", install.Run({.path_info = "/info", .method = "PUT"})},
      {"413", install.Run({.path_info = "/info", .body = std::string(1001, 'x')})},
      {"400", install.Run({.path_info = "/info", .body = "a=1", .content_length = 100})},
      {"relay status", install.Run({.path_info = "/RelaySecure", .body = "no message"})},
      {"relay before the first run",
       first_run.Run({.path_info = "/RelaySecure", .body = "To: a@b.example"})},
  };
  for (const auto& [what, result] : cases) {
    EXPECT_NE(result.status_code, 200) << what;
    // Each answer must end with the same protective lines and closing "Content:" line as a page.
    EXPECT_TRUE(result.header_block.ends_with(kProtectiveEnd)) << what << "\n"
                                                               << result.header_block;
  }
}

}  // namespace
