/*
 * Pins down the text helpers by example: cutting at delimiters, counting and replacing, numbered
 * fields, Base64 and percent coding, picking an address out of a header line, HTML escaping,
 * trimming, printable cuts on UTF-8 boundaries, strict integer parsing and CSV quoting. Most tests
 * run a table of cases in a loop and stream the input into the failure message, so a broken row
 * names itself. No test shares state with another.
 */
#include "text/text.h"

#include <gtest/gtest.h>

#include <string>

namespace text {
namespace {

using namespace std::string_literals;

// A missing or empty delimiter leaves the whole text before it and nothing after it. Both cuts use
// the first match, so "a@b@c" splits into "a" and "b@c". TextBetween runs to the end without a
// closing delimiter but gives nothing without an opening one.
TEST(TextTest, CuttingAtDelimiters) {
  EXPECT_EQ(TextBefore("abc", "@"), "abc");
  EXPECT_EQ(TextAfter("abc", "@"), "");
  EXPECT_EQ(TextAfter("a@b@c", "@"), "b@c");
  EXPECT_EQ(TextBefore("a@b@c", "@"), "a");
  EXPECT_EQ(TextBefore("abc", ""), "abc");
  EXPECT_EQ(TextAfter("abc", ""), "");
  EXPECT_EQ(TextAfter("key=a=b", "="), "a=b");
  EXPECT_EQ(TextBetween("x<a@b.c>y", "<", ">"), "a@b.c");
  EXPECT_EQ(TextBetween("x<a@b.c", "<", ">"), "a@b.c");
  EXPECT_EQ(TextBetween("xa@b.c>", "<", ">"), "");
}

// Matches are counted and replaced left to right without overlap: "aaaa" holds "aa" twice, and
// "aaa" becomes "ba". An empty needle counts zero, and replaced text is not searched again, so
// "xx" becomes "xxxx" rather than growing without end.
TEST(TextTest, CountRemoveReplace) {
  EXPECT_EQ(CountOf("a,,b", ","), 2);
  EXPECT_EQ(CountOf("aaaa", "aa"), 2);
  EXPECT_EQ(CountOf("abc", ""), 0);
  EXPECT_EQ(RemoveChars(" user path ", " "), "userpath");
  EXPECT_EQ(RemoveChars("<a@(b)>", "<>()"), "a@b");
  EXPECT_EQ(ReplaceText("aaa", "aa", "b"), "ba");
  EXPECT_EQ(ReplaceText("a\r\nb\r\n", "\r\n", "<br>"), "a<br>b<br>");
  EXPECT_EQ(ReplaceText("xx", "x", "xx"), "xxxx");  // the replacement is not rescanned
}

// Fields are numbered from 1. Field 0, a number past the last field and a NUL separator all give
// an empty string, two separators in a row make an empty field, and a trailing separator adds no
// field.
TEST(TextTest, FieldOf) {
  struct Case {
    std::string text;
    char separator;
    int n;
    std::string want;
  } cases[] = {
      {"a;b;c", ';', 1, "a"}, {"a;b;c", ';', 2, "b"},  {"a;b;c", ';', 3, "c"},
      {"a;b", ';', 4, ""},    {"a;b", ';', 3, ""},     {"a;b", ';', 0, ""},
      {"", ';', 1, ""},       {"abc", '\0', 1, ""},    {"abc", ';', 1, "abc"},
      {"a;;c", ';', 2, ""},   {"k=v=w", '=', 2, "v"},  {"u\x03p\x03t\x03", '\x03', 3, "t"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FieldOf(c.text, c.separator, c.n), c.want) << c.text << " field " << c.n;
  }
}

// Encoding pads the last group with "=" to four characters and never breaks lines. Base64Value
// maps each alphabet character to its index 0 to 63 and anything else, "=", "-" and "_" included,
// to -1.
TEST(TextTest, Base64RoundTripsStandardText) {
  EXPECT_EQ(Base64Encode("abc"), "YWJj");
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(Base64Encode("a"), "YQ==");
  EXPECT_EQ(Base64Encode(""), "");
  // RFC 4648 section 10.
  const char* rfc[][2] = {{"f", "Zg=="},     {"fo", "Zm8="},         {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto& [plain, coded] : rfc) {
    EXPECT_EQ(Base64Encode(plain), coded);
    EXPECT_EQ(Base64Decode(coded), plain);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(Base64Decode(Base64Encode(all)), all);
  EXPECT_EQ(Base64Encode(std::string(100, 'x')).find('\n'), std::string::npos);
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) EXPECT_EQ(Base64Value(alphabet[i]), i) << alphabet[i];
  for (char other : {'=', '%', ' ', '\0', '-', '_', '\xC3'}) EXPECT_EQ(Base64Value(other), -1);
}

// Decoding works on groups of four positions and never rejects input. For "YQ", Y is 24 and Q is
// 16, so the first byte is 24*4 + 16/16 = 97, "a", and the two missing positions still add zero
// bytes. A "=" in position 1 or 2 empties its group, one in position 3 keeps one byte, and a
// character outside the alphabet adds zero bits but keeps its position, which is why "\r\n" shifts
// every later group.
TEST(TextTest, Base64DecodeOddGroups) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"YQ==", "a"},
      {"YQ", "a\0\0"s},         // unpadded short group yields three bytes
      {"YWI", "ab\0"s},
      {"YQ==Y", "a"},           // a single last character is ignored
      {"=QQQ", ""},             // first pad in position 1 or 2: nothing
      {"Y=QQ", ""},
      {"YW=j", "a"},            // first "=" in position 3: one byte
      {"YW\nj", "a`#"},          // a foreign character keeps its place, adds zero bits
      {"YWJj\r\nYWJj", "abc\0\x06\x16\x26\x30\0"s},  // the line break shifts the groups
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Decode(c.in), c.want) << c.in;
  }
}

