#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "halvane/async/async.h"
#include "support/async_test.h"
#include "support/recording_sleep.h"

namespace halvane::async {
namespace {

using test::is_cancelled;
using test::run_async;

// Lets every task that is ready run until it waits again.
Awaitable<void> settle_down() {
  for (int i = 0; i < 10; ++i) co_await sleep(0);
}

TEST(AsyncEvent, SetWakesEveryWaiterAndStaysSet) {
  run_async([]() -> Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    Event event;
    std::vector<int> woken;
    std::vector<Task> waiters;
    for (int i = 0; i < 5; ++i) {
      waiters.push_back(Task::spawn(executor, "waiter", [&, i]() -> Awaitable<void> {
        co_await event.wait();
        woken.push_back(i);
      }));
    }
    co_await settle_down();
    // A cancelled waiter leaves without disturbing the others.
    waiters[2].cancel();
    co_await settle_down();
    EXPECT_TRUE(woken.empty());
    EXPECT_FALSE(event.is_set());

    event.set();
    event.set();
    for (auto& waiter : waiters) {
      const auto outcome = co_await waiter.join();
      EXPECT_EQ(is_cancelled(outcome), waiter == waiters[2]);
    }
    EXPECT_EQ(woken, (std::vector<int>{0, 1, 3, 4}));
    EXPECT_TRUE(event.is_set());
    co_await event.wait();  // at once, for good
  });
}

TEST(AsyncEvent, WaitForGivesUpAtTheInjectedLimit) {
  run_async([]() -> Awaitable<void> {
    test::RecordingSleep recording;
    Event event;
    const bool before_set = co_await event.wait_for(30, recording.sleep());
    EXPECT_FALSE(before_set);
    EXPECT_EQ(recording.requested(), std::vector<double>{30});

    const bool at_zero = co_await event.wait_for(0, recording.sleep());
    EXPECT_FALSE(at_zero);
    event.set();
    const bool after_set = co_await event.wait_for(0, recording.sleep());
    EXPECT_TRUE(after_set);
    EXPECT_EQ(recording.requested(), std::vector<double>{30});
  });
}

TEST(AsyncMutex, HandsTheLockOverInArrivalOrder) {
  run_async([]() -> Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    AsyncMutex mutex;
    std::vector<int> order;
    auto held = co_await mutex.lock();
    std::vector<Task> tasks;
    for (int i = 0; i < 4; ++i) {
      tasks.push_back(Task::spawn(executor, "locker", [&, i]() -> Awaitable<void> {
        auto guard = co_await mutex.lock();
        order.push_back(i);
        co_await sleep(0);
        // A holder that fails still gives the lock back.
        if (i == 1) throw ValueError("failed while holding");
      }));
    }
    co_await settle_down();
    EXPECT_TRUE(mutex.locked());
    EXPECT_FALSE(mutex.try_lock());
    held.release();
    EXPECT_FALSE(mutex.try_lock());  // already handed to the first waiter, not free for a newcomer
    for (auto& task : tasks) co_await task.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_FALSE(mutex.locked());
    EXPECT_TRUE(mutex.try_lock());
  });
}

TEST(AsyncMutex, WaitersThatLeaveByTimeOrCancellationKeepTheQueueInOrder) {
  run_async([]() -> Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    test::RecordingSleep recording;
    FairTimedMutex mutex(recording.sleep());
    std::vector<std::string> order;
    bool timed_out = false;
    auto held = co_await mutex.lock();

    auto locker = [&](std::string name) {
      return Task::spawn(executor, name, [&, name]() -> Awaitable<void> {
        auto guard = co_await mutex.lock();
        order.push_back(name);
        co_await sleep(0);
      });
    };
    Task first = locker("first");
    // The injected sleep ends at once, so this waiter's 60 s limit passes while the lock is held.
    Task impatient = Task::spawn(executor, "impatient", [&]() -> Awaitable<void> {
      auto guard = co_await mutex.lock_for(60);
      timed_out = !guard;
      if (guard) order.push_back("impatient");
    });
    Task cancelled = locker("cancelled");
    Task last = locker("last");
    co_await settle_down();
    cancelled.cancel();
    co_await settle_down();
    EXPECT_TRUE(timed_out);
    EXPECT_TRUE(impatient.done());
    EXPECT_TRUE(cancelled.done());

    held.release();
    for (auto* task : {&first, &impatient, &cancelled, &last}) co_await task->join();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "last"}));
    EXPECT_EQ(recording.requested(), std::vector<double>{60});

    // With the lock free a timed wait takes it at once.
    auto guard = co_await mutex.lock_for(60);
    EXPECT_TRUE(guard && guard->owns());
  });
}

