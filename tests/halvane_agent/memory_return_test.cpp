#include "halvane_agent/memory_return.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>

#include <boost/asio/this_coro.hpp>

#include "support/async_test.h"
#include "support/fake_clock.h"
#include "support/virtual_time.h"

namespace {

namespace async = halvane::async;
using halvane::test::FakeClock;
using halvane::test::run_async;
using halvane::test::VirtualTime;
using halvane_agent::MemoryReturn;

// A hand-back that counts its runs on the worker; with `hold`, the first run waits until it is let go.
struct Returning {
  FakeClock clock;
  VirtualTime time{clock};
  std::atomic<int> trims{0};
  std::atomic<bool> trimming{false};
  std::latch let_go{1};
  bool hold = false;

  MemoryReturn::Options options() {
    MemoryReturn::Options options;
    options.clock = &clock;
    options.sleep = time.sleep();
    options.trim = [this] {
      trimming = true;
      if (++trims == 1 && hold) let_go.wait();
      trimming = false;
      return true;
    };
    return options;
  }
};

// Lets the loop run, in real time, until `done` holds or two seconds have passed; whether it holds.
async::Awaitable<bool> returned_soon(const std::function<bool()>& done) {
  for (int turn = 0; turn < 2000 && !done(); ++turn) co_await async::sleep(0.001);
  co_return done();
}

// Long enough, in real time, for a hand-back that was wrongly started to have run.
async::Awaitable<void> linger() { co_await async::sleep(0.05); }

TEST(MemoryReturn, ABurstOfAsksHandsBackOnceAQuietSecondAfterTheLast) {
  run_async([]() -> async::Awaitable<void> {
    Returning r;
    MemoryReturn memory(co_await boost::asio::this_coro::executor, r.options());
    // Quarter seconds add up exactly on the fake clock.
    memory.ask();
    co_await r.time.advance(0.75);
    memory.ask();
    co_await r.time.advance(0.75);
    memory.ask();
    co_await r.time.advance(0.75);
    co_await linger();
    EXPECT_EQ(r.trims, 0) << "handed back before a whole quiet second had passed";
    co_await r.time.advance(0.25);
    EXPECT_TRUE(co_await returned_soon([&] { return r.trims == 1; }));
    co_await r.time.advance(10);
    co_await linger();
    EXPECT_EQ(r.trims, 1);
    EXPECT_EQ(r.time.sleeping(), 0u);
    co_await memory.close();
  });
}

TEST(MemoryReturn, AsksWhileAHandBackRunsLeaveExactlyOneMore) {
  run_async([]() -> async::Awaitable<void> {
    Returning r;
    r.hold = true;
    MemoryReturn memory(co_await boost::asio::this_coro::executor, r.options());
    memory.ask();
    co_await r.time.advance(1);
    const bool began = co_await returned_soon([&] { return r.trimming.load(); });
    EXPECT_TRUE(began);
    for (int ask = 0; ask < 3; ++ask) {
      memory.ask();
      co_await r.time.advance(0.25);
    }
    r.let_go.count_down();
    // The follow-up waits a quiet second from the last ask, then runs once.
    EXPECT_TRUE(co_await returned_soon([&] { return r.time.sleeping() == 1; }));
    EXPECT_EQ(r.trims, 1);
    co_await r.time.advance(1);
    EXPECT_TRUE(co_await returned_soon([&] { return r.trims == 2; }));
    co_await r.time.advance(10);
    co_await linger();
    EXPECT_EQ(r.trims, 2);
    // Once all is quiet, a new ask starts over.
    memory.ask();
    co_await r.time.advance(1);
    EXPECT_TRUE(co_await returned_soon([&] { return r.trims == 3; }));
    co_await memory.close();
  });
}

TEST(MemoryReturn, AHandBackAskedForNowRunsAtOnceUnlessClosed) {
  run_async([]() -> async::Awaitable<void> {
    Returning r;
    MemoryReturn memory(co_await boost::asio::this_coro::executor, r.options());
    co_await memory.now();
    EXPECT_EQ(r.trims, 1);
    EXPECT_EQ(r.time.sleeping(), 0u);
    co_await memory.close();
    co_await memory.now();
    EXPECT_EQ(r.trims, 1);
  });
}

TEST(MemoryReturn, ClosingDropsAWaitingHandBackAndWaitsForARunningOne) {
  run_async([]() -> async::Awaitable<void> {
    const auto loop = co_await boost::asio::this_coro::executor;
    {
      Returning r;
      MemoryReturn memory(loop, r.options());
      memory.ask();
      co_await r.time.advance(0.5);
      co_await memory.close();
      EXPECT_EQ(r.time.sleeping(), 0u);
      memory.ask();
      co_await r.time.advance(10);
      co_await linger();
      EXPECT_EQ(r.trims, 0);
    }
    // A hand-back under way when the hub stops ends before close() does: nothing is left on the workers.
    Returning r;
    r.hold = true;
    MemoryReturn memory(loop, r.options());
    memory.ask();
    co_await r.time.advance(1);
    EXPECT_TRUE(co_await returned_soon([&] { return r.trimming.load(); }));
    bool closed = false;
    async::Task closing = async::Task::spawn(loop, "close", [&]() -> async::Awaitable<void> {
      co_await memory.close();
      closed = true;
    });
    co_await linger();
    EXPECT_FALSE(closed);
    r.let_go.count_down();
    co_await closing.join();
    EXPECT_TRUE(closed);
    EXPECT_FALSE(r.trimming);
    EXPECT_EQ(r.trims, 1);
  });
}

}  // namespace