// Only "%" with two hex digits in either case decodes, and "%00" is kept as text, which is why the
// round trip starts at byte 1. "+" stays a plus. Encoding writes upper-case hex and also escapes
// ".", "@" and "+".
TEST(TextTest, PercentEscapes) {
  EXPECT_EQ(PercentDecode("%41%zz%00+"), "A%zz%00+");
  EXPECT_EQ(PercentDecode("%2b%2F%3D"), "+/=");
  EXPECT_EQ(PercentDecode("100%"), "100%");
  EXPECT_EQ(PercentDecode("%4"), "%4");
  EXPECT_EQ(PercentDecode("%ff"), "\xff");
  EXPECT_EQ(PercentEncode("a.b@c"), "a%2Eb%40c");
  EXPECT_EQ(PercentEncode("a b+/=\xff"), "a%20b%2B%2F%3D%FF");
  std::string all;
  for (int i = 1; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(PercentDecode(PercentEncode(all)), all);
}

// The rows expect a short label ending in ":" and the first quoted part to be removed, a bracketed
// form without blanks to be used when it holds an address, and otherwise the first blank-separated
// word with "@" and a later "." to be returned whole. A word without that dot, such as
// "someone@host", never qualifies.
TEST(TextTest, ExtractAddress) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"\"Smith, John\" <js@b.c>", "js@b.c"},
      {"To: someone@host", ""},
      {"Reply to: a@b.c", "a@b.c"},
      {"js@b.c", "js@b.c"},
      {"<js@b.c>", "js@b.c"},
      {"John (js@b.c)", "js@b.c"},
      {"From: John Smith <js@b.c>", "js@b.c"},
      {"'O Brien' <ob@b.c>", "ob@b.c"},
      {"\"unclosed js@b.c", ""},     // one quote: the text from it disappears
      {"first a@b.c second", "a@b.c"},
      {"", ""},
      {"no address here", ""},
      // The words of the text in order, blank-separated, first one that holds
      // "@" and a "." after it; runs of blanks and the last word included.
      {"x  y   a@b.c", "a@b.c"},
      {"a@b.c   x@y.z", "a@b.c"},
      {"a@b x@y.z", "x@y.z"},
      {"a@b.c,x@y.z", "a@b.c,x@y.z"},   // one word: kept whole
      {"a@b.c, x@y.z", "a@b.c,"},
      {"a@b.c>", "a@b.c"},                // brackets dropped from a lone word
      {"<a@b.c> x", "a@b.c"},
      {"< a@b.c >", "a@b.c"},
      {"<a@b> (c@d.e)", "c@d.e"},
      {"(a b) <c@d.e", "c@d.e"},          // an unclosed "<" runs to the end
      {"x <a b@c.d>", "b@c.d>"},          // words again once "<...>" holds a blank
      {"a\tb@c.d", "a\tb@c.d"},         // only blanks separate words
      {"\"a@b.c\" x", ""},              // the quoted part is taken out
      {"\"a\" b '@c.d' e@f.g", "'@c.d'"},  // only the first quoted part
      {"'x\"y' z@w.v", "z@w.v"},         // the first closing quote of either kind
      {"  Cc :  a@b.c", "a@b.c"},        // a label within seven non-blanks
      {"abcdefgh:a a@b.c", "a@b.c"},     // not a label: a word without "@"
      {"abcdefg: x a@b.c", "a@b.c"},
      {"a:b@c.d", "b@c.d"},
      {"a@b.c", "a@b.c"},
      {"a@.", "a@."},
      {".@a", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractAddress(c.in), c.want) << c.in;
  }
}

