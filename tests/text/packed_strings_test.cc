#include "text/packed_strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace text {
namespace {

std::vector<std::string> Entries(const PackedStrings& list) { return {list.begin(), list.end()}; }

// Lengths on both sides of each step of the base-128 length, empty ones,
// and bytes that look like length digits inside an entry.
TEST(PackedStrings, GivesBackEveryEntryInOrder) {
  std::vector<std::string> want;
  for (size_t length : {0, 1, 127, 128, 129, 16383, 16384, 0, 300000}) {
    want.push_back(std::string(length, static_cast<char>(0x80 | (length & 0x7F))));
  }
  want.push_back(std::string("\0\x7F\xFF", 3));
  PackedStrings appended;
  PackedStrings written;
  for (const std::string& entry : want) {
    appended.Append(entry);
    written.AppendWith([&](std::string& out) { out.append(entry); });
  }
  EXPECT_EQ(Entries(appended), want);
  EXPECT_EQ(Entries(written), want);
}

TEST(PackedStrings, EntryFromPiecesEmptyEntriesAndAList) {
  PackedStrings list;
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.begin(), list.end());
  list.AppendWith([](std::string& out) { out.append("name").append(":").append("value"); });
  list.Append("");
  EXPECT_EQ(Entries(list), (std::vector<std::string>{"name:value", ""}));
  EXPECT_EQ(Entries(PackedStrings{"a", "", "b"}), (std::vector<std::string>{"a", "", "b"}));
}

}  // namespace
}  // namespace text
