// The store's core: the strict readers of a row's values (a whole number is a stored integer or the text of one,
// and nothing else), and the statement lock's order: while a due moment's way to its play is open a background taker
// waits for it, even with the lock free, and the moment's own takers go before it; for no longer than the way's
// bound. Takers are lined up by waiting until the lock has told of their waits.
#include "halvane_agent/store/core.h"

#include <gtest/gtest.h>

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

// A statement lock that counts the waits its background takers begin.
struct WatchedLock {
  std::atomic<std::size_t> waits = 0;
  StatementLock lock{[this] { ++waits; }};
};

using Clock = StatementLock::Clock;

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
    while (watched.waits == 0 && order.order().empty()) std::this_thread::yield();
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
      while (watched.waits == 0) std::this_thread::yield();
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
