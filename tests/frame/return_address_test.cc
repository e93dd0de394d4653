/*
 * Checks that SafeReturnAddress keeps an address only when it is relative or lies under the
 * request's own script name, and otherwise returns the request's own address; line breaks, NUL,
 * leading double slashes or backslashes, schemes and overlong text all fall back.
 */
#include "frame/return_address.h"

#include <gtest/gtest.h>

#include <string>

namespace frame {
namespace {

TEST(SafeReturnAddressTest, OnlyAddressesInsideThisProgram) {
  const Request request({{"SCRIPT_NAME", "/cgi-bin/q.cgi"}, {"PATH_INFO", "/List"}}, "");
  // The fallback: SCRIPT_NAME followed by PATH_INFO.
  const std::string own = "/cgi-bin/q.cgi/List";
  // "List?x=" has 7 characters, so the last two cases are exactly kMaxReturnAddress long, which is
  // kept, and one longer, which is not.
  const struct {
    std::string address, want;
  } cases[] = {
      {"Display?username=a%40b", "Display?username=a%40b"},
      {"Display?next=http://x.example/", "Display?next=http://x.example/"},
      {"/cgi-bin/q.cgi/Display?username=a", "/cgi-bin/q.cgi/Display?username=a"},
      {"/cgi-bin/q.cgi", "/cgi-bin/q.cgi"},
      {"/cgi-bin/q.cgi.evil/x", own},
      {"/other/program", own},
      {"http://evil.example/", own},
      {"javascript:alert(1)", own},
      {"//evil.example/x", own},
      {"\\\\evil.example", own},
      {"/\\evil.example", own},
      {" //evil.example", own},
      {"/\t/evil.example", own},
      {"List?x=1\r\nSet-Cookie: a=b", own},
      {std::string("List\0x", 6), own},
      {"List?x=" + std::string(kMaxReturnAddress - 7, 'a'),
       "List?x=" + std::string(kMaxReturnAddress - 7, 'a')},
      {"List?x=" + std::string(kMaxReturnAddress - 6, 'a'), own},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeReturnAddress(request, c.address), c.want) << "address \"" << c.address << "\"";
  }
}

}  // namespace
}  // namespace frame
