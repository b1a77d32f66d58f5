#if defined(__linux__)
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "halvane/async/async.h"
#include "support/async_test.h"
#include "support/hub_process.h"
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
// So do the jobs of a queue that the loop posts, even those a worker hands on to the pool as a place frees up.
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
    std::mutex seen_mutex;
    std::condition_variable all_seen;
    constexpr std::size_t JOBS = 16;
    std::thread([&] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(loop_processor, &one);
      ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
      run_async([&]() -> Awaitable<void> {
        for (std::size_t job = 0; job < JOBS; ++job) {
          seen.push_back(co_await offload([] {
            cpu_set_t mine;
            ::sched_getaffinity(0, sizeof mine, &mine);
            return mine;
          }));
        }
      });
      // One at a time: every job but the first is handed to the pool by the worker of the one before.
      JobQueue queue(WorkerPool::shared, 1);
      for (std::size_t job = 0; job < JOBS; ++job) {
        queue.post([&] {
          cpu_set_t mine;
          ::sched_getaffinity(0, sizeof mine, &mine);
          std::lock_guard lock(seen_mutex);
          seen.push_back(mine);
          all_seen.notify_all();
        });
      }
      {
        std::unique_lock lock(seen_mutex);
        EXPECT_TRUE(all_seen.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() == 2 * JOBS; }));
      }
      queue.close(true);
    }).join();
    EXPECT_EQ(seen.size(), 2 * JOBS);
    cpu_set_t others = allowed;
    CPU_CLR(loop_processor, &others);
    for (const cpu_set_t& mine : seen) EXPECT_TRUE(CPU_EQUAL(&mine, &others));
  }
}

// The shared pool's workers, by thread id.
std::vector<pid_t> shared_workers() {
  std::vector<pid_t> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name == "worker") found.push_back(static_cast<pid_t>(std::stoi(task.path().filename().string())));
  }
  return found;
}

// How often a thread has gone to sleep, and whether it sleeps now.
std::pair<long, bool> sleeps_of(pid_t thread) {
  const std::string task = "/proc/self/task/" + std::to_string(thread);
  std::ifstream status(task + "/status");
  long sleeps = -1;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:")) sleeps = std::stol(line.substr(line.find(':') + 1));
  }
  std::ifstream stat(task + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto state = text.find(") ");
  return {sleeps, state != std::string::npos && text[state + 2] == 'S'};
}

constexpr std::size_t MOST_WORKERS = 4;

