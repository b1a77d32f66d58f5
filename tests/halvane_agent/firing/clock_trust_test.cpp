// The clock-trust question against a real store file and a scripted platform, the once-per-moment warning, the
// untrusted entry, and the watch the firer reads: its answer follows the platform, asked by each reader where the
// platform answers at once and otherwise in the background, stands however old it is, goes untrusted when the
// wall clock is set or a question fails, never stands in for an answer it did not get, an earlier run's
// included, and never lets its read of the store undo a newer last sync the hub kept meanwhile.
#include "halvane_agent/firing/clock_trust.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "halvane/async/async.h"
#include "halvane/json/json.h"
#include "support/async_test.h"
#include "support/fake_clock.h"
#include "support/hub_process.h"
#include "support/log_capture.h"

namespace {

namespace async = halvane::async;
namespace firing = halvane_agent::firing;
namespace platform = halvane_agent::platform;
namespace store = halvane_agent::store;
using halvane::time::Instant;
using halvane::time::Uuid;
using halvane::time::parse_instant;
using halvane::test::FakeClock;
using halvane::test::run_async;

// A platform whose answer the test sets; it records what it was asked and on which thread. A question, or a read
// of the boot id, can be held where it is until the test lets it go on.
class ScriptedClockTrust final : public platform::ClockTrust {
 public:
  bool at_once = false;  // as read when a watch is made
  std::atomic<bool> answer{false};
  std::atomic<bool> fail{false};
  std::atomic<bool> hold_question{false};
  std::atomic<bool> hold_boot_id{false};
  mutable std::atomic<bool> holding{false};  // a question or a read is held now
  mutable std::atomic<int> asked{0};
  mutable std::atomic<int> boot_id_reads{0};

  bool clock_trusted(const std::optional<platform::LastSync>& last_sync) const override {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(last_sync);
      threads_.push_back(std::this_thread::get_id());
    }
    ++asked;
    held_while(hold_question);
    if (fail) throw std::runtime_error("adjtimex failed");
    return answer;
  }
  bool clock_trusted_at_once() const override { return at_once; }
  std::string boot_id() const override {
    ++boot_id_reads;
    held_while(hold_boot_id);
    return "boot-1";
  }
  double monotonic_s() const override { return 100.0; }

  std::vector<std::optional<platform::LastSync>> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  void held_while(const std::atomic<bool>& hold) const {
    if (!hold) return;
    holding = true;
    while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    holding = false;
  }

  mutable std::mutex mutex_;
  mutable std::vector<std::optional<platform::LastSync>> seen_;
  mutable std::vector<std::thread::id> threads_;
};

class ClockTrustTest : public testing::Test {
 protected:
  // Runs `body` with the store open, closing it afterwards whatever the body did.
  void with_store(std::function<async::Awaitable<void>(store::Store&)> body) {
    run_async([&]() -> async::Awaitable<void> {
      store::Store opened = co_await store::Store::open(dir_ / store::STORE_FILE);
      std::exception_ptr failure;
      try {
        co_await body(opened);
      } catch (...) {
        failure = std::current_exception();
      }
      co_await opened.close();
      if (failure) std::rethrow_exception(failure);
    });
  }

  halvane::test::TempDir temp_;
  const std::filesystem::path dir_ = temp_.path();
};

const platform::LastSync SYNC{
    .wall = parse_instant("2026-03-01T10:00:00+00:00"), .boot_id = "boot-1", .skew_s = 1.5, .monotonic_s = 90.0};
// A sync an hour after SYNC.
const platform::LastSync LATER{
    .wall = parse_instant("2026-03-01T11:00:00+00:00"), .boot_id = "boot-1", .skew_s = -0.5, .monotonic_s = 95.0};

TEST_F(ClockTrustTest, AsksThePlatformOffTheLoopWithTheKeptLastSync) {
  ScriptedClockTrust platform;
  std::thread::id loop_thread;
  std::vector<bool> answers;
  with_store([&](store::Store& held) -> async::Awaitable<void> {
    loop_thread = std::this_thread::get_id();
    platform.answer = false;
    answers.push_back(co_await firing::clock_trusted(held, platform));  // nothing kept yet
    co_await held.set_last_sync(SYNC);
    platform.answer = true;
    answers.push_back(co_await firing::clock_trusted(held, platform));
  });
  EXPECT_EQ(answers, (std::vector<bool>{false, true}));
  const auto seen = platform.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::nullopt);
  EXPECT_EQ(seen[1], SYNC);
  for (const auto& id : platform.threads()) EXPECT_NE(id, loop_thread);
}

