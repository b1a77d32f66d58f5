/*
 * Checks how tasks start, take a cancellation, report their end and work in a set. Most tests run
 * a coroutine through run_async, spawn tasks on its executor, sleep briefly so that those tasks
 * reach their waits, then act on them and read the outcome from join. An outcome is an exception
 * pointer: null when the body returned, otherwise what escaped it. Task bodies capture locals of
 * the enclosing coroutine by reference, so each test joins its tasks before those locals go. The
 * test with a second thread drives a Loop by hand instead, because it has to destroy the loop
 * while a task still waits.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "halvane/async/async.h"
#include "support/async_test.h"

namespace halvane::async {
namespace {

using test::holds;
using test::is_cancelled;
using test::run_async;

// Something each kind of wait can wait on for good.
struct Blockers {
  Event never_set;
  // Blocks only while the test body keeps the guard it takes on this mutex; the same goes for the
  // timed one below.
  AsyncMutex held_mutex;
  FairTimedMutex held_timed_mutex;
  // With zero places every acquire has to wait, so no holder is needed.
  FifoSemaphore no_places{0};
  Task forever;
};

// One way of waiting, run against fresh Blockers; the name shows up in the trace of a failed
// check.
struct WaitCase {
  const char* name;
  std::function<Awaitable<void>(Blockers&)> wait;
};

TEST(AsyncTask, CancellationReachesEveryKindOfWaitAsCancelledOnly) {
  // The limits of 10 s lie far above the 1 s allowed for the cancellation below, so a wait that
  // ignored the request and ran to its own limit would fail the test.
  const std::vector<WaitCase> cases = {
      {"sleep", [](Blockers&) { return sleep(10); }},
      {"event wait", [](Blockers& b) { return b.never_set.wait(); }},
      {"event wait_for", [](Blockers& b) -> Awaitable<void> { co_await b.never_set.wait_for(10); }},
      {"mutex lock", [](Blockers& b) -> Awaitable<void> { co_await b.held_mutex.lock(); }},
      {"timed mutex lock_for", [](Blockers& b) -> Awaitable<void> { co_await b.held_timed_mutex.lock_for(10); }},
      {"semaphore acquire", [](Blockers& b) -> Awaitable<void> { co_await b.no_places.acquire(); }},
      {"join", [](Blockers& b) -> Awaitable<void> { co_await b.forever.join(); }},
  };
  for (const auto& wait_case : cases) {
    SCOPED_TRACE(wait_case.name);
    run_async([&]() -> Awaitable<void> {
      const auto executor = co_await boost::asio::this_coro::executor;
      Blockers blockers;
      // Both guards are declared after blockers, so they are destroyed first and release mutexes
      // that still exist.
      auto mutex_guard = co_await blockers.held_mutex.lock();
      auto timed_guard = co_await blockers.held_timed_mutex.lock();
      blockers.forever = Task::spawn(executor, "forever", [] { return sleep(1e6); });
      // Together these two flags show how the wait ended: went_on would mean it returned normally,
      // the other that it threw something derived from std::exception. Both must stay false, so
      // code that catches std::exception cannot swallow a cancellation by accident.
      bool ordinary_handler_saw_it = false;
      bool went_on = false;
      Task waiter = Task::spawn(executor, "waiter", [&]() -> Awaitable<void> {
        try {
          co_await wait_case.wait(blockers);
          went_on = true;
        } catch (const std::exception&) {
          ordinary_handler_saw_it = true;
        }
      });
      // A spawned body first runs when the spawner waits. Without this pause the request would
      // come before the task had reached its wait, which is a different case with its own test.
      co_await sleep(0.05);
      EXPECT_FALSE(waiter.done());

      const auto start = std::chrono::steady_clock::now();
      waiter.cancel();
      const auto outcome = co_await waiter.join();
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
      EXPECT_TRUE(is_cancelled(outcome));
      EXPECT_TRUE(waiter.cancel_requested());
      EXPECT_FALSE(ordinary_handler_saw_it);
      EXPECT_FALSE(went_on);

      // This task sleeps for 1e6 s, so it is cancelled and joined here rather than left running
      // when blockers goes out of scope.
      blockers.forever.cancel();
      const auto forever_outcome = co_await blockers.forever.join();
      EXPECT_TRUE(is_cancelled(forever_outcome));
    });
  }
}

TEST(AsyncTask, RequestBeforeTheFirstAwaitOrWhileRunnableFiresAtTheNextAwait) {
  run_async([]() -> Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    std::vector<std::string> steps;
    Task early = Task::spawn(executor, "early", [&]() -> Awaitable<void> {
      steps.push_back("body starts");
      co_await sleep(0);
      steps.push_back("after the first await");
    });
    // Recorded before the body's first step, which shows that spawn only schedules the body and
    // does not run any of it inline.
    steps.push_back("spawned");
    // The body has not started yet. The request does not stop it from starting: it runs up to its
    // first await, and the step after that await is never recorded.
    early.cancel();
    const auto early_outcome = co_await early.join();
    EXPECT_TRUE(is_cancelled(early_outcome));
    EXPECT_EQ(steps, (std::vector<std::string>{"spawned", "body starts"}));

    steps.clear();
    Task self = Task::spawn(executor, "self", [&]() -> Awaitable<void> {
      co_await sleep(0);
      // The task is running, so there is no wait to interrupt. The request stays pending and the
      // call returns normally.
      current_task().cancel();
      steps.push_back("runs on to the next await");
      EXPECT_TRUE(cancellation_pending());
      // Only an aborted operation may take the pending request: any other failure leaves it for the next await.
      EXPECT_NO_THROW(throw_if_cancelled(boost::asio::error::eof));
      // A reset connection is neither an abort by the caller nor a reason to use up the request,
      // hence the second look at cancellation_pending.
      EXPECT_FALSE(aborted_by_caller(boost::asio::error::connection_reset));
      EXPECT_TRUE(cancellation_pending());
      // Even a sleep of zero seconds is an await, and so delivers the pending request.
      co_await sleep(0);
      steps.push_back("after the next await");
    });
    const auto self_outcome = co_await self.join();
    EXPECT_TRUE(is_cancelled(self_outcome));
    EXPECT_EQ(steps, (std::vector<std::string>{"runs on to the next await"}));
  });
}

TEST(AsyncTask, CancellationIsDeliveredOnceSoCleanUpMayAwait) {
  run_async([]() -> Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    bool cleaned_up = false;
    Task task = Task::spawn(executor, "duty-0", [&]() -> Awaitable<void> {
      bool cancelled = false;
      try {
        co_await sleep(10);
      } catch (const Cancelled&) {
        // Only a flag is set here because C++ does not allow co_await inside a catch handler; the
        // clean-up that waits has to follow the try block.
        cancelled = true;
      }
      EXPECT_TRUE(cancelled);
      // Throwing Cancelled used up the request. Were it still pending, the sleep below would throw
      // again and cleaned_up would stay false.
      EXPECT_FALSE(cancellation_pending());
      co_await sleep(0.01);
      cleaned_up = true;
      // The outcome follows what leaves the body, so a task that catches Cancelled has to throw it
      // again to count as cancelled; returning here would give a null outcome.
      throw Cancelled{};
    });
    co_await sleep(0.02);
    task.cancel();
    const auto outcome = co_await task.join();
    EXPECT_TRUE(is_cancelled(outcome));
    EXPECT_TRUE(cleaned_up);
  });
}

// A task cancelled from another thread as its loop ends, and again once the loop has gone, its coroutine with it:
// every request either reaches the loop before its end or is dropped, and none touches a loop that has gone (the
// sanitizers watch).
TEST(AsyncTask, ACancelFromAnotherThreadAsTheLoopEndsOrAfterIsDropped) {
  // Repeated because each round can place the end of the loop at a different point among the
  // cancel calls.
  constexpr int ROUNDS = 50;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    auto io = std::make_unique<Loop>();
    Task task = Task::spawn(io->get_executor(), "forever", [] { return sleep(1e6); });
    io->poll();  // the task waits
    std::atomic<bool> ended = false;
    std::atomic<bool> cancelling = false;
    std::thread canceller([&] {
      // The flag is read before the cancel, and the loop ends only after a pass that read it as
      // true. So at least one request is certain to come after the loop has been destroyed,
      // whatever the timing.
      for (bool after = false; !after;) {
        after = ended.load();
        task.cancel();
        // Set after the first cancel, so the main thread destroys the loop only once requests are
        // already being made.
        cancelling = true;
      }
    });
    while (!cancelling.load()) std::this_thread::yield();
    io.reset();
    ended = true;
    canceller.join();
    // The coroutine was destroyed in mid-wait and never reached an end, so the task does not count
    // as done. The handle outlives the loop and still remembers the request.
    EXPECT_FALSE(task.done());
    EXPECT_TRUE(task.cancel_requested());
  }
}

TEST(AsyncTask, JoinGivesTheOutcomeWithoutRethrowing) {
  run_async([]() -> Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    std::string name_inside;
    Task fine = Task::spawn(executor, "duty-0", [&]() -> Awaitable<void> {
      name_inside = current_task().name();
      co_await sleep(0);
    });
    Task failing = Task::spawn(executor, "duty-1", []() -> Awaitable<void> {
      co_await sleep(0);
      throw ValueError("bad plan");
    });
    // Nothing has been awaited since the spawns, so neither body has run yet.
    EXPECT_FALSE(fine.done());
    EXPECT_EQ(fine.name(), "duty-0");

    const auto fine_outcome = co_await fine.join();
    // A null pointer stands for a body that returned normally.
    EXPECT_EQ(fine_outcome, nullptr);
    EXPECT_TRUE(fine.done());
    EXPECT_EQ(name_inside, "duty-0");

    const auto error = co_await failing.join();
    EXPECT_TRUE(failing.done());
    // Failing by itself does not mark a task as cancelled; the flag tells only of a request.
    EXPECT_FALSE(failing.cancel_requested());
    EXPECT_TRUE(holds<ValueError>(error));
    try {
      std::rethrow_exception(error);
    } catch (const ValueError& failure) {
      EXPECT_STREQ(failure.what(), "bad plan");
    }
    // Joining again gives the same outcome; cancelling an ended task changes nothing.
    failing.cancel();
    const auto again = co_await failing.join();
    // Equal exception pointers refer to the same exception object, so the first outcome was kept
    // and the late cancel did not replace it.
    EXPECT_EQ(again, error);
  });
  // Outside a running task the handle is empty and converts to false.
  EXPECT_FALSE(current_task());
}

// A raw Asio wait inside a task can end with operation_aborted for two reasons: the task's cancellation, or
// the code's own abort (a time limit built on cancel()). Only the first may become Cancelled.
TEST(AsyncTask, AbortedAsioOperationBecomesCancelledOnlyForTheTasksOwnCancellation) {
  // The two flags give four combinations: who aborts the timer, and whether the body looks at the
  // error code or lets the exception out.
  struct Case {
    const char* name;
    bool cancel_the_task;   // else the timer is cancelled directly, as a time limit would
    bool check_in_the_body;  // else the aborted operation's system_error escapes the body
  };
  const std::vector<Case> cases = {
      {"task cancelled, checked", true, true},
      {"task cancelled, escaping", true, false},
      {"own abort, checked", false, true},
      {"own abort, escaping", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_async([&]() -> Awaitable<void> {
      const auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::steady_timer timer(executor, std::chrono::seconds(10));
      Task task = Task::spawn(executor, "reader", [&]() -> Awaitable<void> {
        if (c.check_in_the_body) {
          // The error comes back as a value instead of being thrown, so the body can decide what
          // the abort meant.
          auto [error] = co_await timer.async_wait(as_tuple_awaitable);
          EXPECT_EQ(error, boost::asio::error::operation_aborted);
          // No error and an ordinary error both give false. In the cancelled case these calls must
          // also leave the request pending for the check that follows.
          EXPECT_FALSE(aborted_by_caller({}));
          EXPECT_FALSE(aborted_by_caller(boost::asio::error::eof));
          // With the task cancelled, this call throws Cancelled itself and the TimeoutError is
          // never reached. With only the timer cancelled, it returns true and the body reports its
          // own time limit.
          if (aborted_by_caller(error)) throw TimeoutError("");
          co_return;
        }
        // Here the abort is thrown as a system_error that the body does not catch. The joiner sees
        // Cancelled if the task was cancelled, and the plain system_error if only the timer was.
        co_await timer.async_wait(boost::asio::use_awaitable);
      });
      // The reader must be waiting by now: cancelling a timer affects only waits already started,
      // so an earlier cancel would leave the reader waiting for the full 10 s.
      co_await sleep(0.02);
      if (c.cancel_the_task) {
        task.cancel();
      } else {
        timer.cancel();
      }
      const auto outcome = co_await task.join();
      if (c.cancel_the_task) {
        EXPECT_TRUE(is_cancelled(outcome));
      } else if (c.check_in_the_body) {
        EXPECT_TRUE(holds<TimeoutError>(outcome));
      } else {
        EXPECT_TRUE(holds<boost::system::system_error>(outcome));
      }
    });
  }
}

TEST(AsyncTaskSet, JoinAllFinishesEvenWhenTheJoinerIsCancelled) {
  run_async([]() -> Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    TaskSet duties(executor);
    std::vector<bool> wound_down(3, false);
    for (int i = 0; i < 3; ++i) {
      duties.start("duty-" + std::to_string(i), [&wound_down, i]() -> Awaitable<void> {
        // Each duty needs a moment to wind down after its cancellation.
        co_await co_finally(sleep(10), [&wound_down, i]() -> Awaitable<void> {
          // Longer than the 0.02 s after which the joiner is cancelled, so that request arrives
          // while all three duties are still winding down.
          co_await sleep(0.1);
          wound_down[i] = true;
        });
      });
    }
    bool joiner_cancelled = false;
    std::vector<bool> wound_down_when_joiner_left;
    Task joiner = Task::spawn(executor, "run", [&]() -> Awaitable<void> {
      duties.cancel_all();
      try {
        // The request at about 0.02 s does not end this call early. It is held back until the
        // duties finish at about 0.1 s, and only then does Cancelled come out.
        co_await duties.join_all();
      } catch (const Cancelled&) {
        joiner_cancelled = true;
      }
      // A copy taken at the moment the joiner leaves, so a duty that finished later could not make
      // the check pass.
      wound_down_when_joiner_left = wound_down;
    });
    co_await sleep(0.02);
    joiner.cancel();
    const auto joiner_outcome = co_await joiner.join();
    // The joiner caught Cancelled and returned, so its own outcome is null although it was
    // cancelled.
    EXPECT_EQ(joiner_outcome, nullptr);
    EXPECT_TRUE(joiner_cancelled);
    EXPECT_EQ(wound_down_when_joiner_left, std::vector<bool>(3, true));
    EXPECT_TRUE(duties.tasks().empty());
  });
}

TEST(AsyncTaskSet, ReaperSeesEveryEndedTaskOnceWithItsOutcomeWhereverTheSetForgetsIt) {
  run_async([]() -> Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    // "name: outcome, reaped in <task>" for each task handed to the reaper.
    std::vector<std::string> reaped;
    TaskSet tasks(executor, [&reaped](const Task& task, const std::exception_ptr& outcome) {
      const std::string text = !outcome ? "ok" : is_cancelled(outcome) ? "cancelled" : "failed";
      // Adds the name of the task in which the reaper runs, which shows that it is the one calling
      // into the set and not the task that ended.
      reaped.push_back(task.name() + ": " + text + ", reaped in " + current_task().name());
    });
    tasks.start("fails", []() -> Awaitable<void> {
      co_await sleep(0);
      throw std::runtime_error("broke");
    });
    tasks.start("succeeds", [] { return sleep(0); });
    tasks.start("runs", [] { return sleep(10); });
    // Long enough for the first two tasks to end, while the third is still in its 10 s sleep.
    co_await sleep(0.05);
    EXPECT_TRUE(reaped.empty()) << "a task is reported when the set forgets it, not when it ends";
    // Counts only tasks that have not ended, although the set still holds the two finished ones.
    EXPECT_EQ(tasks.running(), 1u);

    tasks.start("started later", [] { return sleep(10); });  // forgets the two that ended
    tasks.reap();                                             // nothing more has ended
    EXPECT_EQ(reaped, (std::vector<std::string>{"fails: failed, reaped in main", "succeeds: ok, reaped in main"}));

    tasks.cancel_all();
    co_await tasks.join_all();
    // The first two entries are not repeated, and join_all adds the remaining tasks in the order
    // they were started.
    EXPECT_EQ(reaped, (std::vector<std::string>{"fails: failed, reaped in main", "succeeds: ok, reaped in main",
                                                "runs: cancelled, reaped in main",
                                                "started later: cancelled, reaped in main"}));
    EXPECT_TRUE(tasks.tasks().empty());
  });
}

TEST(AsyncTask, ContextBelongsToOneTaskAndIsCopiedIntoTheTasksItStarts) {
  run_async([]() -> Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    // The two events fix the order: the other task looks only after request_id has been set, and
    // the request task stays alive until that look is over.
    Event bound;
    Event checked;
    std::string seen_by_other;
    std::string seen_by_child;
    Task request = Task::spawn(executor, "request", [&]() -> Awaitable<void> {
      task_context()["request_id"] = "r-1";
      Task child = Task::spawn(executor, "child", [&]() -> Awaitable<void> {
        co_await sleep(0);
        seen_by_child = task_context()["request_id"];
        // Changes the child's own copy. The parent checks its value after joining the child, so a
        // shared context would show up there.
        task_context()["request_id"] = "changed by the child";
      });
      bound.set();
      co_await child.join();
      co_await checked.wait();
      EXPECT_EQ(task_context()["request_id"], "r-1");
    });
    Task other = Task::spawn(executor, "other", [&]() -> Awaitable<void> {
      co_await bound.wait();
      seen_by_other = task_context().contains("request_id") ? "leaked" : "none";
      checked.set();
    });
    co_await request.join();
    co_await other.join();
    EXPECT_EQ(seen_by_child, "r-1");
    EXPECT_EQ(seen_by_other, "none");
    // The test's own task started the request task, yet nothing set there comes back to it:
    // copying goes from starter to started only.
    EXPECT_FALSE(task_context().contains("request_id"));
  });
}

TEST(AsyncRun, RunUntilCompleteGivesTheValueOrTheError) {
  EXPECT_EQ(run_async([]() -> Awaitable<int> {
              co_await sleep(0);
              co_return 7;
            }),
            7);
  // Unlike join, which hands the exception over as a value, the run throws it to its caller with
  // its type kept.
  EXPECT_THROW(run_async([]() -> Awaitable<void> {
                 co_await sleep(0);
                 throw KeyError("entries");
               }),
               KeyError);
}

}  // namespace
}  // namespace halvane::async
