// The bridge's own loop: hand-offs run in order on the loop's thread, a failing call does not end the loop, and
// once closed the loop refuses hand-offs with the one error the hand-off paths expect and drops what was queued.
// Blocking jobs leave the loop for the hub's worker pools.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvane/homekit/bridge_loop.h"
#include "support/log_capture.h"

namespace halvane::homekit {
namespace {

TEST(BridgeLoopTest, HandOffsRunInOrderUntilTheLoopIsClosedThenAreRefused) {
  halvane::test::LogCapture logs;
  auto loop = std::make_shared<BridgeLoop>();
  std::vector<int> ran;
  std::thread::id ran_on;
  loop->post([&] { ran.push_back(1); });
  loop->post([] { throw std::runtime_error("one call fails"); });
  loop->post([&] {
    ran.push_back(2);
    ran_on = std::this_thread::get_id();
    loop->later(0.01, [&] {
      ran.push_back(3);
      loop->stop();
    });
    loop->later(60.0, [&] { ran.push_back(99); });  // dropped: the loop closes first
  });
  std::thread thread([&] { loop->run(); });
  const std::thread::id runner = thread.get_id();
  thread.join();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ran_on, runner);
  EXPECT_EQ(logs.events("homekit.loop_call_failed").size(), 1u);

  // Queued after the loop stopped running: dropped at the close, never run.
  loop->post([&] { ran.push_back(4); });
  loop->close();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  try {
    loop->post([&] { ran.push_back(5); });
    ADD_FAILURE() << "a closed loop took a call";
  } catch (const LoopClosed& error) {
    EXPECT_EQ(error.kind(), "RuntimeError");
  }
}

// A blocking job leaves the caller at once and never runs on its thread. The bridge's jobs hold at most so many
// workers at a time, the others waiting their turn (a file write one at a time, the waits for the server's answer a
// few together), and one that throws is logged as a failing call is.
TEST(BridgeLoopTest, BlockingJobsLeaveTheCallerAtOnceAtMostSoManyAtATimeAndAFailureIsLogged) {
  halvane::test::LogCapture logs;
  struct Case {
    const char* what;
    void (*hand)(std::function<void()>);
    std::size_t at_once;
  } cases[] = {{"a short job", &BridgeLoop::in_worker, 1},
               {"a waiting job", &BridgeLoop::in_waiting_worker, BridgeLoop::WAITING_JOBS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    logs.clear();
    struct Held {
      std::mutex mutex;
      std::condition_variable changed;
      std::size_t running = 0;
      std::size_t most = 0;
      std::size_t ended = 0;
      bool released = false;
      std::vector<std::thread::id> threads;
    };
    auto held = std::make_shared<Held>();
    const std::size_t jobs = c.at_once + 2;
    for (std::size_t index = 0; index < jobs; ++index) {
      c.hand([held, index] {
        std::unique_lock lock(held->mutex);
        held->most = std::max(held->most, ++held->running);
        held->threads.push_back(std::this_thread::get_id());
        held->changed.notify_all();
        held->changed.wait(lock, [&] { return held->released; });
        --held->running;
        ++held->ended;
        held->changed.notify_all();
        if (index == 0) throw std::runtime_error("the job fails");
      });
    }
    {
      std::unique_lock lock(held->mutex);
      held->changed.wait_for(lock, std::chrono::seconds(5), [&] { return held->running == c.at_once; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // time for any job to start that should not
    {
      std::unique_lock lock(held->mutex);
      EXPECT_EQ(held->most, c.at_once);
      held->released = true;
      held->changed.notify_all();
      EXPECT_TRUE(held->changed.wait_for(lock, std::chrono::seconds(5), [&] { return held->ended == jobs; }));
      EXPECT_EQ(held->most, c.at_once);
      for (const std::thread::id thread : held->threads) EXPECT_NE(thread, std::this_thread::get_id());
    }
    for (int tries = 0; tries < 100 && logs.events("homekit.loop_call_failed").empty(); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(logs.events("homekit.loop_call_failed").size(), 1u);
  }
}

}  // namespace
}  // namespace halvane::homekit
