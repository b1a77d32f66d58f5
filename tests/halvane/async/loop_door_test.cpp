#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "halvane/async/async.h"
#include "support/async_test.h"

namespace halvane::async {
namespace {

using test::run_async;

// A wait of the loop's own, so that the loop has made its door (as every hub loop has once a task has waited).
Awaitable<void> wait_for_a_worker() {
  co_await offload([] {});
}

TEST(AsyncLoopDoor, FunctionsHandedOverByManyThreadsAtOnceEachRunOnceOnTheLoopInTheOrderTheirThreadGaveThem) {
  constexpr std::size_t THREADS = 4;
  constexpr std::size_t EACH = 20'000;
  run_async([&]() -> Awaitable<void> {
    co_await wait_for_a_worker();
    const Executor loop = co_await boost::asio::this_coro::executor;
    const auto loop_thread = std::this_thread::get_id();
    // Touched on the loop only.
    std::vector<std::size_t> next(THREADS, 0);
    std::size_t out_of_order = 0;
    std::size_t off_the_loop = 0;
    std::size_t ran = 0;
    Event all_ran;
    std::vector<std::thread> posters;
    for (std::size_t t = 0; t < THREADS; ++t) {
      posters.emplace_back([&, t] {
        for (std::size_t i = 0; i < EACH; ++i) {
          post_to_loop(loop, [&, t, i] {
            if (std::this_thread::get_id() != loop_thread) ++off_the_loop;
            if (next[t] != i) ++out_of_order;
            next[t] = i + 1;
            if (++ran == THREADS * EACH) all_ran.set();
          });
          // Now and then the loop empties the list between two posts, so that posting onto an empty list (which
          // rings) and onto a full one (which does not) both race with the loop taking it.
          if (i % 64 == 0) std::this_thread::yield();
        }
      });
    }
    const bool finished = co_await all_ran.wait_for(30);
    for (auto& poster : posters) poster.join();
    EXPECT_TRUE(finished) << ran << " of " << THREADS * EACH << " ran";
    EXPECT_EQ(ran, THREADS * EACH);
    EXPECT_EQ(out_of_order, 0U);
    EXPECT_EQ(off_the_loop, 0U);
  });
}

TEST(AsyncLoopDoor, AFunctionHandedOverIsTheLoopsWorkUntilItHasRunAndTheDoorItselfIsNone) {
  auto io = std::make_unique<boost::asio::io_context>();
  run_until_complete(*io, wait_for_a_worker());

  // Handed over while the loop is not running: run() waits for it (it counts as work), runs it, and returns once
  // it has run, since the door's own wait is no work.
  bool ran = false;
  std::thread([&] { post_to_loop(io->get_executor(), [&] { ran = true; }); }).join();
  io->restart();
  io->run();
  EXPECT_TRUE(ran);

  // A loop destroyed with a function still waiting lets go of it unrun.
  auto held = std::make_shared<int>(0);
  std::thread([&] { post_to_loop(io->get_executor(), [held] { ++*held; }); }).join();
  io.reset();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(*held, 0);
}

}  // namespace
}  // namespace halvane::async
