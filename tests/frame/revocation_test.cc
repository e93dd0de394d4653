/*
 * Checks RevocationList, which keeps revoked session ids with an expiry in a file in the private
 * folder and answers IsRevoked against a token key fingerprint. A later Revoke drops expired
 * entries; when the list is full of live ones the token key is replaced and its fingerprint
 * recorded as retired. Concurrent revokes, the file mode and a damaged file, which must make reads
 * throw and writes fail, are covered too.
 */
#include "frame/revocation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frame/token_key.h"
#include "temp_folder.h"

namespace frame {
namespace {

using frame_test::TempFolder;

// DateTime counts days, so a minute is one 1440th of a unit.
constexpr DateTime kMinute = 1.0 / 1440.0;
constexpr DateTime kNow = 46000.5;

// Session id number `n`: 32 hex digits.
std::string Id(int n) {
  // 33 bytes: 32 zero-padded hex digits plus the terminating NUL; Id(1) is 31 zeros then "1".
  char text[33];
  std::snprintf(text, sizeof text, "%032x", n);
  return text;
}

class Revocation : public ::testing::Test {
 protected:
  std::string Private() const { return folder_.path() + "_private/"; }
  std::string Fingerprint() const { return TokenKeyFingerprint(TokenKey(Private())); }
  RevocationList List(std::size_t capacity = kMaxRevokedSessions) const {
    return RevocationList(Private(), capacity);
  }
  void Revoke(const RevocationList& list, int n, DateTime until, DateTime now = kNow,
              RevokeOutcome want = RevokeOutcome::kRecorded) const {
    const auto outcome = list.Revoke(Id(n), until, now);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, want) << "session " << n;
  }

  void SetUp() override { std::filesystem::create_directories(Private()); }

  TempFolder folder_;
};

TEST_F(Revocation, ListedUntilItsTimeThenPruned) {
  const RevocationList list = List();
  const std::string key = Fingerprint();
  EXPECT_FALSE(list.IsRevoked(Id(1), key)) << "no file: nothing revoked";

  Revoke(list, 1, kNow + 10 * kMinute);
  Revoke(list, 2, kNow + 60 * kMinute);
  EXPECT_TRUE(list.IsRevoked(Id(1), key));
  EXPECT_TRUE(list.IsRevoked(Id(2), key));
  EXPECT_FALSE(list.IsRevoked(Id(3), key));
  // The probe is Id(1) shifted one place, 30 zeros then "10", so it shares 31 characters with
  // Id(1) and only a whole-id match rejects it.
  EXPECT_FALSE(list.IsRevoked(Id(1).substr(1) + "0", key)) << "whole ids only";

  // A later log off drops what has expired and keeps the rest.
  Revoke(list, 3, kNow + 90 * kMinute, kNow + 30 * kMinute);
  // At now + 30 minutes session 1, listed until now + 10, has expired and is dropped; session 2,
  // until now + 60, stays.
  EXPECT_FALSE(list.IsRevoked(Id(1), key));
  EXPECT_TRUE(list.IsRevoked(Id(2), key));
  EXPECT_TRUE(list.IsRevoked(Id(3), key));

  struct stat info {};
  ASSERT_EQ(::stat(list.Path().c_str(), &info), 0);
  // The list file is readable and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Many log offs at once, each its own read-modify-write: none is lost.
TEST_F(Revocation, ConcurrentLogOffsLoseNoEntry) {
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // Each thread has its own RevocationList over the same file, so all 200 ids survive only if
      // no Revoke's read and rewrite interleaves with another's.
      const RevocationList list = List();
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(list.Revoke(Id(t * kEach + i), kNow + kMinute, kNow));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const RevocationList list = List();
  const std::string key = Fingerprint();
  int listed = 0;
  for (int n = 0; n < kThreads * kEach; ++n) listed += list.IsRevoked(Id(n), key);
  EXPECT_EQ(listed, kThreads * kEach);
}

// Past the capacity, expired entries go first; a live one is never dropped:
// when only live ones are left, the key is replaced and named as retired.
TEST_F(Revocation, FullOfLiveEntriesReplacesTheKey) {
  const RevocationList list = List(3);
  const std::string old_key = Fingerprint();
  Revoke(list, 1, kNow + 1 * kMinute);
  Revoke(list, 2, kNow + 60 * kMinute);
  Revoke(list, 3, kNow + 60 * kMinute);
  // Session 1 has expired by now: it makes the room.
  Revoke(list, 4, kNow + 60 * kMinute, kNow + 2 * kMinute);
  // The unchanged fingerprint shows that session 4 needed no key change.
  EXPECT_EQ(Fingerprint(), old_key);
  for (int n : {2, 3, 4}) EXPECT_TRUE(list.IsRevoked(Id(n), old_key)) << n;

  // At now + 2 minutes sessions 2, 3 and 4 are all live until now + 60, so a fourth entry has no
  // room in a list of 3: the key is replaced and the outcome is kEverySessionEnded.
  Revoke(list, 5, kNow + 60 * kMinute, kNow + 2 * kMinute, RevokeOutcome::kEverySessionEnded);
  const std::string new_key = Fingerprint();
  EXPECT_NE(new_key, old_key);
  EXPECT_TRUE(list.IsRevoked(Id(99), old_key)) << "every token of the old key is void";
  EXPECT_FALSE(list.IsRevoked(Id(2), new_key)) << "the new key starts with an empty list";
  // The file then holds only the retired line, no session ids.
  EXPECT_EQ(folder_.Read("_private/revoked.txt"), "retired " + old_key + "\n");

  Revoke(list, 6, kNow + 60 * kMinute, kNow + 3 * kMinute);
  EXPECT_TRUE(list.IsRevoked(Id(99), old_key)) << "the retired key stays named";
  EXPECT_TRUE(list.IsRevoked(Id(6), new_key));
}

TEST_F(Revocation, AListThatCannotBeReadFailsClosed) {
  const RevocationList list = List(3);
  // 257 bytes of 'x', not a list in the expected form, in a list of capacity 3.
  folder_.Write("_private/revoked.txt", std::string(4 * 64 + 1, 'x'));
  EXPECT_THROW((void)list.IsRevoked(Id(1), Fingerprint()), std::runtime_error);
  EXPECT_FALSE(list.Revoke(Id(1), kNow + kMinute, kNow)) << "nothing written over it";
  EXPECT_EQ(folder_.Read("_private/revoked.txt").size(), 4u * 64 + 1);
}

}  // namespace
}  // namespace frame
