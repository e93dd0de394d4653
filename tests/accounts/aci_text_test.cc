/*
 * Checks the account text helpers: SplitLines takes CR LF, a lone CR and a lone LF each as one
 * line end and yields no empty entry after a final end; AciText finds the first key case-blind
 * without trimming, and Store replaces the first match, appends, or removes it on an empty value.
 */
#include "accounts/aci_text.h"

#include <gtest/gtest.h>

namespace accounts {
namespace {

TEST(AciTextTest, SplitsAtEveryKindOfLineEnd) {
  EXPECT_EQ(SplitLines("a\r\nb\rc\nd"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(SplitLines("a\r\n\r\nb\r\n"), (std::vector<std::string>{"a", "", "b"}));
  // LF then CR is two line ends, so an empty line sits between them.
  EXPECT_EQ(SplitLines("a\n\rb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(SplitLines("").empty());
}

TEST(AciTextTest, FirstKeyWinsCaseBlindAndUntrimmed) {
  AciText aci({"Name=first", "NAME=second", "noequals", " name=padded", "x=a=b=="});
  EXPECT_EQ(aci.Value("name"), "first");
  EXPECT_EQ(aci.Value("noequals"), "");
  EXPECT_EQ(aci.Value(" NAME"), "padded");
  EXPECT_EQ(aci.Value("x"), "a=b==");
}

TEST(AciTextTest, StoreReplacesFirstAppendsOrRemoves) {
  AciText aci({"a=1", "B=2", "b=3"});
  // The replaced line takes the key as given to Store: "B=2" becomes "b=new".
  aci.Store("b", "new");
  aci.Store("c", "4");
  EXPECT_EQ(aci.lines(), (std::vector<std::string>{"a=1", "b=new", "b=3", "c=4"}));
  aci.Store("B", "");
  aci.Store("missing", "");
  EXPECT_EQ(aci.Text(), "a=1\r\nb=3\r\nc=4\r\n");
}

}  // namespace
}  // namespace accounts
