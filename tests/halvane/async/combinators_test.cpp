#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "halvane/async/async.h"
#include "support/async_test.h"
#include "support/recording_sleep.h"

namespace halvane::async {
namespace {

using test::holds;
using test::is_cancelled;
using test::run_async;

// Gives `value` after `turns` trips round the loop, so that jobs end in another order than they were given.
Awaitable<int> after_turns(int turns, int value) {
  for (int i = 0; i < turns; ++i) co_await sleep(0);
  co_return value;
}

Awaitable<int> failing_after(int turns) {
  co_await after_turns(turns, 0);
  throw ValueError("no such speaker");
}

// Sleeps for good; records that it was left only once its slow clean-up had finished.
Awaitable<int> stays_until_cancelled(bool& wound_down) {
  co_await co_finally(sleep(10), [&wound_down]() -> Awaitable<void> {
    co_await sleep(0.02);
    wound_down = true;
  });
  co_return 0;
}

Awaitable<void> without_value(Awaitable<int> work) { co_await std::move(work); }

TEST(AsyncWhenAll, GivesValuesInTheGivenOrder) {
  run_async([]() -> Awaitable<void> {
    std::vector<Awaitable<int>> work;
    work.push_back(after_turns(3, 10));
    work.push_back(after_turns(0, 20));
    work.push_back(after_turns(1, 30));
    const auto values = co_await when_all(std::move(work));
    EXPECT_EQ(values, (std::vector<int>{10, 20, 30}));

    std::vector<Awaitable<int>> nothing;
    const auto none = co_await when_all(std::move(nothing));
    EXPECT_TRUE(none.empty());
  });
}

TEST(AsyncWhenAll, FirstFailureCancelsTheOthersAndIsRethrownOnceTheyEnded) {
  run_async([]() -> Awaitable<void> {
    bool wound_down = false;
    std::vector<Awaitable<int>> work;
    work.push_back(stays_until_cancelled(wound_down));
    work.push_back(failing_after(2));
    bool rethrown = false;
    try {
      co_await when_all(std::move(work));
    } catch (const ValueError&) {
      rethrown = true;
    }
    EXPECT_TRUE(rethrown);
    EXPECT_TRUE(wound_down);
  });
}

TEST(AsyncWhenAll, CancellingTheCallerCancelsAndWaitsForTheChildren) {
  run_async([]() -> Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    bool first_wound_down = false;
    bool second_wound_down = false;
    bool children_ended_first = false;
    Task parent = Task::spawn(executor, "collect", [&]() -> Awaitable<void> {
      std::vector<Awaitable<void>> work;
      work.push_back(without_value(stays_until_cancelled(first_wound_down)));
      work.push_back(without_value(stays_until_cancelled(second_wound_down)));
      try {
        co_await when_all(std::move(work));
      } catch (const Cancelled&) {
        children_ended_first = first_wound_down && second_wound_down;
        throw;
      }
    });
    co_await sleep(0.02);
    parent.cancel();
    const auto outcome = co_await parent.join();
    EXPECT_TRUE(is_cancelled(outcome));
    EXPECT_TRUE(children_ended_first);
  });
}

TEST(AsyncWhenAllSettled, GivesEveryOutcomeWhateverTheOthersDid) {
  run_async([]() -> Awaitable<void> {
    std::vector<Awaitable<int>> work;
    work.push_back(failing_after(0));
    work.push_back(after_turns(3, 2));
    const auto settled = co_await when_all_settled(std::move(work));
    EXPECT_EQ(settled.size(), 2u);
    EXPECT_TRUE(holds<ValueError>(settled[0].error));
    EXPECT_FALSE(settled[0].value);
    EXPECT_EQ(settled[1].error, nullptr);
    EXPECT_EQ(settled[1].value, 2);
  });
}

TEST(AsyncWaitSome, ReturnsAtTheLimitWithoutCancellingOrEarlyWhenAllEnded) {
  run_async([]() -> Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    Event release;
    Task quick = Task::spawn(executor, "quick", [] { return sleep(0); });
    Task slow = Task::spawn(executor, "slow", [&]() -> Awaitable<void> { co_await release.wait(); });
    test::RecordingSleep recording;

    const std::vector<Task> both{quick, slow};
    const auto at_limit = co_await wait_some(both, 300, recording.sleep());
    EXPECT_EQ(recording.requested(), std::vector<double>{300});
    EXPECT_EQ(at_limit.done, std::vector<Task>{quick});
    EXPECT_EQ(at_limit.pending, std::vector<Task>{slow});
    EXPECT_FALSE(slow.cancel_requested());

    release.set();
    const auto start = std::chrono::steady_clock::now();
    const auto all_ended = co_await wait_some(both, 10);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(all_ended.done, both);
    EXPECT_TRUE(all_ended.pending.empty());
    const auto slow_outcome = co_await slow.join();
    EXPECT_EQ(slow_outcome, nullptr);
  });
}

TEST(AsyncCoFinally, RunsEveryCleanUpInOrderAndRethrowsTheFirstFailure) {
  struct Case {
    const char* name;
    bool body_fails;
    bool first_cleanup_fails;
    bool second_cleanup_fails;
    const char* expected;  // the failure rethrown, or "" for the body's value
  };
  const std::vector<Case> cases = {
      {"all well", false, false, false, ""},
      {"body and a clean-up fail", true, true, false, "ValueError"},
      {"two clean-ups fail", false, true, true, "TypeError"},
      {"last clean-up fails", false, false, true, "KeyError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ran;
    const std::string rethrown = run_async([&]() -> Awaitable<std::string> {
      auto body = [&]() -> Awaitable<int> {
        co_await sleep(0);
        if (c.body_fails) throw ValueError("body");
        co_return 5;
      };
      auto cleanup = [&](std::string name, bool fails) {
        return [&ran, name, fails]() -> Awaitable<void> {
          co_await sleep(0);
          ran.push_back(name);
          if (fails && name == "first") throw TypeError(name);
          if (fails) throw KeyError(name);
        };
      };
      std::string kind;
      try {
        const int value = co_await co_finally(body(), cleanup("first", c.first_cleanup_fails),
                                              cleanup("second", c.second_cleanup_fails));
        EXPECT_EQ(value, 5);
      } catch (const Error& failure) {
        kind = failure.kind();
      }
      co_return kind;
    });
    EXPECT_EQ(rethrown, c.expected);
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  }
}

TEST(AsyncCoFinally, CleanUpsOfACancelledBodyMayAwaitAndCancelledIsRethrown) {
  run_async([]() -> Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    std::vector<std::string> closed;
    Task serve = Task::spawn(executor, "serve", [&]() -> Awaitable<void> {
      co_await co_finally(co_finally(sleep(10),
                                     [&]() -> Awaitable<void> {
                                       co_await offload([] {});
                                       closed.push_back("store");
                                     }),
                          [&]() -> Awaitable<void> {
                            co_await sleep(0.01);
                            closed.push_back("client");
                          });
    });
    co_await sleep(0.02);
    serve.cancel();
    const auto outcome = co_await serve.join();
    EXPECT_TRUE(is_cancelled(outcome));
    EXPECT_EQ(closed, (std::vector<std::string>{"store", "client"}));
  });
}

}  // namespace
}  // namespace halvane::async
