/*
 * Tests ReadPagePolicy and PolicyFindings on template text. ReadPagePolicy returns the hash source
 * expressions of the inline script and style blocks, in page order, plus the charset the template
 * declares. PolicyFindings returns one message for each construct the policy would stop. The cases
 * use short snippets, with hashes given as constants of known text. The last test reads every
 * shipped template and needs no findings, one hash for each bare opening tag and a utf-8 charset.
 */
#include "frame/page_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "frame/install_check.h"

namespace frame {
namespace {

using ::testing::IsEmpty;

// SHA-256 of "alert(1)", the example of the policy's own documentation.
constexpr char kAlertHash[] = "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='";
// Of "a\nb\n".
constexpr char kLinesHash[] = "'sha256-kRFp3arxRq/1OfWMJsSJrzuJLf8P4oPBwmTGWuWqWaI='";
// Of "body{color:red}".
constexpr char kStyleHash[] = "'sha256-FcQqt3aNlV7AZnGV4zkQRVeCeJOxbMPnQSx258L803E='";
// Of "<p>".
constexpr char kParagraphHash[] = "'sha256-M/J5lGcXcoeikmB4ChB6yY6mPdYWX2f8wNdHZ9CoIJA='";
// Of "p::after{content:\"e-acute\"}" in UTF-8.
constexpr char kAcuteHash[] = "'sha256-rLipgXjq6VhDNwUAvsPHJ7ysohW9CKvojAGyBAgvuaQ='";

// Each case lists the expected hashes in block order. A block whose text holds a tag, or has
// non-ASCII bytes in a page that is not UTF-8, gets no hash because its bytes are not fixed. For
// example, "a\r\nb\r" is hashed as "a\nb\n" and gives kLinesHash.
TEST(PagePolicy, HashesTheBlocksAsABrowserReadsThem) {
  struct Case {
    const char* what;
    std::string source;
    std::vector<std::string> scripts, styles;
  };
  const Case cases[] = {
      {"script and style",
       "<style>body{color:red}</style><p>x</p><script>alert(1)</script>",
       {kAlertHash},
       {kStyleHash}},
      {"tag names in any case, attributes on the opening tag",
       "<SCRIPT type=\"text/javascript\">alert(1)</ScRiPt><Style media=all>body{color:red}</STYLE>",
       {kAlertHash},
       {kStyleHash}},
      {"CR LF and a lone CR read as LF", "<script>a\r\nb\r</script>", {kLinesHash}, {}},
      {"markup inside a script is its text, up to the closing tag",
       "<script>alert(1)</script><script><p></script>",
       {kAlertHash, kParagraphHash},
       {}},
      {"a quoted \">\" in an attribute before the block",
       "<input value=\"<#NAME>\"><script>alert(1)</script>",
       {kAlertHash},
       {}},
      {"commented out: not on the page", "<!-- <script>alert(1)</script> --><p>x</p>", {}, {}},
      {"a script from a file has no inline text", "<script src=\"a.js\"></script>", {}, {}},
      {"a tag inside: its text is known only once filled",
       "<script>var a = \"<#name>\";</script><style>p{color:<#colour>}</style>",
       {},
       {}},
      {"not ASCII in an iso-8859-1 page",
       "<meta charset=\"iso-8859-1\"><style>p{content:\"\xe9\"}</style>",
       {},
       {}},
      {"not ASCII in a UTF-8 page",
       "<meta charset=\"UTF-8\"><style>p::after{content:\"\xc3\xa9\"}</style>",
       {},
       {kAcuteHash}},
      {"an unclosed block runs to the end", "<script>alert(1)", {kAlertHash}, {}},
  };
  // Scripts and styles are compared separately, so a style hash that lands among the scripts fails
  // the case.
  for (const Case& c : cases) {
    const PagePolicy policy = ReadPagePolicy(c.source);
    EXPECT_EQ(policy.script_sources, c.scripts) << c.what;
    EXPECT_EQ(policy.style_sources, c.styles) << c.what;
  }
}

// The charset comes back lower-cased, from either meta form, and stops at the end of the name. For
// example, "utf-8\r\nX-Evil: 1" gives "utf-8". Text outside a meta tag, or inside a comment, gives
// "".
TEST(PagePolicy, CharsetAsTheTemplateDeclaresIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"<meta charset=\"iso-8859-1\">", "iso-8859-1"},
      {"<META CHARSET=UTF-8>", "utf-8"},
      {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">",
       "windows-1252"},
      {"<meta name=\"viewport\" content=\"width=device-width\"><meta charset='utf-8'>", "utf-8"},
      {"<meta charset=\"utf-8\r\nX-Evil: 1\">", "utf-8"},  // never more than a name
      {"<p>charset=utf-8</p>", ""},
      {"<!-- <meta charset=\"utf-8\"> -->", ""},
  };
  for (const auto& [source, charset] : cases) {
    EXPECT_EQ(ReadPagePolicy(source).charset, charset) << source;
  }
}