// Holds one more job than the shared pool has places until every worker it may make runs one of them, and gives the
// workers it then had (the last job must not have made one more).
std::size_t with_every_worker_busy() {
  std::atomic<std::size_t> running = 0;
  std::atomic<bool> released = false;
  JobQueue queue(WorkerPool::shared, MOST_WORKERS + 1);
  for (std::size_t job = 0; job <= MOST_WORKERS; ++job) {
    queue.post([&] {
      ++running;
      while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  const bool all_busy = test::eventually([&] { return running == MOST_WORKERS; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::size_t made = shared_workers().size();
  EXPECT_TRUE(all_busy);
  EXPECT_EQ(running, MOST_WORKERS) << "a job ran beyond the pool's places";
  released = true;
  queue.close(true);
  return made;
}

// A job wakes one sleeping worker, not all of them: each worker woken for nothing queues for a processor (on one
// processor, behind the event loop and then ahead of it) only to sleep again.
TEST(AsyncOffload, AJobWakesOneSleepingWorker) {
  halvane::async::Loop io;
  ASSERT_EQ(with_every_worker_busy(), MOST_WORKERS);
  auto all_asleep = [] {
    std::map<pid_t, long> sleeps;
    for (const pid_t worker : shared_workers()) {
      const auto [count, asleep] = sleeps_of(worker);
      if (!asleep) return std::map<pid_t, long>{};
      sleeps[worker] = count;
    }
    return sleeps;
  };
  // Two looks a little apart must agree: one look alone may read a worker's count just before it goes to sleep and
  // its state just after, or find it in a passing wait on its way back to the pool's.
  auto settled = [&] {
    const auto first = all_asleep();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !first.empty() && all_asleep() == first ? first : std::map<pid_t, long>{};
  };
  std::map<pid_t, long> before;
  ASSERT_TRUE(test::eventually([&] { return !(before = settled()).empty(); }));
  const pid_t ran_on = run_until_complete(io, offload([] { return static_cast<pid_t>(::syscall(SYS_gettid)); }));
  std::map<pid_t, long> after;
  ASSERT_TRUE(test::eventually([&] { return !(after = settled()).empty(); }));
  for (const auto& [worker, sleeps] : before) {
    if (worker == ran_on) continue;
    EXPECT_EQ(after[worker], sleeps) << "worker " << worker << " was woken for nothing";
  }
}

// Workers are made as jobs need them: a thread left waiting keeps its stack's pages for as long as the hub runs.
// Each is throughput work from its start, not from its first job: one still in the ordinary class when the loop first
// wakes it takes the loop's processor at once, and the loop waits behind the job. Checked in a process of its own,
// where the pool has made no worker yet.
TEST(AsyncOffload, WorkersAreMadeAsJobsNeedThemUpToFourEachThroughputWorkFromItsStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Every thread the process has, named or not yet: a worker is there once the pool has made it.
        auto threads = [] {
          return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                               std::filesystem::directory_iterator());
        };
        const auto before = threads();
        // Each job's hand-over hands the pool the next job, as a loop does that the last job's end woke at once: the
        // worker that ran the job counts as free by then, so one job at a time needs one worker.
        std::mutex mutex;
        std::condition_variable ended;
        int left = 3;
        std::function<void()> hand_over = [&] {
          std::lock_guard lock(mutex);
          if (--left > 0) {
            detail::run_on(WorkerPool::shared, [] {}, hand_over);
          } else {
            ended.notify_one();
          }
        };
        detail::run_on(WorkerPool::shared, [] {}, hand_over);
        {
          std::unique_lock lock(mutex);
          ended.wait(lock, [&] { return left == 0; });
        }
        if (threads() != before + 1) std::_Exit(3);
        halvane::async::Loop io;
        for (int job = 0; job < 3; ++job) run_until_complete(io, offload([] {}));
        if (threads() != before + 1) std::_Exit(3);
        // A worker takes its name once its class is set.
        if (!test::eventually([] { return shared_workers().size() == 1; })) std::_Exit(2);
        if (with_every_worker_busy() != MOST_WORKERS) std::_Exit(4);
        // Below the loop's weight too, so that a worker's long job never keeps a woken loop off its processor.
        const int loop_nice = ::getpriority(PRIO_PROCESS, 0);
        for (const pid_t worker : shared_workers()) {
          if (::sched_getscheduler(worker) != SCHED_BATCH) std::_Exit(1);
          if (loop_nice < 19 && ::getpriority(PRIO_PROCESS, static_cast<id_t>(worker)) <= loop_nice) std::_Exit(6);
        }
        std::_Exit(::testing::Test::HasFailure() ? 5 : 0);
      },
      testing::ExitedWithCode(0), "");
}
#endif

// A thread that outlives the pools (a worker of the abandonable pool, a thread left to end with the process) may
// post to the shared pool while the process exits: the pool, stopped at exit, drops the job, and is never freed
// under the thread. Checked in a process of its own that exits while a thread posts, some posts after the stop.
TEST(AsyncOffload, AThreadPostingWhileTheProcessExitsFindsTheSharedPoolRefusing) {
  EXPECT_EXIT(
      {
        static std::atomic<int> posted{0};
        // Registered before the pool is made, so run after its end at exit: the thread posts twice more first.
        std::atexit([] {
          const int before = posted.load();
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          while (posted.load() < before + 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        });
        halvane::async::Loop io;
        run_until_complete(io, offload([] {}));
        std::thread([] {
          for (;;) {
            detail::run_on(WorkerPool::shared, [] {});
            ++posted;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          }
        }).detach();
        while (posted.load() < 20) std::this_thread::yield();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// Jobs that hang until the test lets them go, so that they can be abandoned.
class Hanging {
 public:
  ~Hanging() { release(); }
  std::function<int()> job() {
    auto gate = gate_;
    auto started = started_;
    auto finished = finished_;
    return [gate, started, finished] {
      ++*started;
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
  int started() const { return *started_; }
  int finished() const { return *finished_; }

 private:
  std::promise<void> opener_;
  std::shared_future<void> gate_ = opener_.get_future().share();
  std::shared_ptr<std::atomic<int>> started_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> finished_ = std::make_shared<std::atomic<int>>(0);
  bool released_ = false;
};

TEST(AsyncOffload, AbandonableJobIsLeftAtItsLimitOrOnCancellationAndRunsOn) {
  Hanging hanging;
  run_async([&]() -> Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    test::RecordingSleep recording;
    // A job that ends in time gives its value.
    const auto quick = co_await offload([] { return 3; }, WorkerPool::abandonable, 1e6);
    EXPECT_EQ(quick, 3);

    bool timed_out = false;
    try {
      co_await offload(hanging.job(), WorkerPool::abandonable, 5.0, recording.sleep());
    } catch (const TimeoutError& error) {
      timed_out = true;
      EXPECT_STREQ(error.what(), "");
    }
    EXPECT_TRUE(timed_out);
    EXPECT_EQ(recording.requested(), std::vector<double>{5.0});

    Task asker = Task::spawn(executor, "fact", [&]() -> Awaitable<void> {
      co_await offload(hanging.job(), WorkerPool::abandonable, 1e6);
    });
    co_await sleep(0.02);
    const auto start = std::chrono::steady_clock::now();
    asker.cancel();
    const auto outcome = co_await asker.join();
    EXPECT_TRUE(is_cancelled(outcome));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

    // Abandoned jobs fill their own pool, never the one offload() uses.
    for (int i = 0; i < 32; ++i) {
      try {
        co_await offload(hanging.job(), WorkerPool::abandonable, 5.0, recording.sleep());
      } catch (const TimeoutError&) {
      }
    }
    const auto value = co_await offload([] { return 7; });
    EXPECT_EQ(value, 7);
  });
  EXPECT_EQ(hanging.finished(), 0);
  const int started = hanging.started();
  hanging.release();
  // The late results are dropped; the jobs that had started still end, and those still queued never run.
  for (int i = 0; i < 500 && hanging.finished() < started; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // time for a job to run that should not
  EXPECT_EQ(hanging.finished(), started);
  EXPECT_EQ(hanging.started(), started);
}

// A job whose awaiter left, at its limit or cancelled, before any worker took it never runs: with every worker of the
// pool held (it has eight), the two jobs queued behind them are given up, and once the workers are free neither runs.
TEST(AsyncOffload, AnAbandonableJobGivenUpBeforeAWorkerTookItNeverRuns) {
  constexpr int WORKERS = 8;
  Hanging hanging;
  auto ran = std::make_shared<std::atomic<int>>(0);
  run_async([&]() -> Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    std::vector<Task> holders;
    for (int i = 0; i < WORKERS; ++i) {
      holders.push_back(Task::spawn(executor, "holder", [&hanging]() -> Awaitable<void> {
        auto job = hanging.job();
        co_await offload(std::move(job), WorkerPool::abandonable, 1e6);
      }));
    }
    while (hanging.started() < WORKERS) co_await sleep(0.002);

    auto queued = [ran] { ++*ran; };
    test::RecordingSleep recording;
    bool timed_out = false;
    try {
      co_await offload(queued, WorkerPool::abandonable, 5.0, recording.sleep());
    } catch (const TimeoutError&) {
      timed_out = true;
    }
    EXPECT_TRUE(timed_out);
    Task asker = Task::spawn(executor, "asker", [queued]() -> Awaitable<void> {
      co_await offload(queued, WorkerPool::abandonable, 1e6);
    });
    co_await sleep(0.02);
    asker.cancel();
    EXPECT_TRUE(is_cancelled(co_await asker.join()));

    hanging.release();
    for (const Task& holder : holders) co_await holder.join();
    // Posted after the two: by its end a worker has taken each of them.
    auto last = [] { return 1; };
    const int value = co_await offload(last, WorkerPool::abandonable, 1e6);
    EXPECT_EQ(value, 1);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // time for a job to run that should not
  EXPECT_EQ(ran->load(), 0);
}

// Abandonable jobs ending as their awaiters' loop ends, as at a stop, which destroys the hub's loop, the bridge's and
// the media server's with such jobs running: each job's end settles its awaiter's wait and tells the loop, which may
// be going or gone by then. The sanitizers watch what the workers touch.
TEST(AsyncOffload, AbandonableJobsEndingAsTheirAwaitersLoopEndsTouchNothingOfTheLoops) {
  constexpr int ROUNDS = 300;
  constexpr int JOBS = 4;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    auto io = std::make_unique<Loop>();
    auto go = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < JOBS; ++i) {
      Task::spawn(io->get_executor(), "asker", [go, started]() -> Awaitable<void> {
        // Named first: a capturing lambda made inside a co_await expression is destroyed twice by g++ 12.
        auto job = [go, started] {
          ++*started;
          while (!go->load()) std::this_thread::yield();
          return 1;
        };
        co_await offload(job, WorkerPool::abandonable, 1e6);
      });
    }
    io->poll();  // every task waits for its job
    test::eventually([&] { return started->load() == JOBS; });
    go->store(true);
    io.reset();
  }
}

// Jobs that note when they start, then hold their worker until the test lets them end, in the order given.
class HeldJobs {
 public:
  ~HeldJobs() { release(SIZE_MAX); }

  std::function<void()> job(std::size_t index, bool throws = false) {
    return [state = state_, index, throws] {
      std::unique_lock lock(state->mutex);
      state->started.push_back(index);
      state->threads.push_back(std::this_thread::get_id());
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return index < state->released; });
      ++state->ended;
      state->changed.notify_all();
      if (throws) throw OSError("disk full");
    };
  }
  // Lets the jobs before `index` end.
  void release(std::size_t index) {
    std::lock_guard lock(state_->mutex);
    state_->released = index;
    state_->changed.notify_all();
  }
  // The jobs started, in the order they started, once `count` have (or 5 s have passed).
  std::vector<std::size_t> started(std::size_t count) const {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return state_->started.size() >= count; });
    return state_->started;
  }
  std::size_t ended(std::size_t count = 0) const {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return state_->ended >= count; });
    return state_->ended;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::size_t> started;
    std::vector<std::thread::id> threads;
    std::size_t released = 0;
    std::size_t ended = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Only the abandonable pool's awaiter may leave its job: a limit given elsewhere, or none given there, is refused
// before any job is handed over.
TEST(AsyncOffload, ALimitIsTakenByTheAbandonablePoolAlone) {
  run_async([]() -> Awaitable<void> {
    std::atomic<int> ran{0};
    auto job = [&ran] { ++ran; };
    for (const WorkerPool pool : {WorkerPool::shared, WorkerPool::at_hand}) {
      bool refused = false;
      try {
        co_await offload(job, pool, 1.0);
      } catch (const std::logic_error&) {
        refused = true;
      }
      EXPECT_TRUE(refused);
    }
    bool refused = false;
    try {
      co_await offload(job, WorkerPool::abandonable);
    } catch (const std::logic_error&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(ran.load(), 0);
  });
}

// What is freed off the loop is shown to `seeing` and destroyed on a worker, and is gone by the time the awaiter
// goes on: a last hold left with the job's captures would be let go of wherever the job ends, the loop included.
TEST(AsyncOffload, FreeOffLoopDestroysTheThingOnAWorkerBeforeTheAwaiterGoesOn) {
  struct Watched {
    std::shared_ptr<std::atomic<std::thread::id>> freed_on;
    ~Watched() {
      if (freed_on) freed_on->store(std::this_thread::get_id());
    }
  };
  run_async([]() -> Awaitable<void> {
    const auto loop = std::this_thread::get_id();
    auto freed_on = std::make_shared<std::atomic<std::thread::id>>();
    std::thread::id seen_on;
    auto thing = std::make_unique<Watched>();
    thing->freed_on = freed_on;
    co_await free_off_loop(std::move(thing), [&seen_on, &freed_on](const std::unique_ptr<Watched>& shown) {
      EXPECT_NE(shown, nullptr);
      EXPECT_EQ(freed_on->load(), std::thread::id());  // shown before it goes
      seen_on = std::this_thread::get_id();
    });
    EXPECT_NE(seen_on, loop);
    EXPECT_EQ(freed_on->load(), seen_on);
  });
}

// Jobs posted by code that cannot await leave the poster's thread at once; at most `at_once` of them hold a worker
// at a time while the others wait, in the order posted, and a job that throws ends only itself.
TEST(AsyncJobQueue, RunsJobsOffThePosterAtMostSoManyAtATimeInTheOrderPosted) {
  struct Case {
    WorkerPool pool;
    std::size_t at_once;
    std::size_t places;
  } cases[] = {{WorkerPool::shared, 1, 1}, {WorkerPool::shared, 0, 1}, {WorkerPool::abandonable, 3, 3}};
  constexpr std::size_t JOBS = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "at_once " << c.at_once);
    HeldJobs held;
    JobQueue queue(c.pool, c.at_once);
    for (std::size_t index = 0; index < JOBS; ++index) EXPECT_TRUE(queue.post(held.job(index, index == 0)));
    for (std::size_t released = 0; released <= JOBS; ++released) {
      const std::size_t running = std::min(JOBS, c.places + released);
      held.started(running);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));  // time for any job to start that should not
      const std::vector<std::size_t> started = held.started(running);
      ASSERT_EQ(started.size(), running) << "after " << released << " ended";
      // The first places fill in any order; every later one goes to the first job waiting.
      std::vector<std::size_t> first(started.begin(), started.begin() + static_cast<std::ptrdiff_t>(c.places));
      std::sort(first.begin(), first.end());
      for (std::size_t at = 0; at < started.size(); ++at) {
        EXPECT_EQ(at < c.places ? first[at] : started[at], at);
      }
      held.release(released + 1);
    }
    EXPECT_EQ(held.ended(JOBS), JOBS);
    for (const std::thread::id thread : held.threads()) EXPECT_NE(thread, std::this_thread::get_id());
  }
}

