#include <poll.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvane/fs/wakeup.h"

namespace halvane::fs {
namespace {

bool readable(const Wakeup& wakeup) {
  pollfd watch{wakeup.watched(), POLLIN, 0};
  return ::poll(&watch, 1, 0) == 1 && (watch.revents & POLLIN) != 0;
}

// However many rings came, from however many threads, one take leaves the descriptor quiet until the next ring:
// the watcher neither misses a ring nor wakes again for one it has taken.
TEST(FsWakeup, OneTakeTakesEveryRingSoFarAndTheNextRingIsSeen) {
  const Wakeup wakeup;
  EXPECT_FALSE(readable(wakeup));
  std::vector<std::thread> ringers;
  for (int t = 0; t < 4; ++t) {
    ringers.emplace_back([&wakeup] {
      for (int i = 0; i < 10'000; ++i) wakeup.ring();
    });
  }
  for (auto& ringer : ringers) ringer.join();
  EXPECT_TRUE(readable(wakeup));
  wakeup.take();
  EXPECT_FALSE(readable(wakeup));
  wakeup.ring();
  EXPECT_TRUE(readable(wakeup));
  wakeup.take();
  EXPECT_FALSE(readable(wakeup));
}

}  // namespace
}  // namespace halvane::fs