TEST_F(ClockTrustTest, FailuresReachTheCallerWithoutAnAnswer) {
  ScriptedClockTrust platform;
  platform.answer = true;
  // A kept last sync that cannot be read: the platform is never asked.
  EXPECT_ANY_THROW(with_store([&](store::Store& held) -> async::Awaitable<void> {
    co_await held.set(std::string(store::LAST_SYNC_KEY), halvane::json::Json("not a sync"));
    co_await firing::clock_trusted(held, platform);
  }));
  EXPECT_EQ(platform.asked, 0);
  // The platform's own failure.
  platform.fail = true;
  EXPECT_THROW(with_store([&](store::Store& held) -> async::Awaitable<void> {
                 co_await held.set(std::string(store::LAST_SYNC_KEY), nullptr);
                 co_await firing::clock_trusted(held, platform);
               }),
               std::runtime_error);
}

TEST(UntrustedResult, IsTheCodeThenTheReasonAndNothingElse) {
  EXPECT_EQ(firing::untrusted_result().to_json().dump(), R"({"code":"AGENT_CLOCK_UNTRUSTED","reason":"clock_untrusted"})");
}

TEST(UntrustedWarnings, OneLinePerMomentUntilForgotten) {
  halvane::test::LogCapture logs;
  const Uuid a = *Uuid::parse("0a3f1c52-8d1e-4c57-9a3b-2f0e5d7c9b11");
  const Uuid b = *Uuid::parse("7b9e0d44-1c2a-4e6f-8a5b-3d4c5e6f7a8b");
  const Instant early = parse_instant("2026-03-01T05:00:00+02:00");
  const Instant later = parse_instant("2026-03-01T04:00:00Z");
  firing::UntrustedWarnings warnings;
  for (int tick = 0; tick < 5; ++tick) {
    warnings.say_untrusted({a, early});
    warnings.say_untrusted({b, early});  // same instant, another rule
    warnings.say_untrusted({a, later});
  }
  const auto lines = logs.events("agent.clock_untrusted");
  ASSERT_EQ(lines.size(), 3u);
  const auto& first = lines[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
            (std::vector<std::string>{"rule_id", "fire_at", "code", "next"}));
  EXPECT_EQ(first["rule_id"], a.text());
  EXPECT_EQ(first["fire_at"], "2026-03-01T03:00:00Z");
  EXPECT_EQ(first["code"], "AGENT_CLOCK_UNTRUSTED");
  EXPECT_EQ(first["next"], "nothing plays until this machine's clock is set (NTP, or an RTC); see docs/agent.md");
  EXPECT_EQ(first["level"], "warning");
  EXPECT_EQ(lines[1]["rule_id"], b.text());

  // The horizon keeps moments at or after it; a forgotten moment is warned about again.
  warnings.forget_before(later);
  EXPECT_FALSE(warnings.said({a, early}));
  EXPECT_FALSE(warnings.said({b, early}));
  EXPECT_TRUE(warnings.said({a, later}));
  EXPECT_EQ(warnings.size(), 1u);
  warnings.say_untrusted({a, early});
  EXPECT_EQ(logs.events("agent.clock_untrusted").size(), 4u);
}

// The watch runs as a task of the test's loop with a short real pause between questions and a fake clock that
// decides how old its answer is and whether the wall clock was set since.
class ClockTrustWatchTest : public ClockTrustTest {
 protected:
  FakeClock clock_;
  ScriptedClockTrust platform_;
  async::Sleep pause_ = [](double) { return async::sleep(0.001); };
};

