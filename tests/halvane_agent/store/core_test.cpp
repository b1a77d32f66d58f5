// The store's core: the strict readers of a row's values (a whole number is a stored integer or the text of one,
// and nothing else), and the statement lock's order: while a due moment's way to its play is open a background taker
// waits for it, even with the lock free, and the moment's own takers go before it; for no longer than the way's
// bound. Takers are lined up by waiting until the lock has told of their waits.
#include "halvane_agent/store/core.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "halvane/error_types.h"
#include "support/shared_processor.h"

namespace halvane_agent::store {
namespace {

// The takers in the order they took the lock.
class Order {
 public:
  void took(const std::string& who) {
    std::lock_guard guard(mutex_);
    order_.push_back(who);
  }
  std::vector<std::string> order() const {
    std::lock_guard guard(mutex_);
    return order_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> order_;
};

// A thread that takes `lock` at `weight`, notes it, and lets it go.
std::thread taker(StatementLock& lock, Weight weight, Order& order, std::string who) {
  return std::thread([&lock, weight, &order, who = std::move(who)] {
    const Taken held(lock, weight);
    order.took(who);
  });
}

// A statement lock that counts the waits its takers begin, of each weight.
struct WatchedLock {
  std::atomic<std::size_t> waits = 0;  // of the background's takers
  std::atomic<std::size_t> own_waits = 0;
  StatementLock lock{[this](Weight weight) { ++(weight == Weight::own ? own_waits : waits); }};
};

using Clock = StatementLock::Clock;

// Whether `done` holds within `seconds`: a test's wait that a fault cuts short rather than hangs.
template <class Done>
bool within(double seconds, Done done) {
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A background statement that comes while a moment is on its way waits for it, whether the lock is free or a
// plan's statement holds it, and the moment's statements that come after it go first; once the way is let go it
// goes.
TEST(StatementLock, WhileAMomentIsOnItsWayTheBackgroundWaitsForIt) {
  for (const bool plan_statement_under_way : {false, true}) {
    SCOPED_TRACE(plan_statement_under_way ? "a plan's statement under way" : "the lock free");
    WatchedLock watched;
    StatementLock& lock = watched.lock;
    Order order;
    if (plan_statement_under_way) lock.take(Weight::background);
    const Clock::time_point way = Clock::now();
    lock.open_way(way);
    std::atomic<bool> let_go = false;
    std::atomic<bool> went_after = false;  // the background taker found the way let go
    std::thread background([&] {
      const Taken held(lock, Weight::background);
      went_after = let_go.load();
      order.took("background");
    });
    EXPECT_TRUE(within(5, [&] { return watched.waits > 0 || !order.order().empty(); }));
    std::thread moment = taker(lock, Weight::own, order, "moment");
    if (plan_statement_under_way) lock.give_back();
    moment.join();
    let_go = true;
    lock.close_way(way);
    background.join();
    EXPECT_EQ(order.order(), (std::vector<std::string>{"moment", "background"}));
    EXPECT_TRUE(went_after);
  }
}

// A way holds the background back only from its instant of force until it is let go: a background statement
// before then, or once every way is let go, waits for nothing.
TEST(StatementLock, AWayHoldsTheBackgroundBackOnlyWhileInForce) {
  struct Case {
    const char* name;
    std::chrono::seconds in_force_in;  // from now
    int opened;
    int let_go;  // of them, before the background statement
    bool waits;
  };
  const Case cases[] = {
      {"in force", std::chrono::seconds(0), 1, 0, true},
      {"let go", std::chrono::seconds(0), 1, 1, false},
      {"in force later", std::chrono::seconds(60), 1, 0, false},
      {"two, one let go", std::chrono::seconds(0), 2, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedLock watched;
    const Clock::time_point from = Clock::now() + c.in_force_in;
    for (int n = 0; n < c.opened; ++n) watched.lock.open_way(from);
    for (int n = 0; n < c.let_go; ++n) watched.lock.close_way(from);
    Order order;
    std::thread background = taker(watched.lock, Weight::background, order, "background");
    if (c.waits) {
      EXPECT_TRUE(within(5, [&] { return watched.waits > 0; }));
      EXPECT_TRUE(order.order().empty());
      for (int n = c.let_go; n < c.opened; ++n) watched.lock.close_way(from);
    }
    background.join();
    EXPECT_EQ(watched.waits, c.waits ? 1u : 0u);
    EXPECT_EQ(order.order(), std::vector<std::string>{"background"});
  }
}

// A way never let go (a fault elsewhere) delays the background's statements and stops none.
TEST(StatementLock, AWayNeverLetGoStopsNoStatement) {
  StatementLock lock;
  Order order;
  lock.open_way(Clock::now());
  std::thread background = taker(lock, Weight::background, order, "background");
  background.join();
  EXPECT_EQ(order.order(), std::vector<std::string>{"background"});
}

// A moment's statement goes before every background statement that waits when it comes or comes after it, whichever
// the system runs first: lined up behind a statement under way, the background's takers never take the lock first,
// nor does one that comes, on the thread that has just let go, while the moment's taker waits. The order is forced:
// on one processor, the moment's taker runs only while no other thread can, so that any background taker the lock
// lets go ahead of it does go ahead.
TEST(StatementLock, AMomentsStatementGoesBeforeEveryBackgroundWaiter) {
  constexpr std::size_t BACKGROUND = 2;
  const halvane::test::OnOneProcessor one;  // for the threads started from here on too
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    WatchedLock watched;
    Order order;
    watched.lock.take(Weight::background);  // a plan's statement under way
    std::vector<std::thread> background;
    for (std::size_t n = 0; n < BACKGROUND; ++n) {
      background.push_back(taker(watched.lock, Weight::background, order, "background"));
    }
    EXPECT_TRUE(within(5, [&] { return watched.waits == BACKGROUND; }));
    std::thread moment([&] {
      const sched_param none{};
      ::sched_setscheduler(0, SCHED_IDLE, &none);  // runs when nothing else can
      const Taken held(watched.lock, Weight::own);
      order.took("moment");
    });
    EXPECT_TRUE(within(5, [&] { return watched.own_waits == 1; }));
    watched.lock.give_back();
    {
      const Taken held(watched.lock, Weight::background);
      order.took("background");
    }
    moment.join();
    for (std::thread& each : background) each.join();
    const std::vector<std::string> took = order.order();
    EXPECT_EQ(took.empty() ? "" : took.front(), "moment");
  }
}

// The bound of a background statement's wait for ways runs from when it first finds the lock free: waiting behind
// a statement under way longer than WAY_HELD_S, it still waits for the way once that statement ends.
TEST(StatementLock, TheTimeBehindAStatementUnderWayIsNoWaitForAWay) {
  WatchedLock watched;
  StatementLock& lock = watched.lock;
  Order order;
  lock.take(Weight::background);  // a plan's statement under way as the way opens
  const Clock::time_point way = Clock::now();
  lock.open_way(way);
  std::atomic<bool> closed = false;
  std::atomic<bool> went_after = false;  // the background taker found the way let go
  std::thread background([&] {
    const Taken held(lock, Weight::background);
    went_after = closed.load();
    order.took("background");
  });
  EXPECT_TRUE(within(5, [&] { return watched.waits == 1; }));
  std::this_thread::sleep_for(std::chrono::duration<double>(WAY_HELD_S + 0.2));
  lock.give_back();
  EXPECT_TRUE(within(5, [&] { return watched.waits == 2; })) << "no wait for the way";
  closed = true;
  lock.close_way(way);
  background.join();
  EXPECT_TRUE(went_after);
}

// A way holds back a background statement that would still be under way at its moment's second (WAY_AHEAD_S after
// the way's force), come before the way's force or after it, and a read come after its force (the store cannot tell
// how long it lasts), until the way is let go or WAY_HELD_S past that second; one that ends before then goes at once,
// and so does a write come after the way's force that the store expects to end by then: with a moment a second on a
// slow card the background has no other time.
TEST(StatementLock, AStatementBesideAMomentsSecondWaitsForTheMoment) {
  using std::chrono::milliseconds;
  const auto ahead = std::chrono::duration_cast<milliseconds>(std::chrono::duration<double>(WAY_AHEAD_S));
  struct Case {
    const char* name;
    milliseconds lasts;
    bool waits;
    milliseconds comes{0};  // from now
  };
  // The way comes into force 300 ms from now: its moment's second is WAY_AHEAD_S later.
  const Case cases[] = {
      {"ends before the moment's second", ahead + milliseconds(300) - milliseconds(200), false},
      {"still under way at the moment's second", ahead + milliseconds(300) + milliseconds(500), true},
      {"the same, come once the way is in force", ahead + milliseconds(300) + milliseconds(500), true,
       milliseconds(350)},
      {"a short write come once the way is in force", milliseconds(100), false, milliseconds(350)},
      {"a write come once the way is in force that would end just past the second", milliseconds(400), true,
       milliseconds(650)},
      {"a read come once the way is in force", milliseconds(0), true, milliseconds(350)},
      {"a read", milliseconds(0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedLock watched;
    Order order;
    const Clock::time_point from = Clock::now() + milliseconds(300);
    watched.lock.open_way(from);
    std::atomic<bool> closed = false;
    std::atomic<bool> went_after = false;
    std::atomic<bool> went_before_force = false;
    std::atomic<bool> went_before_second = false;  // of the way's moment
    const Clock::time_point comes = Clock::now() + c.comes;
    std::thread background([&] {
      std::this_thread::sleep_until(comes);
      const Taken held(watched.lock, Weight::background, c.lasts);
      went_after = closed.load();
      went_before_force = Clock::now() < from;
      went_before_second = Clock::now() < from + ahead;
      order.took("background");
    });
    if (c.waits) {
      EXPECT_TRUE(within(5, [&] { return watched.waits >= 1; }));
      // Past its force, and WAY_HELD_S past that, it waits for the way still: its bound runs from the moment's
      // second.
      std::this_thread::sleep_until(from + std::chrono::duration_cast<milliseconds>(
                                               std::chrono::duration<double>(WAY_HELD_S)) + milliseconds(100));
      EXPECT_TRUE(order.order().empty());
    } else {
      EXPECT_TRUE(within(5, [&] { return !order.order().empty(); }));
    }
    closed = true;
    watched.lock.close_way(from);
    background.join();
    EXPECT_EQ(went_after, c.waits);
    EXPECT_EQ(went_before_force, !c.waits && c.comes < milliseconds(300));
    EXPECT_EQ(went_before_second, !c.waits);
  }
}

TEST(StoreRowReaders, AWholeNumberIsAnIntegerOrASignAndAsciiDigitsWithin63Bits) {
  const std::pair<Value, std::optional<std::int64_t>> cases[] = {
      {std::int64_t{-4}, -4},
      {std::string("42"), 42},
      {std::string("+42"), 42},
      {std::string("-42"), -42},
      {std::string("0042"), 42},
      {std::string("9223372036854775807"), 9'223'372'036'854'775'807},
      {std::string("-9223372036854775807"), -9'223'372'036'854'775'807},
      {std::string("9223372036854775808"), std::nullopt},
      {std::string("-9223372036854775808"), std::nullopt},  // the magnitude is held to the positive range
      {std::string(""), std::nullopt},
      {std::string("-"), std::nullopt},
      {std::string("+-4"), std::nullopt},
      {std::string(" 4"), std::nullopt},
      {std::string("4.0"), std::nullopt},
      {4.0, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& [value, number] : cases) {
    const std::string shown = std::holds_alternative<std::string>(value) ? std::get<std::string>(value) : "(no text)";
    if (number) {
      EXPECT_EQ(whole_number(value, "n"), *number) << shown;
    } else {
      EXPECT_THROW(whole_number(value, "n"), halvane::ValueError) << shown;
    }
  }
}

}  // namespace
}  // namespace halvane_agent::store