TEST(AsyncSemaphore, PlacesGoInArrivalOrderAndNeverToANewcomerWhileOthersWait) {
  run_async([]() -> Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    FifoSemaphore gate(2);
    Event go_on;
    std::vector<int> entered;
    std::vector<Task> tasks;
    for (int i = 0; i < 4; ++i) {
      tasks.push_back(Task::spawn(executor, "sweep", [&, i]() -> Awaitable<void> {
        auto place = co_await gate.acquire();
        entered.push_back(i);
        co_await go_on.wait();
      }));
    }
    co_await settle_down();
    EXPECT_EQ(entered, (std::vector<int>{0, 1}));
    EXPECT_EQ(gate.available(), 0u);
    EXPECT_FALSE(gate.try_acquire());

    go_on.set();
    for (auto& task : tasks) co_await task.join();
    EXPECT_EQ(entered, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(gate.available(), 2u);
  });
}

// Objects that live longer than the loop (members declared before it, say) must survive the loop being
// destroyed while tasks still wait on them; ASan watches the destructors at the end of this test.
TEST(AsyncEvent, ObjectsWaitedOnMayOutliveALoopDestroyedWithWaitsPending) {
  Event event;
  AsyncMutex mutex;
  FairTimedMutex timed_mutex;
  FifoSemaphore gate(0);
  Task forever;
  run_async([&]() -> Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto held = co_await mutex.lock();
    auto timed_held = co_await timed_mutex.lock();
    forever = Task::spawn(executor, "forever", [] { return sleep(1e6); });
    Task::spawn(executor, "event", [&]() -> Awaitable<void> { co_await event.wait(); });
    Task::spawn(executor, "event for", [&]() -> Awaitable<void> { co_await event.wait_for(1e6); });
    Task::spawn(executor, "mutex", [&]() -> Awaitable<void> { co_await mutex.lock(); });
    Task::spawn(executor, "timed", [&]() -> Awaitable<void> { co_await timed_mutex.lock_for(1e6); });
    Task::spawn(executor, "gate", [&]() -> Awaitable<void> { co_await gate.acquire(); });
    Task::spawn(executor, "joiner", [&]() -> Awaitable<void> { co_await forever.join(); });
    co_await settle_down();
  });
  EXPECT_FALSE(forever.done());
}

// An event set from another thread as one of its waiters' loops ends. The setter settles that loop's wait first, and
// tells the loop to resume it only once it has settled the many waits of another loop, by which time the first loop
// has gone, its coroutine with it. The sanitizers watch what the setter touches.
TEST(AsyncEvent, ASetFromAnotherThreadAsTheLoopEndsTouchesNothingOfTheLoops) {
  constexpr int ROUNDS = 10;
  constexpr int OTHERS = 1000;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    auto event = std::make_shared<Event>();
    auto wait = [event]() -> Awaitable<void> { co_await event->wait(); };
    auto ending = std::make_unique<Loop>();
    Task::spawn(ending->get_executor(), "first", wait);
    ending->poll();  // the task waits
    Loop staying;
    std::vector<Task> others;
    for (int i = 0; i < OTHERS; ++i) others.push_back(Task::spawn(staying.get_executor(), "other", wait));
    staying.poll();
    std::thread setter([event] { event->set(); });
    while (!event->is_set()) std::this_thread::yield();
    ending.reset();
    setter.join();
    staying.run();
    EXPECT_TRUE(std::ranges::all_of(others, [](const Task& task) { return task.done(); }));
  }
}

}  // namespace
}  // namespace halvane::async
