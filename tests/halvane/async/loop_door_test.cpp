#include <atomic>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "halvane/async/async.h"
#include "support/async_test.h"

namespace halvane::async {
namespace {

using test::run_async;

TEST(AsyncLoopDoor, FunctionsHandedOverByManyThreadsAtOnceEachRunOnceOnTheLoopInTheOrderTheirThreadGaveThem) {
  constexpr std::size_t THREADS = 4;
  constexpr std::size_t EACH = 20'000;
  run_async([&]() -> Awaitable<void> {
    const Executor loop = co_await boost::asio::this_coro::executor;
    LoopDoor& door = LoopDoor::of(loop);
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
          door.post([&, t, i] {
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
  auto io = std::make_unique<Loop>();
  // A loop just made, its door open, has no work: it runs out at once.
  EXPECT_EQ(io->run(), 0U);

  // Handed over while the loop is not running: run() waits for it (it counts as work), runs it, and returns once
  // it has run, since the door's own wait is no work.
  bool ran = false;
  std::thread([&] { io->door().post([&] { ran = true; }); }).join();
  io->restart();
  io->run();
  EXPECT_TRUE(ran);

  // A loop destroyed with a function still waiting lets go of it unrun.
  auto held = std::make_shared<int>(0);
  std::thread([&] { io->door().post([held] { ++*held; }); }).join();
  io.reset();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(*held, 0);
}

// A function that throws leaves the loop's run with its failure, as a posted handler's does, but only once the
// functions handed over with it have run; the door stays open for the next ones.
TEST(AsyncLoopDoor, AFunctionThatThrowsLeavesTheRunAfterTheOthersHandedOverWithIt) {
  Loop io;
  std::vector<int> ran;
  std::thread([&] {
    io.door().post([&] { ran.push_back(1); });
    io.door().post([] { throw std::runtime_error("the first failure"); });
    io.door().post([&] { ran.push_back(3); });
    io.door().post([] { throw std::runtime_error("a second failure"); });
  }).join();
  try {
    io.run();
    ADD_FAILURE() << "the failure did not leave the run";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "the first failure");
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));

  std::thread([&] { io.door().post([&] { ran.push_back(5); }); }).join();
  io.restart();
  io.run();
  EXPECT_EQ(ran, (std::vector<int>{1, 3, 5}));
}

// Threads keep handing functions to loops that end under them, and go on after the end, holding the door: each
// function either runs on its loop or is let go of unrun (with the loop, or by its poster once the loop has begun to
// end), none is run twice or kept, and no poster touches a loop that is going or has gone (the sanitizers watch).
TEST(AsyncLoopDoor, PostersRacingTheLoopsEndEitherReachItOrAreDroppedWithIt) {
  constexpr int LOOPS = 200;
  constexpr int POSTERS = 3;
  constexpr int AFTER_THE_END = 20;  // posts each poster makes once the loop has gone
  for (int round = 0; round < LOOPS; ++round) {
    SCOPED_TRACE(round);
    auto io = std::make_unique<Loop>();
    const std::shared_ptr<LoopDoor> door = io->door().shared_from_this();
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto alive = std::make_shared<int>(0);  // held by every function not yet let go of
    std::atomic<bool> ended = false;
    std::atomic<int> posted = 0;
    std::vector<std::thread> posters;
    for (int p = 0; p < POSTERS; ++p) {
      posters.emplace_back([&, ran, alive] {
        for (int after = 0; after < AFTER_THE_END;) {
          const bool was_ended = ended.load();
          door->post([ran, alive] { ++*ran; });
          ++posted;
          if (was_ended) ++after;
        }
      });
    }
    while (posted.load() < 50) std::this_thread::yield();
    io->run_for(std::chrono::microseconds(200));
    io.reset();  // while the posters post
    ended = true;
    for (auto& poster : posters) poster.join();
    EXPECT_EQ(alive.use_count(), 1) << "a function handed over was kept after its loop ended";
    EXPECT_LE(ran->load(), posted.load());
  }
}

}  // namespace
}  // namespace halvane::async
