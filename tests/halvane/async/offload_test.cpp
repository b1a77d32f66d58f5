#if defined(__linux__)
#include <sched.h>
#endif

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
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

TEST(AsyncOffload, GivesTheJobsValueOrRethrowsItsError) {
  run_async([]() -> Awaitable<void> {
    const auto caller = std::this_thread::get_id();
    const auto value = co_await offload([caller] {
      EXPECT_NE(std::this_thread::get_id(), caller);
      return 42;
    });
    EXPECT_EQ(value, 42);

    bool rethrown = false;
    try {
      co_await offload([]() -> void { throw OSError("disk full"); });
    } catch (const OSError&) {
      rethrown = true;
    }
    EXPECT_TRUE(rethrown);
  });
}

TEST(AsyncOffload, CancelledAwaiterWaitsForTheJobThenThrowsCancelled) {
  run_async([]() -> Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    std::atomic<bool> side_effect_done{false};
    bool awaiter_saw_the_job_finish = false;
    Task writer = Task::spawn(executor, "writer", [&]() -> Awaitable<void> {
      int written_into_this_frame = 0;  // the job writes here: the frame must outlive the job
      try {
        co_await offload([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          written_into_this_frame = 1;
          side_effect_done = true;
        });
      } catch (const Cancelled&) {
        awaiter_saw_the_job_finish = written_into_this_frame == 1;
        throw;
      }
    });
    co_await sleep(0.05);
    writer.cancel();
    const auto outcome = co_await writer.join();
    EXPECT_TRUE(side_effect_done);
    EXPECT_TRUE(awaiter_saw_the_job_finish);
    EXPECT_TRUE(is_cancelled(outcome));
  });
}

#if defined(__linux__)
// A worker runs where the loop that handed it a job is not, so that neither waits for the other while another
// processor idles: each job finds its worker kept off the loop's processor, on every other one the process may use.
TEST(AsyncOffload, WorkersKeepOffTheProcessorOfTheLoopThatHandsThemJobs) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "needs two processors";
  std::vector<int> processors;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) processors.push_back(cpu);
  }
  // The loop runs on a thread of its own, held to one processor at a time; the process keeps them all.
  for (const int loop_processor : {processors.front(), processors.back()}) {
    SCOPED_TRACE(loop_processor);
    std::vector<cpu_set_t> seen;
    std::thread([&] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(loop_processor, &one);
      ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
      run_async([&]() -> Awaitable<void> {
        for (int job = 0; job < 16; ++job) {
          seen.push_back(co_await offload([] {
            cpu_set_t mine;
            ::sched_getaffinity(0, sizeof mine, &mine);
            return mine;
          }));
        }
      });
    }).join();
    cpu_set_t others = allowed;
    CPU_CLR(loop_processor, &others);
    for (const cpu_set_t& mine : seen) EXPECT_TRUE(CPU_EQUAL(&mine, &others));
  }
}
#endif

// Jobs that hang until the test lets them go, so that they can be abandoned.
class Hanging {
 public:
  ~Hanging() { release(); }
  std::function<int()> job() {
    auto gate = gate_;
    auto finished = finished_;
    return [gate, finished] {
      gate.wait();
      ++*finished;
      return 1;
    };
  }
  void release() {
    if (!released_) {
      released_ = true;
      opener_.set_value();
    }
  }
  int finished() const { return *finished_; }

 private:
  std::promise<void> opener_;
  std::shared_future<void> gate_ = opener_.get_future().share();
  std::shared_ptr<std::atomic<int>> finished_ = std::make_shared<std::atomic<int>>(0);
  bool released_ = false;
};

TEST(AsyncOffload, AbandonableJobIsLeftAtItsLimitOrOnCancellationAndRunsOn) {
  Hanging hanging;
  run_async([&]() -> Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    test::RecordingSleep recording;
    // A job that ends in time gives its value.
    const auto quick = co_await offload_abandonable([] { return 3; }, 1e6);
    EXPECT_EQ(quick, 3);

    bool timed_out = false;
    try {
      co_await offload_abandonable(hanging.job(), 5.0, recording.sleep());
    } catch (const TimeoutError& error) {
      timed_out = true;
      EXPECT_STREQ(error.what(), "");
    }
    EXPECT_TRUE(timed_out);
    EXPECT_EQ(recording.requested(), std::vector<double>{5.0});

    Task asker =
        Task::spawn(executor, "fact", [&]() -> Awaitable<void> { co_await offload_abandonable(hanging.job(), 1e6); });
    co_await sleep(0.02);
    const auto start = std::chrono::steady_clock::now();
    asker.cancel();
    const auto outcome = co_await asker.join();
    EXPECT_TRUE(is_cancelled(outcome));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

    // Abandoned jobs fill their own pool, never the one offload() uses.
    for (int i = 0; i < 32; ++i) {
      try {
        co_await offload_abandonable(hanging.job(), 5.0, recording.sleep());
      } catch (const TimeoutError&) {
      }
    }
    const auto value = co_await offload([] { return 7; });
    EXPECT_EQ(value, 7);
  });
  EXPECT_EQ(hanging.finished(), 0);
  hanging.release();
  // The late results are dropped; the jobs themselves still end.
  for (int i = 0; i < 500 && hanging.finished() < 34; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(hanging.finished(), 34);
}

}  // namespace
}  // namespace halvane::async