// Closing refuses later jobs and drops those still waiting. Without waiting it returns while a job still runs,
// which ends on its own; with waiting it returns only once that job has ended, so that what the job uses may go.
TEST(AsyncJobQueue, ClosingDropsWaitingJobsAndWaitsForTheRunningOneOnlyWhenAsked) {
  for (const bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "waiting" : "not waiting");
    HeldJobs held;
    JobQueue queue(WorkerPool::shared, 1);
    EXPECT_TRUE(queue.post(held.job(0)));
    EXPECT_TRUE(queue.post(held.job(1)));
    ASSERT_EQ(held.started(1).size(), 1u);
    if (wait) {
      std::atomic<bool> closed{false};
      std::size_t ended_at_close = 0;
      std::thread closer([&] {
        queue.close(true);
        ended_at_close = held.ended();
        closed = true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(closed.load());
      held.release(SIZE_MAX);
      closer.join();
      EXPECT_EQ(ended_at_close, 1u);
    } else {
      queue.close(false);
      EXPECT_EQ(held.ended(), 0u);
      held.release(SIZE_MAX);
      EXPECT_EQ(held.ended(1), 1u);
    }
    EXPECT_FALSE(queue.post(held.job(2)));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(held.started(0), std::vector<std::size_t>{0});
  }
}

}  // namespace
}  // namespace halvane::async
