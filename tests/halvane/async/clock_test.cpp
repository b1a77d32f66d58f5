#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "halvane/async/async.h"
#include "support/async_test.h"
#include "support/fake_clock.h"
#include "support/recording_sleep.h"

namespace halvane::async {
namespace {

TEST(AsyncClock, SystemClockFollowsTheRealClocks) {
  const Clock& clock = system_clock();
  const auto before = std::chrono::system_clock::now();
  const auto now = clock.now();
  EXPECT_LT(std::chrono::abs(now - std::chrono::floor<std::chrono::microseconds>(before)), std::chrono::seconds(1));
  const double first = clock.monotonic();
  const double second = clock.monotonic();
  EXPECT_LE(first, second);
  EXPECT_EQ(&clock, &system_clock());
}

TEST(AsyncClock, RecordingSleepRecordsAndMovesTheFakeClock) {
  test::FakeClock clock;
  const auto start = clock.now();
  const double start_monotonic = clock.monotonic();
  test::RecordingSleep recording(clock);
  const Sleep sleep = recording.sleep();
  test::run_async([&]() -> Awaitable<void> {
    co_await sleep(300);
    co_await sleep(0.5);
  });
  EXPECT_EQ(recording.requested(), (std::vector<double>{300, 0.5}));
  EXPECT_EQ(clock.now() - start, std::chrono::microseconds(300'500'000));
  EXPECT_DOUBLE_EQ(clock.monotonic() - start_monotonic, 300.5);

  clock.set_monotonic(5);
  clock.set_now(start);
  EXPECT_EQ(clock.monotonic(), 5);
  EXPECT_EQ(clock.now(), start);
}

}  // namespace
}  // namespace halvane::async
