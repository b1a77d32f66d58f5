#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "halvane/async/async.h"
#include "halvane/threads/futex_semaphore.h"
#include "halvane/threads/semaphore.h"

namespace halvane::threads {
namespace {

using namespace std::chrono_literals;

// Two threads hand one permit back and forth, each sleeping on its semaphore while the other works: every permit
// is given while its taker is asleep or on its way to sleep, the moment a lost wake-up needs. A lost one would
// leave the taker asleep until its limit.
TEST(ProcessSemaphore, EveryPermitReachesAThreadOnItsWayToSleep) {
  constexpr int ROUNDS = 20'000;
  Semaphore ping;
  Semaphore pong;
  std::atomic<int> lost = 0;
  std::thread other([&] {
    for (int round = 0; round < ROUNDS; ++round) {
      if (!ping.try_acquire_for(10s)) ++lost;
      pong.release();
    }
  });
  for (int round = 0; round < ROUNDS; ++round) {
    ping.release();
    if (!pong.try_acquire_for(10s)) ++lost;
  }
  other.join();
  EXPECT_EQ(lost, 0);
}

// Permits given at once wake as many sleepers, and each permit is taken once.
TEST(ProcessSemaphore, PermitsGivenTogetherWakeAsManySleepers) {
  Semaphore permits;
  Semaphore asleep_soon;
  std::atomic<int> taken = 0;
  std::vector<std::thread> sleepers;
  for (int i = 0; i < 4; ++i) {
    sleepers.emplace_back([&] {
      asleep_soon.release();
      permits.acquire();
      ++taken;
    });
  }
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(asleep_soon.try_acquire_for(10s));
  permits.release(3);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (taken < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(taken, 3);
  permits.release();
  for (auto& sleeper : sleepers) sleeper.join();
  EXPECT_EQ(taken, 4);
  EXPECT_FALSE(permits.try_acquire_for(0ns)) << "a permit was taken twice or made up";
}

TEST(ProcessSemaphore, ATimedTakeEndsAtItsLimitOrTakesAPermitGivenMeanwhile) {
  Semaphore permits(1);
  EXPECT_TRUE(permits.try_acquire_for(0ns));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(permits.try_acquire_for(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  std::thread giver([&] {
    std::this_thread::sleep_for(20ms);
    permits.release();
  });
  EXPECT_TRUE(permits.try_acquire_for(10s));
  giver.join();
}

// A limit longer than the clock can count from now waits as long as it counts, and one that far behind takes only a
// permit that is there.
TEST(ProcessSemaphore, ATimedTakeWithALimitBeyondTheClocksRangeStillWorks) {
  Semaphore permits;
  EXPECT_FALSE(permits.try_acquire_for(std::chrono::nanoseconds::min()));
  permits.release();
  EXPECT_TRUE(permits.try_acquire_for(std::chrono::nanoseconds::min()));
  std::thread giver([&] {
    std::this_thread::sleep_for(20ms);
    permits.release();
  });
  EXPECT_TRUE(permits.try_acquire_for(std::chrono::nanoseconds::max()));
  giver.join();
}

// ---- The futex semaphore's steps, in every order ----------------------------------------------------------------

class Interleaving;
thread_local Interleaving* stepping_in = nullptr;  // the interleaving a side's thread takes its steps in
thread_local std::size_t this_side = 0;

// Sides of a run, each on a thread of its own, that stop before each step (a look at a word, a change to one, a call
// of the futex) until the run lets them take it: one step at a time, in an order the test chooses. The futex is the
// run's own: it puts a side to sleep while the word holds what the side expects, and a wake makes it ready again.
class Interleaving {
 public:
  // A point where more than one side could take the next step: which of them (by index among them) did.
  struct Point {
    std::size_t choice;
    std::size_t options;
  };

  // `choices`: the choice at each point in turn; past its end, the first side that can.
  explicit Interleaving(std::vector<std::size_t> choices) : choices_(std::move(choices)) {}

  // Runs the sides to their end. A side still asleep when no other can take a step has lost its wake-up: it is woken
  // then, so that the run ends, and lost() says so.
  void run(const std::vector<std::function<void()>>& sides) {
    states_.assign(sides.size(), State::running);
    sleeping_on_.assign(sides.size(), nullptr);
    std::vector<std::thread> threads;
    for (std::size_t side = 0; side < sides.size(); ++side) {
      threads.emplace_back([this, side, &sides] {
        stepping_in = this;
        this_side = side;
        sides[side]();
        std::lock_guard lock(mutex_);
        states_[side] = State::done;
        changed_.notify_all();
      });
    }
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        changed_.wait(lock, [&] { return std::ranges::count(states_, State::running) == 0; });
        std::vector<std::size_t> ready;
        for (std::size_t side = 0; side < states_.size(); ++side) {
          if (states_[side] == State::ready) ready.push_back(side);
        }
        if (ready.empty()) break;
        std::size_t choice = 0;
        if (ready.size() > 1) {
          choice = points_.size() < choices_.size() ? choices_[points_.size()] : 0;
          points_.push_back({choice, ready.size()});
        }
        order_ += std::to_string(ready[choice]);
        states_[ready[choice]] = State::running;
        turn_ = ready[choice];
        changed_.notify_all();
      }
      lost_ = std::ranges::count(states_, State::asleep) > 0;
      over_ = true;
      changed_.notify_all();
    }
    for (auto& thread : threads) thread.join();
  }

  bool lost() const { return lost_; }
  const std::vector<Point>& points() const { return points_; }
  // The sides in the order their steps were taken, one digit a step.
  const std::string& order() const { return order_; }

  // Before each step a side takes.
  void step() {
    std::unique_lock lock(mutex_);
    if (over_) return;
    states_[this_side] = State::ready;
    changed_.notify_all();
    take_turn(lock);
  }

  // The futex's wait, one step: the side sleeps if the word holds `expected`, until a wake.
  template <class Word>
  void sleep(const Word& word, int expected) {
    step();
    std::unique_lock lock(mutex_);
    if (over_ || word.peek() != expected) return;
    states_[this_side] = State::asleep;
    sleeping_on_[this_side] = &word;
    changed_.notify_all();
    take_turn(lock);
  }

  // The futex's wake, one step: up to `count` sides asleep on the word may take steps again.
  void wake(const void* word, int count) {
    step();
    std::lock_guard lock(mutex_);
    for (std::size_t side = 0; side < states_.size() && count > 0; ++side) {
      if (states_[side] == State::asleep && sleeping_on_[side] == word) {
        states_[side] = State::ready;
        --count;
      }
    }
  }

 private:
  enum class State { running, ready, asleep, done };
  static constexpr std::size_t NOBODY = SIZE_MAX;

  void take_turn(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [&] { return over_ || turn_ == this_side; });
    turn_ = NOBODY;
  }

  const std::vector<std::size_t> choices_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<State> states_;
  std::vector<const void*> sleeping_on_;
  std::size_t turn_ = NOBODY;
  std::vector<Point> points_;
  std::string order_;
  bool lost_ = false;
  bool over_ = false;
};

// An atomic int whose every operation is a step of the side that takes it (none outside a run).
class SteppedWord {
 public:
  explicit SteppedWord(int value) : value_(value) {}
  int load(std::memory_order order) noexcept {
    step();
    return value_.load(order);
  }
  int fetch_add(int n, std::memory_order order) noexcept {
    step();
    return value_.fetch_add(n, order);
  }
  int fetch_sub(int n, std::memory_order order) noexcept {
    step();
    return value_.fetch_sub(n, order);
  }
  bool compare_exchange_weak(int& expected, int desired, std::memory_order order) noexcept {
    step();
    return value_.compare_exchange_strong(expected, desired, order);
  }
  // Not a step: what the futex itself reads.
  int peek() const { return value_.load(); }

