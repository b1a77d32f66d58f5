#include "halvane_agent/store/core.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include <sqlite3.h>

#include "halvane/error_types.h"
#include "halvane/text/number.h"
#include "halvane/time/span.h"

namespace halvane_agent::store {

// ---- Encoding ------------------------------------------------------------------------------------------

void require_finite(const Json& value) {
  if (value.is_number_float()) {
    if (!std::isfinite(value.get<double>()))
      throw halvane::ValueError("Out of range float values are not JSON compliant");
  } else if (value.is_structured()) {
    for (const auto& item : value) require_finite(item);
  }
}

std::string encode(const Json& value) {
  require_finite(value);
  return halvane::json::dumps(value);
}

Json decode(std::string_view text) { return halvane::json::parse(text, STORED_JSON_LIMIT); }

std::string instant_text(Instant moment) { return halvane::time::utc_text(moment); }

Param optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

// ---- Row readers ---------------------------------------------------------------------------------------

void expect_columns(const Row& row, std::size_t count) {
  if (row.size() != count)
    throw halvane::ValueError("a row of " + std::to_string(row.size()) + " values where " + std::to_string(count) +
                              " were expected");
}

const std::string* text_of(const Value& value) { return std::get_if<std::string>(&value); }

std::int64_t whole_number(const Value& value, std::string_view column) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) return *number;
  if (const auto* text = text_of(value)) {
    std::string_view digits = *text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    const auto magnitude = halvane::text::decimal_u64(digits);
    if (magnitude && *magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      const auto result = static_cast<std::int64_t>(*magnitude);
      return negative ? -result : result;
    }
  }
  throw halvane::ValueError(std::string(column) + " is not a whole number");
}

Instant instant(const Value& value) {
  const auto* text = text_of(value);
  if (text == nullptr) throw halvane::ValueError("not an instant");
  return halvane::time::parse_instant(std::string_view(*text));
}

std::optional<Instant> maybe_instant(const Value& value) {
  if (std::holds_alternative<std::nullptr_t>(value)) return std::nullopt;
  return instant(value);
}

std::string text(const Value& value, std::string_view column) {
  if (const auto* stored = text_of(value)) return *stored;
  throw halvane::TypeError(std::string(column) + " is not a text");
}

std::string take_text(Value& value, std::string_view column) {
  if (auto* stored = std::get_if<std::string>(&value)) return std::move(*stored);
  return text(value, column);
}

std::optional<std::string> maybe_text(const Value& value, std::string_view column) {
  if (std::holds_alternative<std::nullptr_t>(value)) return std::nullopt;
  return text(value, column);
}

Json json_column(const Value& value, std::string_view column) { return decode(text(value, column)); }

std::optional<std::int64_t> single_number(const std::vector<Row>& rows) {
  if (rows.empty() || rows.front().empty() || std::holds_alternative<std::nullptr_t>(rows.front().front())) {
    return std::nullopt;
  }
  return whole_number(rows.front().front(), "value");
}

// ---- On the worker -------------------------------------------------------------------------------------

void StatementLock::take_own(std::unique_lock<std::mutex>& guard) {
  if (held_) {
    ++own_waiting_;
    told(Weight::own);
    turn_.wait(guard, [this] { return !held_; });
    --own_waiting_;
  }
  held_ = true;
}

void StatementLock::take(Weight weight, Clock::duration lasts) {
  std::unique_lock guard(mutex_);
  if (weight == Weight::own) return take_own(guard);
  // The end of its wait for ways, from when it first finds the lock free and a way in force, or one whose moment it
  // would outlast: the time it waits behind a statement under way is no wait for a way.
  std::optional<Clock::time_point> until;
  bool behind = false;  // waiting behind a statement under way, or a moment's statement waiting for it
  for (;;) {
    if (held_ || own_waiting_ > 0) {
      if (!std::exchange(behind, true)) told(Weight::background);
      turn_.wait(guard);
      continue;
    }
    behind = false;
    const Clock::time_point now = Clock::now();
    if (ways_.empty() || fits_before_the_moments(now, lasts)) break;
    if (!until) {
      // Its bound runs from the moment's second, however long before it the way held it back: run out at the moment's
      // own slow sync, it would let it in between the moment's statements.
      until = std::max(now, ways_.begin()->second) + halvane::time::seconds_span(WAY_HELD_S);
      told(Weight::background);
    }
    if (now >= *until) break;
    turn_.wait_until(guard, *until);
  }
  held_ = true;
}

bool StatementLock::fits_before_the_moments(Clock::time_point now, Clock::duration lasts) const {
  const auto overrun = std::chrono::duration_cast<Clock::duration>(halvane::time::seconds_span(WAY_OVERRUN_S));
  for (const auto& [force, second] : ways_) {
    // Before its force a way holds back only what would outlast its moment's second; once in force, also what the
    // store cannot tell the length of (a read, a write before any was measured).
    if (now >= second || now + lasts > second + overrun) return false;
    if (force <= now && lasts == Clock::duration::zero()) return false;
  }
  return true;
}

void StatementLock::give_back() {
  {
    std::lock_guard guard(mutex_);
    held_ = false;
  }
  turn_.notify_all();
}

void StatementLock::open_way(Clock::time_point from) {
  {
    std::lock_guard guard(mutex_);
    // A way opened ahead of its moment comes into force WAY_AHEAD_S before the moment's second; one in force at
    // once is opened at its moment's second.
    const auto ahead = std::chrono::duration_cast<Clock::duration>(halvane::time::seconds_span(WAY_AHEAD_S));
    ways_.emplace(from, from > Clock::now() ? from + ahead : from);
  }
  turn_.notify_all();  // a taker waiting for a later way's force looks again
}

void StatementLock::close_way(Clock::time_point from) {
  {
    std::lock_guard guard(mutex_);
    const auto way = ways_.find(from);
    if (way != ways_.end()) ways_.erase(way);
  }
  turn_.notify_all();
}

std::shared_ptr<Store::Core> require(const std::shared_ptr<Store::Core>& core) {
  if (!core) throw DatabaseError("Cannot operate on a closed database.", SQLITE_MISUSE);
  return core;
}

Awaitable<std::int64_t> execute(std::shared_ptr<Store::Core> core, std::string_view statement, Params parameters,
                                Weight weight) {
  auto work = [statement, parameters = std::move(parameters)](Connection& connection) {
    return connection.execute(statement, parameters);
  };
  auto changed = [](std::int64_t rows) { return rows; };
  return run(std::move(core), std::move(work), std::move(changed), weight);
}

Awaitable<void> execute_each(std::shared_ptr<Store::Core> core, std::string_view statement, std::vector<Params> each) {
  auto work = [statement, each = std::move(each)](Connection& connection) {
    Transaction transaction(connection);
    for (const Params& parameters : each) connection.execute(statement, parameters);
    transaction.commit();
    return 0;
  };
  co_await run(std::move(core), std::move(work));
}

}  // namespace halvane_agent::store