// Trim removes every kind of whitespace, CR and LF included, while TrimBlanks removes only spaces
// and keeps the tab.
TEST(TextTest, HtmlEscapeAndHelpers) {
  EXPECT_EQ(HtmlEscape("<a href=\"x\">'&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(Trim(" \t v \r\n"), "v");
  EXPECT_EQ(TrimBlanks(" \tv "), "\tv");
  EXPECT_TRUE(SameText("EMAIL", "email"));
  EXPECT_FALSE(SameText("email", "emails"));
  EXPECT_EQ(LowerCase("MaNaGeR@X"), "manager@x");
}

// Every control byte, DEL and NUL included, becomes one blank, so "\r\n" turns into two. The limit
// counts bytes and backs up to the start of a UTF-8 sequence that would not fit whole: limit 3 on
// "ab" plus a two-byte character keeps "ab". Continuation bytes with no lead byte are cut at the
// limit itself.
TEST(TextTest, PrintableBlanksControlsKeepsUtf8AndCutsBetweenCharacters) {
  const struct {
    const char* what;
    std::string in;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"controls, DEL and NUL", "a\r\nb\tc\x7f" "d\0e"s, 100, "a  b c d e"},
      {"UTF-8 passes", "550 Empf\xC3\xA4nger unbekannt", 100, "550 Empf\xC3\xA4nger unbekannt"},
      {"cut in ASCII", "abcdef", 3, "abc"},
      {"cut after a whole character", "ab\xC3\xA4", 4, "ab\xC3\xA4"},
      {"cut inside a 2-byte character", "ab\xC3\xA4z", 3, "ab"},
      {"cut inside a 3-byte character", "a\xE2\x82\xAC", 3, "a"},
      {"cut inside a 4-byte character", "a\xF0\x9F\x98\x80!", 4, "a"},
      {"cut after a 4-byte character", "a\xF0\x9F\x98\x80!", 5, "a\xF0\x9F\x98\x80"},
      {"stray continuation bytes are cut where they stand", "a\x80\x80\x80\x80\x80", 4,
       "a\x80\x80\x80"},
      {"no limit", std::string(300, 'x'), std::string_view::npos, std::string(300, 'x')},
      {"limit 0", "\xC3\xA4", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Printable(c.in, c.limit), c.want) << c.what;
  EXPECT_TRUE(HasControl("a\x7f"));
  EXPECT_TRUE(HasControl("\x1f"));
  EXPECT_FALSE(HasControl("blank \xC3\xA4 ~"));
}

// The whole text must be an optional "-" and decimal digits; blanks, "+", hex and trailing text
// fail. The range is then checked, so "70000" and "0" fail against 1 to 65535.
TEST(TextTest, ParseIntegerIsStrict) {
  EXPECT_EQ(ParseInteger("21025", 1, 65535), 21025);
  EXPECT_EQ(ParseInteger("-5", -10, 10), -5);
  for (const char* bad : {"", " 1", "1 ", "+1", "1x", "0x10", "70000", "0"}) {
    EXPECT_FALSE(ParseInteger(bad, 1, 65535).has_value()) << bad;
  }
}

}  // namespace
}  // namespace text

// kDisarm prefixes a value starting with "=", "+", "-" or "@" with an apostrophe and quotes it,
// but leaves a lone "-" and an "=" inside the text alone; kExact never adds the apostrophe. Both
// modes quote a value holding a comma, quote or line break and double its quotes.
TEST(TextTest, CsvFieldQuotesAndDisarmsFormulas) {
  struct Case {
    std::string_view value, disarmed, exact;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"", "", ""},
      {"a,b", "\"a,b\"", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\"", "\"say \"\"hi\"\"\""},
      {"two\r\nlines", "\"two\r\nlines\"", "\"two\r\nlines\""},
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\"", "\"=HYPERLINK(\"\"x\"\")\""},
      {"+1", "\"'+1\"", "+1"},
      {"-ERR", "\"'-ERR\"", "-ERR"},
      {"@SUM", "\"'@SUM\"", "@SUM"},
      {"-", "-", "-"},
      {"a=b", "a=b", "a=b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::CsvField(c.value, text::CsvFormulas::kDisarm), c.disarmed) << c.value;
    EXPECT_EQ(text::CsvField(c.value, text::CsvFormulas::kExact), c.exact) << c.value;
  }
}
