/*
 * Tests how a raw header block becomes a TEMLHeaders record and how a record becomes a header
 * block again. ParseHeaders reads lines up to the first empty line and matches field names in any
 * case. The last copy of a named field wins, and continuation lines are folded into the value
 * before them. Any other header goes into other_headers as a lowercased "name:value". It also
 * takes a list of parts, which must read the same as their concatenation. ComposeHeaderBlock
 * writes the record back out with exactly one Date and one MIME-Version; MessageBody and
 * Rfc5322Date are checked alongside it.
 */
#include "relay/headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/text.h"

namespace relay {
namespace {

// Copies the packed other headers into a plain vector so they can be compared with a
// brace-initialised list of strings.
std::vector<std::string> Others(const TEMLHeaders& h) {
  return {h.other_headers.begin(), h.other_headers.end()};
}

// Names match in any case (FROM, to), and the second To wins over the first. The mailto: prefix,
// the quoted display name, the angle brackets and the parentheses are all stripped from the
// addresses. The folded Content-Type keeps its CR LF and tab. The Subject after the empty line
// belongs to the body, so it is ignored.
TEST(ParseHeaders, FillsTheRecordLaterHeaderWinning) {
  TEMLHeaders h = ParseHeaders(
      "\r\n"
      "Received: from \"host\" via HTTP\r\n"
      "FROM: \"Smith, J\" <js@a.example>\r\n"
      "To: first@b.example\r\n"
      "to: mailto:second@b.example\r\n"
      "Reply-To: (r@c.example)\r\n"
      "Subject:   Hello there  \r\n"
      "Content-Type: application/pkcs7-mime;\r\n"
      "\tsmime-type=enveloped-data\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment\r\n"
      "Message-ID: <1@x>\r\n"
      "X-KV3Notify: yes\r\n"
      "X-Kvoral-Key-Id: 7\r\n"
      "X-KV3Delivery: now\r\n"
      "X-Other: one\r\n"
      "\r\n"
      "Subject: in the body\r\n");
  EXPECT_EQ(h.from, "js@a.example");
  EXPECT_EQ(h.to, "second@b.example");
  EXPECT_EQ(h.reply_to, "r@c.example");
  EXPECT_EQ(h.subject, "Hello there");
  EXPECT_EQ(h.content_type, "application/pkcs7-mime;\r\n\tsmime-type=enveloped-data");
  EXPECT_EQ(h.content_transfer_encoding, "base64");
  EXPECT_EQ(h.content_disposition, "attachment");
  EXPECT_EQ(h.message_id, "<1@x>");
  EXPECT_EQ(h.notify, "yes");
  EXPECT_EQ(h.key_id, "7");
  EXPECT_EQ(h.delivery, "now");
  EXPECT_EQ(Others(h),
            (std::vector<std::string>{"received:from \"host\" via HTTP", "x-other:one"}));
}

// The first line has no colon but still becomes a header: its first word is the name and its value
// is empty, giving "no:". A later line whose first word lacks a colon, such as "two words: not a
// name", is a continuation and is folded into Subject.
TEST(ParseHeaders, ContinuationIsALineWhoseFirstWordHasNoColon) {
  TEMLHeaders h = ParseHeaders(
      "no colon here\r\n"  // first line: a header of its own
      "Subject: one\r\n"
      "two words: not a name\r\n"  // colon after the first blank: continuation
      "three\r\n"
      "\r\n"
      "body: text\r\n");
  EXPECT_EQ(Others(h), (std::vector<std::string>{"no:"}));
  EXPECT_EQ(h.subject, "one\r\ntwo words: not a name\r\nthree");
}

// The empty line ends the block even when it comes straight after a continuation line, so the From
// below it is never read.
TEST(ParseHeaders, EndsAtTheEmptyLineAfterAFoldedHeader) {
  TEMLHeaders h = ParseHeaders("To: a@b.example\r\nSubject: x\r\n y\r\n\r\nFrom: c@d.example\r\n");
  EXPECT_EQ(h.subject, "x\r\n y");
  EXPECT_EQ(h.from, "");
}

// The first line's value is trimmed, the lines that continue it are kept
// as they stand, joined with CR LF.
TEST(ParseHeaders, FoldedValueTrimsOnlyItsFirstLine) {
  // An empty or all-blank first value leaves the result starting with CR LF. Trailing blanks on a
  // continuation line are kept, as the first case shows with "\tc  ".
  const struct {
    const char* block;
    const char* want;
  } cases[] = {
      {"Content-Type: a\r\n b\r\n\tc  \r\n", "a\r\n b\r\n\tc  "},
      {"Content-Type:  a  \r\n b\r\n", "a\r\n b"},
      {"Content-Type:\r\n b\r\n", "\r\n b"},
      {"Content-Type:   \r\n b\r\n c\r\n", "\r\n b\r\n c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseHeaders(c.block).content_type, c.want) << c.block;
  }
}

// A part that begins without a colon continues the last header of the part before it. A part that
// begins with an empty line ends the headers. Either way, the parts and the joined text must give
// the same To and the same other headers.
TEST(ParseHeaders, PartsReadAsTheirConcatenation) {
  const std::string trace = "Received: from \"h\" via HTTP\r\n";
  for (const std::string text : {
           "To: a@b.example\r\nX-A: 1\r\n\r\nX-B: body\r\n",
           "\r\nTo: body@b.example\r\n",                  // no headers of its own
           "continues the trace\r\nTo: a@b.example\r\n",  // no colon: a continuation
           "",
       }) {
    SCOPED_TRACE(text);
    const TEMLHeaders parts = ParseHeaders({trace, text});
    const TEMLHeaders whole = ParseHeaders(trace + text);
    EXPECT_EQ(parts.to, whole.to);
    EXPECT_EQ(Others(parts), Others(whole));
  }
  // The "more" part is folded into the trace header and keeps the CR LF between them.
  EXPECT_EQ(Others(ParseHeaders({trace, "more\r\n"})),
            (std::vector<std::string>{"received:from \"h\" via HTTP\r\nmore"}));
}

// The body is everything after the first CR LF CR LF, with any later empty lines kept. Text
// without an empty line has an empty body.
TEST(MessageBody, IsTextAfterTheFirstEmptyLine) {
  EXPECT_EQ(MessageBody("A: b\r\n\r\nbody\r\n\r\nmore\r\n"), "body\r\n\r\nmore\r\n");
  EXPECT_EQ(MessageBody("A: b\r\n"), "");
}

// The block holds From, To and Subject, then Date and MIME-Version, then Content-Type and the
// other headers, with ": " put back between name and value. A folded Subject's bare CR LF is
// written as CR LF plus a blank. The Message-ID and the header with an empty name are left out,
// and the block ends with an empty line.
TEST(ComposeHeaderBlock, WritesEachHeaderOnItsOwnLineWithoutTheMessageId) {
  TEMLHeaders h;
  h.from = "js@a.example";
  h.to = "r@b.example";
  h.subject = "Folded\r\nsubject";
  h.content_type = "application/pkcs7-mime;\r\n\tsmime-type=enveloped-data";
  h.message_id = "<1@x>";
  h.other_headers = {"received:from \"h\" via HTTP", "x-a:1", ":nameless"};
  std::string block = ComposeHeaderBlock(h, std::chrono::system_clock::from_time_t(0));
  std::string date = Rfc5322Date(std::chrono::system_clock::from_time_t(0));
  EXPECT_EQ(block,
            "From: js@a.example\r\n"
            "To: r@b.example\r\n"
            "Subject: Folded\r\n subject\r\n"
            "Date: " +
                date +
                "\r\n"
                "MIME-Version: 1.0\r\n"
                "Content-Type: application/pkcs7-mime;\r\n\tsmime-type=enveloped-data\r\n"
                "received: from \"h\" via HTTP\r\n"
                "x-a: 1\r\n"
                "\r\n");
}

// One Date and one MIME-Version: the client's Date when it gives one (the
// last, as with the other fields), the composer's otherwise; the client's
// copies are not repeated among the other headers.
TEST(ComposeHeaderBlock, OneDateAndOneMimeVersion) {
  const std::string own = Rfc5322Date(std::chrono::system_clock::from_time_t(0));
  const std::string client = "Mon, 1 Jun 2026 08:00:00 +0200";
  struct Case {
    text::PackedStrings others;
    std::string date;
  } cases[] = {
      {{"date:Sun, 31 May 2026 08:00:00 +0200", "date:" + client, "mime-version:1.0"}, client},
      {{"mime-version:1.0 (made by hand)", "x-a:1"}, own},
      {{"date:"}, own},
      {{"dates:" + client}, own},
  };
  // In the third case an empty client Date does not count, so the composer's own Date is used. In
  // the fourth case "dates" is a different header name, so it does not count either.
  for (const Case& c : cases) {
    TEMLHeaders h;
    h.to = "r@b.example";
    h.other_headers = c.others;
    const std::string block = ComposeHeaderBlock(h, std::chrono::system_clock::from_time_t(0));
    // The text is lowercased so that "Date:" and "date:" count alike. Searching for "\r\ndate:"
    // counts only header lines that begin with the name.
    EXPECT_EQ(text::CountOf(text::LowerCase(block), "\r\ndate:"), 1) << block;
    EXPECT_EQ(text::CountOf(text::LowerCase(block), "mime-version:"), 1) << block;
    EXPECT_NE(block.find("\r\nDate: " + c.date + "\r\nMIME-Version: 1.0\r\n"), std::string::npos)
        << block;
  }
}

TEST(Rfc5322Date, HasDayMonthYearTimeAndZone) {
  // With TZ set to UTC, the zone printed is +0000 and the expected text does not depend on the
  // machine's own time zone.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(Rfc5322Date(std::chrono::system_clock::from_time_t(1781301100)),
            "Fri, 12 Jun 2026 21:51:40 +0000");
}

}  // namespace
}  // namespace relay