// Attribute names are matched case-blind and reported lower-cased, as "onLoad" becomes onload. A
// javascript: href is caught despite a leading space and mixed case. The last two cases show what
// must stay allowed: tags inside attribute values, data- attributes, and anything inside a
// comment.
TEST(PagePolicy, FindingsNameWhatThePolicyStops) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"<a href=\"#\" onclick=\"go()\">x</a>", {"inline event handler onclick on <a>"}},
      {"<body onLoad=go()>", {"inline event handler onload on <body>"}},
      {"<svg style=\"width:100%\">", {"style attribute on <svg>"}},
      {"<a href=\" JavaScript:history.back()\">", {"javascript: address in href on <a>"}},
      {"<script src=\"x.js\"></script>", {"script from a file (only inline blocks run)"}},
      {"<link rel=\"stylesheet\" href=\"x.css\">",
       {"style sheet from a file (only inline blocks apply)"}},
      {"<script>go(\"<#name>\")</script>",
       {"<script> block holding a tag (put data into an element and read it from there)"}},
      {"<style>p{content:\"\xe9\"}</style>",
       {"<style> block with bytes outside ASCII in a page that is not UTF-8 (write escapes)"}},
      // What the shipped templates do: none of it is stopped.
      {"<option value=\"0\" <#SELECT0>>a</option><input value=\"<#NAME>\" data-on=\"x\">"
       "<a href=\"List?security=<#security>\" download>x</a><script>alert(1)</script>",
       {}},
      {"<!-- <a onclick=\"x\"> -->", {}},
  };
  for (const auto& [source, findings] : cases) {
    EXPECT_EQ(PolicyFindings(source), findings) << source;
  }
}

// Binary mode keeps CR LF bytes as they are, so the reader sees what a browser would. A file that
// cannot be opened reads as "", which the caller's ASSERT_FALSE stops.
std::string ReadShipped(std::string_view name) {
  std::ifstream file(std::string(QUORVEL_SOURCE_DIR) + "/install/_private/" + std::string(name),
                     std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The search restarts one byte past each match, so overlapping matches count too. That cannot
// happen for "<script>" or "<style>".
size_t Count(const std::string& text, std::string_view what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// Every shipped page works under its policy: nothing the policy stops, and
// every block it has is allowed by a hash.
TEST(PagePolicy, ShippedTemplatesWorkUnderTheirPolicy) {
  // The list comes from install_check.h, so a template added there is covered here with no change
  // to this test.
  for (std::string_view name : kTemplateFiles) {
    SCOPED_TRACE(name);
    const std::string source = ReadShipped(name);
    ASSERT_FALSE(source.empty());
    EXPECT_THAT(PolicyFindings(source), IsEmpty());
    const PagePolicy policy = ReadPagePolicy(source);
    // Only bare "<script>" openings are counted. Matching the number of hashes means each such
    // block got a hash, so none of them holds a tag or unfixed bytes.
    EXPECT_EQ(policy.script_sources.size(), Count(source, "<script>"));
    EXPECT_EQ(policy.style_sources.size(), Count(source, "<style>"));
    // Each shipped template must declare UTF-8, because non-ASCII style text is hashed only in
    // UTF-8 pages.
    EXPECT_EQ(policy.charset, "utf-8");
  }
}

}  // namespace
}  // namespace frame
