#include <exception>
#include <optional>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "halvane/async/limit.h"
#include "support/async_test.h"
#include "support/recording_sleep.h"

namespace halvane::async::limit_test {
namespace {

using test::is_cancelled;
using test::run_async;

Awaitable<int> after_turns(int turns, int value) {
  for (int i = 0; i < turns; ++i) co_await sleep(0);
  co_return value;
}

// Sleeps until cancelled, then takes a slow clean-up; `wound_down` once that clean-up has finished after a
// cancellation (a second cancellation would cut the clean-up short). The clean-up lasts until `clean_up_until` is
// set and a few turns of the loop more where one is given, else a little while.
Awaitable<int> stays_until_cancelled(bool& wound_down, Event* clean_up_until = nullptr) {
  std::exception_ptr left;
  try {
    co_await sleep(10);
  } catch (...) {  // Cancelled included: held only to be rethrown after the clean-up
    left = std::current_exception();
  }
  if (clean_up_until != nullptr) {
    co_await clean_up_until->wait();
    // and the turns of the loop it takes whoever set it to see that the task has not ended yet
    co_await after_turns(20, 0);
  } else {
    co_await sleep(0.02);
  }
  wound_down = is_cancelled(left);
  if (left) std::rethrow_exception(left);
  co_return 0;
}

TEST(AsyncWithin, GivesTheValueInTimeAndNothingOnceTheWorkCutAtTheLimitHasEnded) {
  run_async([]() -> Awaitable<void> {
    const std::optional<int> in_time = co_await within("quick", after_turns(3, 7), 10);
    EXPECT_EQ(in_time, 7);

    test::RecordingSleep recording;
    bool wound_down = false;
    const std::optional<int> at_limit =
        co_await within("slow", stays_until_cancelled(wound_down), 300, recording.sleep());
    EXPECT_EQ(at_limit, std::nullopt);
    EXPECT_EQ(recording.requested(), std::vector<double>{300});
    EXPECT_TRUE(wound_down);
  });
}

TEST(AsyncWithin, RethrowsTheWorksFailure) {
  run_async([]() -> Awaitable<void> {
    auto failing = []() -> Awaitable<int> {
      co_await sleep(0);
      throw ValueError("no such speaker");
    };
    bool rethrown = false;
    try {
      co_await within("failing", failing(), 10);
    } catch (const ValueError&) {
      rethrown = true;
    }
    EXPECT_TRUE(rethrown);
  });
}

TEST(AsyncWithin, CancellingTheCallerEndsTheWorkBeforeCancelledIsDelivered) {
  run_async([]() -> Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    bool wound_down = false;
    bool work_ended_first = false;
    Task caller = Task::spawn(executor, "caller", [&]() -> Awaitable<void> {
      try {
        co_await within("slow", stays_until_cancelled(wound_down), 10);
      } catch (const Cancelled&) {
        work_ended_first = wound_down;
        throw;
      }
    });
    co_await sleep(0.02);
    caller.cancel();
    EXPECT_TRUE(is_cancelled(co_await caller.join()));
    EXPECT_TRUE(work_ended_first);
  });
}

TEST(AsyncEndWithin, LeavesATaskThatEndsInTimeAloneAndEndsOneAtOnceForNoLimit) {
  run_async([]() -> Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    Task quick = Task::spawn(executor, "quick", [] { return sleep(0); });
    EXPECT_TRUE(co_await end_within(quick, 10));
    EXPECT_FALSE(quick.cancel_requested());
    EXPECT_TRUE(co_await end_within(quick, 0));  // ended already

    bool wound_down = false;
    Task slow = Task::spawn(executor, "slow", [&]() -> Awaitable<void> { co_await stays_until_cancelled(wound_down); });
    co_await sleep(0);
    EXPECT_FALSE(co_await end_within(slow, 0));
    EXPECT_TRUE(slow.done());
    EXPECT_TRUE(wound_down);
    EXPECT_TRUE(is_cancelled(co_await slow.join()));
  });
}

// A task already told to stop is awaited, not told again: a second request would cut its own clean-up short.
TEST(AsyncEndWithin, DoesNotCancelATaskAgainThatIsAlreadyStopping) {
  run_async([]() -> Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    bool wound_down = false;
    // The task's clean-up lasts past the limit however slowly this machine runs: it ends once the limit has come.
    Event limit_came;
    Task stopping = Task::spawn(executor, "stopping", [&]() -> Awaitable<void> {
      co_await stays_until_cancelled(wound_down, &limit_came);
    });
    co_await sleep(0);
    stopping.cancel();
    test::RecordingSleep recording;
    auto limit = [&](double seconds) -> Awaitable<void> {
      co_await recording(seconds);
      limit_came.set();
    };
    EXPECT_FALSE(co_await end_within(stopping, 300, limit));
    EXPECT_EQ(recording.requested(), std::vector<double>{300});
    EXPECT_TRUE(wound_down);
  });
}

}  // namespace
}  // namespace halvane::async::limit_test
