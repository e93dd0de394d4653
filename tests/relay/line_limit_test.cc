#include "relay/line_limit.h"

#include <gtest/gtest.h>

namespace relay {
namespace {

TEST(FindLongLine, CountsOctetsBeforeTheLineEnd) {
  const std::string ok(998, 'x');
  const std::string over(999, 'x');
  struct Case {
    std::string text;
    std::size_t number, length;  // 0: none
  } cases[] = {
      {ok + "\r\n" + ok + "\r\n", 0, 0},
      {"a\r\n" + over + "\r\nb\r\n", 2, 999},
      {"a\r\n" + over, 2, 999},     // a last line without its end
      {"a\n" + ok + "\r\n", 0, 0},  // a bare LF ends a line too
      {ok + "\r\r\n", 1, 999},      // only the CR of the line end is not counted
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    auto line = FindLongLine(c.text);
    EXPECT_EQ(line ? line->number : 0, c.number) << c.text.size();
    EXPECT_EQ(line ? line->length : 0, c.length) << c.text.size();
  }
}

TEST(RewrapBase64, KeepsEveryCharacterInLinesOf76) {
  const std::string line(76, 'A');
  EXPECT_EQ(RewrapBase64(line + line), line + "\r\n" + line + "\r\n");
  EXPECT_EQ(RewrapBase64(" QU\tJD\r\n" + line + "=\r\n"),
            "QUJD" + line.substr(4) + "\r\n" + "AAAA=\r\n");
  EXPECT_EQ(RewrapBase64("\r\n"), "");
}

}  // namespace
}  // namespace relay