TEST_F(ClockTrustWatchTest, FollowsThePlatformAndKeepsAnOldAnswerUntilTheWallClockIsSet) {
  run_async([&]() -> async::Awaitable<void> {
    store::Store held = co_await store::Store::open(dir_ / store::STORE_FILE);
    firing::ClockTrustWatch watcher(held, platform_, clock_, pause_);
    const auto trusted = watcher.reader();
    EXPECT_FALSE(trusted());  // before any answer
    platform_.answer = true;
    auto task =
        async::Task::spawn(co_await boost::asio::this_coro::executor, "clock-trust", [&]() { return watcher.run(); });
    for (int i = 0; i < 2000 && !trusted(); ++i) co_await async::sleep(0.002);
    EXPECT_TRUE(trusted());

    platform_.answer = false;
    for (int i = 0; i < 2000 && trusted(); ++i) co_await async::sleep(0.002);
    EXPECT_FALSE(trusted());
    platform_.answer = true;
    for (int i = 0; i < 2000 && !trusted(); ++i) co_await async::sleep(0.002);
    EXPECT_TRUE(trusted());

    task.cancel();
    EXPECT_TRUE(halvane::test::is_cancelled(co_await task.join()));
    // The last answer stands however old it grows, as it does for a hub held off its processor for a while.
    EXPECT_TRUE(watcher.trusted());
    clock_.advance(3600.0);
    EXPECT_TRUE(watcher.trusted());
    // The wall clock set since the question was asked, beyond the bound of an agreement, ends the answer at
    // once, and only while it stays set.
    const Instant unset = clock_.now();
    const std::pair<double, bool> steps[] = {{5.0, true}, {-5.0, true}, {5.5, false}, {-6.0, false},
                                             {600.0, false}, {3 * 86400.0, false}, {0.0, true}};
    for (const auto& [step_s, stands] : steps) {
      clock_.set_now(unset + std::chrono::milliseconds(static_cast<long long>(step_s * 1000)));
      EXPECT_EQ(watcher.trusted(), stands) << step_s;
    }
    co_await held.close();
  });
}

// A run that begins again (after a pause of the duties, or a failure) knows nothing until it has read afresh:
// whether the platform is asked by each reader or on a worker, the answer the earlier run left does not stand
// while the new run's first question (or its read of the boot id) is held.
TEST_F(ClockTrustWatchTest, ARunForgetsWhatAnEarlierRunKnewUntilItHasAskedAgain) {
  for (const bool at_once : {false, true}) {
    SCOPED_TRACE(at_once ? "asked by each reader" : "asked on a worker");
    ScriptedClockTrust platform;
    platform.at_once = at_once;
    platform.answer = true;
    run_async([&]() -> async::Awaitable<void> {
      store::Store held = co_await store::Store::open(dir_ / store::STORE_FILE);
      firing::ClockTrustWatch watcher(held, platform, clock_, pause_);
      const auto executor = co_await boost::asio::this_coro::executor;
      auto first = async::Task::spawn(executor, "clock-trust", [&]() { return watcher.run(); });
      for (int i = 0; i < 2000 && !watcher.trusted(); ++i) co_await async::sleep(0.002);
      EXPECT_TRUE(watcher.trusted());
      first.cancel();
      EXPECT_TRUE(halvane::test::is_cancelled(co_await first.join()));

      (at_once ? platform.hold_boot_id : platform.hold_question) = true;
      auto second = async::Task::spawn(executor, "clock-trust", [&]() { return watcher.run(); });
      for (int i = 0; i < 2000 && !platform.holding; ++i) co_await async::sleep(0.002);
      EXPECT_TRUE(platform.holding);
      EXPECT_FALSE(watcher.trusted());
      platform.hold_boot_id = false;
      platform.hold_question = false;
      for (int i = 0; i < 2000 && !watcher.trusted(); ++i) co_await async::sleep(0.002);
      EXPECT_TRUE(watcher.trusted());
      second.cancel();
      EXPECT_TRUE(halvane::test::is_cancelled(co_await second.join()));
      co_await held.close();
    });
  }
}

