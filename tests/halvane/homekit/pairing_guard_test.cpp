// The pairing guard's count of wrong codes in a row and its lock-out.
#include <gtest/gtest.h>

#include <vector>

#include "halvane/homekit/pairing_guard.h"

namespace halvane::homekit {
namespace {

TEST(PairingGuardTest, TenWrongCodesInARowLockPairingUntilUnlocked) {
  std::vector<int> locked_with;
  PairingGuard guard(false, [&](int wrong) { locked_with.push_back(wrong); });
  int asked = 0;
  const Bytes right = {7};
  ProofCheck check = [&](const Bytes& proof) -> std::optional<Bytes> {
    ++asked;
    return proof == right ? std::optional<Bytes>(Bytes{}) : std::nullopt;  // an empty answer is an answer
  };
  for (int i = 0; i < 9; ++i) EXPECT_EQ(guard.verify({1}, check), std::nullopt);
  EXPECT_TRUE(guard.verify(right, check).has_value());
  EXPECT_EQ(guard.wrong_codes(), 0);
  for (int i = 0; i < 9; ++i) guard.verify({1}, check);
  EXPECT_FALSE(guard.pairing_locked());
  EXPECT_EQ(guard.verify({1}, check), std::nullopt);
  EXPECT_TRUE(guard.pairing_locked());
  EXPECT_EQ(locked_with, (std::vector<int>{10}));

  asked = 0;
  EXPECT_EQ(guard.verify(right, check), std::nullopt);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(guard.wrong_codes(), 10);

  guard.unlock_pairing();
  EXPECT_FALSE(guard.pairing_locked());
  EXPECT_EQ(guard.wrong_codes(), 0);
  EXPECT_TRUE(guard.verify(right, check).has_value());
  EXPECT_EQ(locked_with.size(), 1u);

  PairingGuard restarted(true, [&](int wrong) { locked_with.push_back(wrong); });
  EXPECT_EQ(restarted.verify(right, check), std::nullopt);
  EXPECT_EQ(restarted.wrong_codes(), 0);
  EXPECT_EQ(locked_with.size(), 1u);
}

}  // namespace
}  // namespace halvane::homekit
