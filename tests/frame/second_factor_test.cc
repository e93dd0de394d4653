/*
 * Checks SecondFactorStore, which saves a SecondFactor per user id in a folder and, through Check,
 * accepts a time-based code or a recovery code. Accepted codes are used up: the same code, an
 * earlier time step and a spent recovery code are refused, and concurrent checks of one code let
 * only one through. Missing and disabled records count as not enrolled, and a record that does not
 * open as a store failure.
 */
#include "frame/second_factor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "crypto/otp.h"
#include "temp_folder.h"

namespace frame {
namespace {

using frame_test::TempFolder;

constexpr int64_t kNow = 1'800'000'000;

// Builds an enabled factor with a fresh secret, storing RecoveryHash of each given recovery code.
SecondFactor Enrolled(const std::vector<std::string>& codes) {
  SecondFactor factor;
  factor.secret = crypto::NewOtpSecret();
  factor.enabled = true;
  for (const std::string& code : codes) factor.recovery_hashes.push_back(RecoveryHash(code));
  return factor;
}

TEST(SecondFactorTest, CodesWorkOnceAndRecoveryCodesOnce) {
  TempFolder folder;
  const SecondFactorStore store(folder.path());
  const auto codes = NewRecoveryCodes();
  ASSERT_EQ(codes.size(), 10u);
  const SecondFactor factor = Enrolled(codes);
  ASSERT_TRUE(store.Save("Jo@Example.org", factor));

  const std::string code = crypto::TotpCode(factor.secret, kNow);
  EXPECT_EQ(store.Check("jo@example.org", code, kNow), FactorCheck::kAccepted) << "id case-blind";
  EXPECT_EQ(store.Check("jo@example.org", code, kNow), FactorCheck::kRefused) << "reused";
  // Once the code for kNow is used, the code of the step before is refused, while the step after
  // is still accepted.
  EXPECT_EQ(store.Check("jo@example.org", crypto::TotpCode(factor.secret, kNow - 30), kNow),
            FactorCheck::kRefused)
      << "an earlier step after a later one";
  EXPECT_EQ(store.Check("jo@example.org", crypto::TotpCode(factor.secret, kNow + 30), kNow),
            FactorCheck::kAccepted);

  // Recovery codes match regardless of letter case; once used, the hash is removed, leaving 9 of
  // the 10.
  std::string typed = codes[3];
  for (char& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(store.Check("jo@example.org", typed, kNow), FactorCheck::kAccepted);
  EXPECT_EQ(store.Check("jo@example.org", codes[3], kNow), FactorCheck::kRefused);
  EXPECT_EQ(store.Load("jo@example.org")->value().recovery_hashes.size(), 9u);
  EXPECT_EQ(store.Check("jo@example.org", "000000", kNow), FactorCheck::kRefused);
}

// No record, a record not switched on, and a record that does not open.
TEST(SecondFactorTest, NotEnrolledAndDamagedRecords) {
  TempFolder folder;
  const SecondFactorStore store(folder.path());
  EXPECT_EQ(store.Check("nobody", "123456", kNow), FactorCheck::kNotEnrolled);
  SecondFactor pending = Enrolled({});
  pending.enabled = false;
  ASSERT_TRUE(store.Save("new", pending));
  EXPECT_EQ(store.Check("new", crypto::TotpCode(pending.secret, kNow), kNow),
            FactorCheck::kNotEnrolled);

  ASSERT_TRUE(store.Save("jo", Enrolled({})));
  // "jo" in hex.
  folder.Write("factor/6a6f", "not sealed");
  // The record file is overwritten with text the store cannot open, so Check reports kStoreFailed
  // instead of kNotEnrolled, and Load gives no value.
  EXPECT_EQ(store.Check("jo", "123456", kNow), FactorCheck::kStoreFailed) << "fails closed";
  EXPECT_FALSE(store.Load("jo"));
  ASSERT_TRUE(store.Remove("jo"));
  EXPECT_EQ(store.Check("jo", "123456", kNow), FactorCheck::kNotEnrolled);
}

// Two requests with the same code at once: one logon, not two.
TEST(SecondFactorTest, ParallelUseOfOneCodeIsAcceptedOnce) {
  TempFolder folder;
  const SecondFactorStore store(folder.path());
  const SecondFactor factor = Enrolled({});
  ASSERT_TRUE(store.Save("jo", factor));
  const std::string code = crypto::TotpCode(factor.secret, kNow);
  // Atomic because all eight threads may increment it at once.
  std::atomic<int> accepted = 0;
  std::vector<std::thread> requests;
  for (int i = 0; i < 8; ++i) {
    requests.emplace_back([&] {
      if (store.Check("jo", code, kNow) == FactorCheck::kAccepted) ++accepted;
    });
  }
  for (std::thread& request : requests) request.join();
  EXPECT_EQ(accepted, 1);
}

}  // namespace
}  // namespace frame