 private:
  static void step() {
    if (stepping_in != nullptr) stepping_in->step();
  }
  std::atomic<int> value_;
};

struct SteppedFutex {
  using Word = SteppedWord;
  static void wait(SteppedWord& word, int expected, const timespec*) noexcept { stepping_in->sleep(word, expected); }
  static void wake(SteppedWord& word, int count) noexcept { stepping_in->wake(&word, count); }
};

// A release and a thread taking a permit, their steps in every order two threads could take them: the taker always
// gets the permit without sleeping through its wake-up, and the permit is taken once.
TEST(ProcessSemaphore, AReleaseNeverMissesATakerOnItsWayToSleepInAnyOrderOfTheirSteps) {
  std::vector<std::size_t> choices;
  std::size_t orders = 0;
  std::vector<std::string> lost;
  for (;;) {
    FutexSemaphore<SteppedFutex> semaphore(0);
    bool taken = false;
    Interleaving interleaving(choices);
    interleaving.run({[&] {
                        while (!semaphore.try_take()) semaphore.sleep(nullptr);
                        taken = true;
                      },
                      [&] { semaphore.give(1); }});
    ++orders;
    if (interleaving.lost()) lost.push_back(interleaving.order());
    EXPECT_TRUE(taken);
    EXPECT_FALSE(semaphore.try_take()) << "a permit was made up, in the order " << interleaving.order();
    // The next order: the last point with a choice left takes the next one.
    std::vector<Interleaving::Point> points = interleaving.points();
    while (!points.empty() && points.back().choice + 1 == points.back().options) points.pop_back();
    if (points.empty()) break;
    choices.clear();
    for (const auto& point : points) choices.push_back(point.choice);
    ++choices.back();
  }
  EXPECT_GT(orders, 10U);
  EXPECT_EQ(lost, std::vector<std::string>{}) << "the taker (0) slept through the giver's (1) permit in these orders";
}

// The worker pools wake their workers through the semaphore. Work that comes one job at a time, the next handed over
// as soon as the last one's end wakes the loop, has one worker, which is on its way to sleep each time the next job
// comes: a wake-up lost there leaves the job untaken and the loop waiting for good. A watchdog ends the process with
// a word rather than leave the run hanging.
TEST(ProcessSemaphore, AWorkerTakesEveryOneOfAThousandsJobsHandedOverOneAtATime) {
  constexpr int ROUNDS = 3'000;
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::atomic<int> round = 0;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!ended.wait_for(lock, 120s, [&] { return done; })) {
      std::fprintf(stderr, "the worker pool never took job %d of %d\n", round.load() + 1, ROUNDS);
      std::fflush(stderr);
      std::_Exit(3);
    }
  });
  halvane::async::Loop io;
  int ran = 0;
  auto hand_over = [&]() -> async::Awaitable<void> {
    for (; round < ROUNDS; ++round) ran += co_await async::offload([] { return 1; });
  };
  async::run_until_complete(io, hand_over());
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  ended.notify_one();
  watchdog.join();
  EXPECT_EQ(ran, ROUNDS);
}

}  // namespace
}  // namespace halvane::threads
