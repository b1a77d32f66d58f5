#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "halvane/async/async.h"
#include "halvane/process/semaphore.h"

namespace halvane::process {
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
}  // namespace halvane::process
