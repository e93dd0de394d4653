/*
 * Checks how Response turns its setters into a header block and into what it writes.
 * ProtectiveHeaderLines and ContentSecurityPolicy build the fixed protective lines from a
 * PagePolicy, TypeWithCharset and ContentDisposition shape single header values, and HeaderBlock
 * joins them in a fixed order. kProtective, the lines for a page with no inline blocks, is reused
 * as the expected tail of most blocks. The redirect case writes through a StringSink, so it checks
 * the bytes actually sent and that a second Send adds nothing.
 */
#include "frame/response.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "text/text.h"

namespace frame {
namespace {

// What every answer carries when its page has no inline blocks.
const std::string kProtective =
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: DENY\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'none'; form-action 'self'; frame-ancestors 'none'; "
    "base-uri 'none'\r\n";

// The default PagePolicy has no sources, so its lines must equal kProtective exactly; script-src
// and style-src sit between default-src and form-action, each listing its sources in order
// separated by spaces, and the charset never enters the policy.
TEST(Response, ProtectiveLinesAreOneSetForEveryAnswer) {
  EXPECT_EQ(ProtectiveHeaderLines(PagePolicy()), kProtective);
  const PagePolicy policy{.script_sources = {"'sha256-a'", "'sha256-b'"},
                          .style_sources = {"'sha256-c'"},
                          .charset = "utf-8"};
  EXPECT_EQ(ContentSecurityPolicy(policy),
            "default-src 'none'; script-src 'sha256-a' 'sha256-b'; style-src 'sha256-c'; "
            "form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
  // An empty source list leaves its directive out: with style sources only, no script-src appears.
  EXPECT_EQ(ContentSecurityPolicy(PagePolicy{.style_sources = {"'sha256-c'"}}),
            "default-src 'none'; style-src 'sha256-c'; form-action 'self'; "
            "frame-ancestors 'none'; base-uri 'none'");
}

TEST(Response, TextTypesNameACharset) {
  // Each pair is input and expected result: "; charset=utf-8" is added to text types whatever
  // their letter case, a type that already names a charset keeps its own even in other case, and
  // non-text types stay as given.
  const std::pair<const char*, const char*> cases[] = {
      {"text/html", "text/html; charset=utf-8"},
      {"text/plain", "text/plain; charset=utf-8"},
      {"TEXT/HTML", "TEXT/HTML; charset=utf-8"},
      {"text/html; charset=utf-8", "text/html; charset=utf-8"},
      {"text/html; Charset=UTF-8", "text/html; Charset=UTF-8"},
      {"application/x-octet-stream", "application/x-octet-stream"},
      {"application/x-x509-ca-cert", "application/x-x509-ca-cert"},
  };
  for (const auto& [type, want] : cases) {
    EXPECT_EQ(TypeWithCharset(type, kDefaultCharset), want) << type;
  }
}

TEST(Response, DownloadNameCannotBreakTheHeader) {
  // The quoted filename keeps printable ASCII such as % ; , and @ but turns quote, backslash,
  // slash, each control byte and each valid non-ASCII character into one '_', so "j", a two-byte
  // character and "rg" give "j_rg". The filename* form keeps letters, digits, '.', '-' and '_' and
  // percent-encodes space, punctuation and the UTF-8 bytes of valid characters. Each byte that is
  // not part of a valid character becomes '_' in both forms, one per byte: the two overlong bytes
  // give "__", the three surrogate bytes "___". An empty name becomes "download".
  const std::pair<std::string, std::string> cases[] = {
      {"jo@example.org.aci",
       "attachment; filename=\"jo@example.org.aci\"; "
       "filename*=UTF-8''jo%40example.org.aci"},
      {"serverCert.cer",
       "attachment; filename=\"serverCert.cer\"; filename*=UTF-8''serverCert.cer"},
      {"a\"b\\c/d.aci", "attachment; filename=\"a_b_c_d.aci\"; filename*=UTF-8''a_b_c_d.aci"},
      {"x\r\nSet-Cookie: a=b.kvk",
       "attachment; filename=\"x__Set-Cookie: a=b.kvk\"; "
       "filename*=UTF-8''x__Set-Cookie%3A%20a%3Db.kvk"},
      {std::string("nul\0tab\tdel\x7f", 12),
       "attachment; filename=\"nul_tab_del_\"; filename*=UTF-8''nul_tab_del_"},
      {"j\xc3\xb6rg@\xe5\x8c\xbb\xe9\x99\xa2.aci",  // two- and three-byte characters
       "attachment; filename=\"j_rg@__.aci\"; filename*=UTF-8''j%C3%B6rg%40%E5%8C%BB%E9%99%A2.aci"},
      {"\xf0\x9f\x93\xa7 mail.aci",  // four bytes
       "attachment; filename=\"_ mail.aci\"; filename*=UTF-8''%F0%9F%93%A7%20mail.aci"},
      {"latin1 \xe9.aci",  // not UTF-8: the byte is dropped from both forms
       "attachment; filename=\"latin1 _.aci\"; filename*=UTF-8''latin1%20_.aci"},
      {"cut \xc3", "attachment; filename=\"cut _\"; filename*=UTF-8''cut%20_"},
      {"overlong \xc0\xaf surrogate \xed\xa0\x80",
       "attachment; filename=\"overlong __ surrogate ___\"; "
       "filename*=UTF-8''overlong%20__%20surrogate%20___"},
      {"100%; a,b", "attachment; filename=\"100%; a,b\"; filename*=UTF-8''100%25%3B%20a%2Cb"},
      {"", "attachment; filename=\"download\"; filename*=UTF-8''download"},
  };
  for (const auto& [name, want] : cases) {
    const std::string got = ContentDisposition(name);
    EXPECT_EQ(got, want) << name;
    // Beyond the exact text, no control byte may reach the header value, whatever the name held.
    EXPECT_FALSE(text::HasControl(got)) << name;
  }
}

TEST(Response, HeaderBlock) {
  // Each case names itself, changes a fresh Response and gives the whole block expected from it.
  struct Case {
    const char* what;
    std::function<void(Response&)> set;
    std::string want;
  };
  // Every block ends with the protective lines, an empty "Content:" line and the blank line
  // closing the headers; Status comes first, Location or Allow before Content-Type, and
  // Content-Length and Content-Disposition after it.
  const std::string tail = kProtective + "Content:\r\n\r\n";
  const std::string html = "Content-Type: text/html; charset=utf-8\r\n";
  const Case cases[] = {
      {"defaults", [](Response&) {}, "Status: 200 OK\r\n" + html + tail},
      {"own reason",
       [](Response& r) {
         // A code of its own is shown only together with a reason text; the next two cases show
         // that a code with no phrase, or code 0 even with a reason, falls back to "200 OK".
         r.SetStatusCode(550);
         r.SetReasonText("No user specified");
       },
       "Status: 550 No user specified\r\n" + html + tail},
      {"code without phrase", [](Response& r) { r.SetStatusCode(550); },
       "Status: 200 OK\r\n" + html + tail},
      {"code 0",
       [](Response& r) {
         r.SetStatusCode(0);
         r.SetReasonText("x");
       },
       "Status: 200 OK\r\n" + html + tail},
      {"content", [](Response& r) { r.SetContent("abc"); },
       "Status: 200 OK\r\n" + html + "Content-Length: 3\r\n" + tail},
      {"stream wins over content",
       [](Response& r) {
         r.SetContent("abc");
         // The stream replaces the earlier content, and Content-Length counts its two bytes, the
         // NUL included; an empty stream still writes "Content-Length: 0".
         r.SetContentStream(std::string("\0\1", 2));
         r.SetContentType("application/octet-stream");
       },
       "Status: 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 2\r\n" + tail},
      {"empty stream", [](Response& r) { r.SetContentStream(""); },
       "Status: 200 OK\r\n" + html + "Content-Length: 0\r\n" + tail},
      {"no type, location",
       [](Response& r) {
         // An empty content type drops the Content-Type line altogether.
         r.SetContentType("");
         r.SetLocation("List?a=1");
       },
       "Status: 200 OK\r\nLocation: List?a=1\r\n" + tail},
      {"location with a line break becomes the script name",
       [](Response& r) {
         r.SetScriptName("/quorvel.cgi");
         // A location holding CR or LF is not written as given; the script name set just before
         // takes its place.
         r.SetLocation("x\r\nSet-Cookie: a=b");
       },
       "Status: 200 OK\r\nLocation: /quorvel.cgi\r\n" + html + tail},
      {"server name never written", [](Response& r) { r.SetServerName("Quorvel Server 2007"); },
       "Status: 200 OK\r\n" + html + tail},
      {"405 names the methods",
       [](Response& r) {
         r.SetStatusCode(405);
         r.SetAllow("GET, POST, HEAD");
       },
       "Status: 405 Method Not Allowed\r\nAllow: GET, POST, HEAD\r\n" + html + tail},
      {"a download",
       [](Response& r) {
         // Content-Disposition follows Content-Length and carries exactly what ContentDisposition
         // gives for the download name.
         r.SetContentType("application/x-octet-stream");
         r.SetDownloadName("jo@example.org.aci");
         r.SetContentStream("ab");
       },
       "Status: 200 OK\r\nContent-Type: application/x-octet-stream\r\nContent-Length: 2\r\n"
       "Content-Disposition: attachment; filename=\"jo@example.org.aci\"; "
       "filename*=UTF-8''jo%40example.org.aci\r\n" +
           tail},
      {"the page's blocks and charset",
       [](Response& r) { r.SetPagePolicy({.script_sources = {"'sha256-a'"}, .charset = "utf-8"}); },
       "Status: 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n" +
           ProtectiveHeaderLines({.script_sources = {"'sha256-a'"}}) + "Content:\r\n\r\n"},
      {"own headers in order, values on one line, bad names dropped",
       [](Response& r) {
         // AddHeader keeps headers in the order added, after Content-Type; CR and LF in a value
         // each become a space, and a name holding a space or a colon, or an empty one, is dropped
         // with its value.
         r.AddHeader("Retry-After", "300");
         r.AddHeader("X-SMTP-Reply", "451 4.3.0 busy\r\nSet-Cookie: a=b");
         r.AddHeader("Bad Name", "x");
         r.AddHeader("Bad:Name", "x");
         r.AddHeader("", "x");
       },
       "Status: 200 OK\r\n" + html +
           "Retry-After: 300\r\nX-SMTP-Reply: 451 4.3.0 busy  Set-Cookie: a=b\r\n" + tail},
  };
  for (const Case& c : cases) {
    // With a null sink HeaderBlock only builds the text; nothing is written.
    Response response(nullptr);
    c.set(response);
    EXPECT_EQ(response.HeaderBlock(), c.want) << c.what;
  }
}

TEST(Response, StatusCodeSetsTheStandardPhrase) {
  // One Response serves all cases, so the empty phrase for 507 and 550 also shows that setting a
  // code clears the phrase left by the code before.
  Response response(nullptr);
  const std::pair<int, const char*> cases[] = {
      {200, "OK"},
      {302, "Moved Temporarily"},
      {404, "Not Found"},
      {413, "Request Entity Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {503, "Service Unavailable"},
      {507, ""},
      {550, ""},
  };
  for (const auto& [code, phrase] : cases) {
    response.SetStatusCode(code);
    EXPECT_EQ(response.ReasonText(), phrase) << code;
  }
}

TEST(Response, ReasonNeverBreaksTheHeaderBlock) {
  Response response(nullptr);
  response.SetStatusCode(503);
  // The 22 bytes end in a NUL; CR, LF and the NUL each become a space, and a reason longer than
  // 200 characters is cut to 200.
  response.SetReasonText(std::string_view("ERROR: bad\r\nX-Evil: 1\0", 22));
  EXPECT_EQ(response.ReasonText(), std::string("ERROR: bad  X-Evil: 1 "));
  response.SetReasonText(std::string(300, 'r'));
  EXPECT_EQ(response.ReasonText(), std::string(200, 'r'));
}

TEST(Response, RedirectIsSentAtOnceAndOnlyOnce) {
  // StringSink gathers all that is written, so the test compares the exact output.
  StringSink out;
  Response response(&out);
  response.SendRedirect("Display?username=a&security=x");
  // In the link the '&' of the address is written as "&amp;", while the Location line keeps it as
  // given.
  const std::string body =
      "<html><title>Document Moved 302</title>\r\n<body><h1>Object Moved</h1><hr>\r\n"
      "This Object may be found <a HREF=\"Display?username=a&amp;security=x\">here.</a><br>\r\n"
      "<br></body></html>\r\n";
  // Content-Length is the byte count of the body, which follows the blank line directly.
  const std::string want =
      "Status: 302 Moved Temporarily\r\n"
      "Location: Display?username=a&security=x\r\n"
      "Content-Type: text/html; charset=utf-8\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n" + kProtective + "Content:\r\n\r\n" + body;
  EXPECT_EQ(out.str(), want);
  EXPECT_TRUE(response.Sent());
  // A second Send after SendRedirect must leave the output unchanged.
  response.Send();
  EXPECT_EQ(out.str(), want);
}

}  // namespace
}  // namespace frame