// A platform that answers at once is asked by the reader itself, on its own thread, with the last sync read from
// the store when the run began and then the one the hub says it kept; between questions nothing is asked, and the
// boot id is read once a run.
TEST_F(ClockTrustWatchTest, APlatformThatAnswersAtOnceIsAskedByEachReaderWithTheLastSyncTheHubKept) {
  platform_.at_once = true;
  platform_.answer = true;
  run_async([&]() -> async::Awaitable<void> {
    store::Store held = co_await store::Store::open(dir_ / store::STORE_FILE);
    co_await held.set_last_sync(SYNC);
    firing::ClockTrustWatch watcher(held, platform_, clock_, pause_);
    auto task =
        async::Task::spawn(co_await boost::asio::this_coro::executor, "clock-trust", [&]() { return watcher.run(); });
    for (int i = 0; i < 2000 && !watcher.trusted(); ++i) co_await async::sleep(0.002);
    EXPECT_TRUE(watcher.trusted());
    EXPECT_EQ(platform_.seen().back(), SYNC);
    EXPECT_EQ(platform_.threads().back(), std::this_thread::get_id());

    const int asked = platform_.asked;
    co_await async::sleep(0.05);  // fifty of the pauses a watch asking on a worker would take
    EXPECT_EQ(platform_.asked, asked);

    // The store is not read again: what the hub says it kept is what is asked with.
    co_await held.set_last_sync(LATER);
    EXPECT_TRUE(watcher.trusted());
    EXPECT_EQ(platform_.seen().back(), SYNC);
    watcher.kept(LATER);
    platform_.answer = false;
    EXPECT_FALSE(watcher.trusted());
    EXPECT_EQ(platform_.seen().back(), LATER);
    watcher.kept(std::nullopt);
    watcher.trusted();
    EXPECT_EQ(platform_.seen().back(), std::nullopt);
    EXPECT_EQ(platform_.boot_id_reads, 1);

    task.cancel();
    EXPECT_TRUE(halvane::test::is_cancelled(co_await task.join()));
    co_await held.close();
  });
}

// The run's read of the store may come back after the hub kept a newer last sync: what it read is then the older,
// and the one kept stays. The read is held in the store (a step of the test's holds its statements) until the
// newer sync is kept.
TEST_F(ClockTrustWatchTest, ALastSyncKeptWhileTheRunReadsTheStoreIsNotOverwrittenByWhatItRead) {
  platform_.at_once = true;
  platform_.answer = true;
  std::atomic<bool> holding{false};
  std::atomic<bool> let_go{false};
  run_async([&]() -> async::Awaitable<void> {
    store::Store held = co_await store::Store::open(dir_ / store::STORE_FILE);
    co_await held.set_last_sync(SYNC);
    const auto executor = co_await boost::asio::this_coro::executor;
    // A step that never begins the enrolment changes nothing; while it runs, no other statement of the store does.
    auto hold = async::Task::spawn(executor, "hold-store", [&]() -> async::Awaitable<void> {
      co_await held.begin_enrolment(held.enrolment(), {}, [&](const std::function<void()>&) {
        holding = true;
        while (!let_go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
    });
    for (int i = 0; i < 2000 && !holding; ++i) co_await async::sleep(0.002);
    EXPECT_TRUE(holding);
    firing::ClockTrustWatch watcher(held, platform_, clock_, pause_);
    auto task = async::Task::spawn(executor, "clock-trust", [&]() { return watcher.run(); });
    // The run starts before this pause ends, and waits in its read of the store.
    co_await async::sleep(0.01);
    EXPECT_FALSE(watcher.trusted());
    watcher.kept(LATER);
    let_go = true;
    const std::exception_ptr held_outcome = co_await hold.join();
    EXPECT_EQ(held_outcome, nullptr);
    for (int i = 0; i < 2000 && !watcher.trusted(); ++i) co_await async::sleep(0.002);
    EXPECT_TRUE(watcher.trusted());
    const auto seen = platform_.seen();
    EXPECT_EQ(seen.empty() ? std::nullopt : seen.back(), LATER);
    task.cancel();
    EXPECT_TRUE(halvane::test::is_cancelled(co_await task.join()));
    co_await held.close();
  });
}

TEST_F(ClockTrustWatchTest, AFailedQuestionEndsTheRunUntrusted) {
  run_async([&]() -> async::Awaitable<void> {
    store::Store held = co_await store::Store::open(dir_ / store::STORE_FILE);
    firing::ClockTrustWatch watcher(held, platform_, clock_, pause_);
    platform_.answer = true;
    auto task =
        async::Task::spawn(co_await boost::asio::this_coro::executor, "clock-trust", [&]() { return watcher.run(); });
    for (int i = 0; i < 2000 && !watcher.trusted(); ++i) co_await async::sleep(0.002);
    EXPECT_TRUE(watcher.trusted());
    platform_.fail = true;
    const std::exception_ptr outcome = co_await task.join();
    EXPECT_TRUE(halvane::test::holds<std::runtime_error>(outcome));
    EXPECT_FALSE(watcher.trusted());  // at once, not only once the old answer is stale
    co_await held.close();
  });
}

}  // namespace
