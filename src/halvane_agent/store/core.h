// What the store's files share: the open store's state (Store::Core), the way a statement reaches the worker
// thread under the statement lock, how values are written into the file, and the strict readers of a row's
// values. The store is made of these files, one concern each:
//   store.cpp       the store's life (made, moved, closed) and `governing`, which reads no row
//   opening.cpp     the file: its schema and migrations, opening it with its checks, removing an unused one
//   facts.cpp       the facts (kv), the clock comparison and the enrolment
//   plan_rows.cpp   the plans held (plan), the latest plan's head kept between readings
//   journal.cpp     the journal of moments (journal) and the marks of their reports
//   audio_files.cpp the records of cached sounds (audio)
//   sqlite.cpp      the thin owner of the connection
// Each file keeps its statements as named constants beside the row reader that reads their answers; the
// statements that read one row shape share that shape's one query text (rows_where).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "halvane/async/async.h"
#include "halvane/logging.h"
#include "halvane_agent/store.h"
#include "halvane_agent/store/sqlite.h"

namespace halvane_agent::store {

using sqlite::Connection;
using sqlite::Transaction;

using log = halvane::logging::ModuleLogger<"halvane_agent.store">;

// Stored JSON is our own writing; the bound only keeps a damaged file from exhausting memory.
inline constexpr std::size_t STORED_JSON_LIMIT = std::size_t{1} << 30;

// The statement lock, which one worker thread holds for one statement or transaction on the connection, taken at
// a weight (no std::lock_guard takes it: a taker says its weight). While a due moment's way is in force (Store::Way)
// a background taker that finds the lock free waits for it as well, for at most WAY_HELD_S from then, and a taker
// of the process's own weight (the moment's way to its play) does not: a plan's long statements beside a moment wait
// their turn rather than come between the moment's own. A taker of the process's own weight goes before every
// background taker waiting at the time, whichever the lock wakes first. A way opened ahead of its moment comes into
// force at its instant: a background statement that begins before then goes, unless the store expects it to last
// past the moment's second (its instant of force and WAY_AHEAD_S). Once the way is in force only a write the store
// expects to end by that second goes (a moment a second on a slow card leaves the background no other time); a read,
// whose length the store cannot tell, waits. What waits, waits for the way for at most WAY_HELD_S from the moment's
// second: on a slow card the moment's own synced row outlasts a bound run from the way's force.
class StatementLock {
 public:
  using Clock = std::chrono::steady_clock;
  // Called, with the lock's own mutex held, each time a taker begins a wait: a background one behind a statement
  // under way, for ways or for a moment's statement, one of the process's own weight behind a statement under way
  // (tests line takers up by it).
  using Waiting = std::function<void(Weight)>;
  explicit StatementLock(Waiting waiting = {}) : waiting_(std::move(waiting)) {}
  // `lasts`: how long the taker expects to hold the lock.
  void take(Weight weight, Clock::duration lasts = {});
  void give_back();
  // A way in force from `from` on, until closed with the same instant.
  void open_way(Clock::time_point from);
  void close_way(Clock::time_point from);

 private:
  void take_own(std::unique_lock<std::mutex>& guard);
  // Whether a background unit begun now, expected to last `lasts`, ends before the second of every open way's moment
  // (or WAY_OVERRUN_S past it): one the store can tell the length of, or one begun before the ways' force.
  bool fits_before_the_moments(Clock::time_point now, Clock::duration lasts) const;
  void told(Weight weight) const {
    if (waiting_) waiting_(weight);
  }

  mutable std::mutex mutex_;
  std::condition_variable turn_;
  bool held_ = false;
  std::size_t own_waiting_ = 0;  // takers of the process's own weight waiting for the lock
  std::multimap<Clock::time_point, Clock::time_point> ways_;  // each open way's instant of force, and its moment's second
  Waiting waiting_;
};

struct Store::Core {
  std::filesystem::path path;  // the file, as opened (named in what the store logs)
  // Whether its statements run on the at-hand pool, for a person waiting at a prompt, rather than on the shared
  // workers, where the running hub keeps its records.
  bool at_hand = false;
  // The statement lock: held by the worker thread that uses the connection, for one statement or transaction.
  StatementLock lock;
  Connection connection;
  // The enrolment is written under the statement lock (right after the commit that changed it) and read on
  // the event loop, so it has a small lock of its own that a long statement never holds.
  mutable std::mutex enrolment_lock;
  std::string enrolment;

  std::string current_enrolment() const {
    std::lock_guard guard(enrolment_lock);
    return enrolment;
  }
  void hold_enrolment(std::string value) {
    std::lock_guard guard(enrolment_lock);
    enrolment = std::move(value);
  }

  // The heads of the plans saved or read last (each its document without the lists of items), with what names
  // each one's row, so that a plan held is neither read nor parsed again just to read a few of its members while
  // it stays as stored: a plan is large and its reading long, and a reading of the held plans just after a new one
  // is taken would otherwise read the plans it replaces whole, with the statement lock held. Guarded by its own
  // lock, so parsing and writing happen outside the statement lock.
  struct Kept {
    std::string enrolment;
    std::int64_t revision = 0;
    std::string fetched_at;
    std::optional<std::string> digest;
    std::optional<std::string> signature;
    std::shared_ptr<const Json> head;
  };
  // The heads of every plan held: the one in force, the ones it replaces for their last two minutes (as many as the
  // server sent in them) and those fetched since, at most KEPT_HEADS (a plan every half second for two minutes): a
  // reading just after a plan is taken would otherwise read whole, under the statement lock, each held plan whose
  // head was let go. A reading of the held plans forgets the heads of those no longer held. The one kept last is at
  // the back.
  static constexpr std::size_t KEPT_HEADS = 256;
  std::mutex kept_lock;
  std::vector<Kept> kept;
  // The stored form's size last written: the first guess at the next one's.
  std::size_t document_bytes = 0;
  // Moments written finished through this store so far (Store::moments_finished).
  std::atomic<std::uint64_t> finished_writes{0};

  std::shared_ptr<const Json> kept_head(const Kept& row) {
    std::lock_guard guard(kept_lock);
    for (const Kept& one : kept) {
      if (one.enrolment == row.enrolment && one.revision == row.revision && one.fetched_at == row.fetched_at &&
          one.digest == row.digest && one.signature == row.signature) {
        return one.head;
      }
    }
    return nullptr;
  }
  void keep(Kept row) {
    std::lock_guard guard(kept_lock);
    std::erase_if(kept, [&row](const Kept& one) { return one.enrolment == row.enrolment && one.revision == row.revision; });
    if (kept.size() >= KEPT_HEADS) kept.erase(kept.begin());
    kept.push_back(std::move(row));
  }
  // Forgets the heads of plans no longer held: another enrolment's, and those below `lowest`, the lowest revision
  // of `enrolment` still held (the store lets the older ones go first).
  void keep_held(const std::string& enrolment, std::int64_t lowest) {
    std::lock_guard guard(kept_lock);
    std::erase_if(kept, [&](const Kept& one) { return one.enrolment != enrolment || one.revision < lowest; });
  }
  void forget_kept() {
    std::lock_guard guard(kept_lock);
    kept.clear();
  }
};

// ---- Statements ----------------------------------------------------------------------------------------

// A statement's text of two parts joined when the program is built: a row shape's query ("SELECT <its
// columns> FROM <its table> "), shared by every statement that reads that shape, and the rest of one statement.
//   constexpr std::string_view AUDIO_ROW = "SELECT sha256, path, bytes, last_used FROM audio ";
//   constexpr std::string_view GET_AUDIO = rows_where<AUDIO_ROW, "WHERE sha256 = ?">;
template <std::size_t N>
struct StatementRest {
  consteval StatementRest(const char (&rest)[N]) {  // NOLINT: implicit on purpose
    for (std::size_t i = 0; i < N; ++i) text[i] = rest[i];
  }
  char text[N];
};

template <const std::string_view& Rows, StatementRest Rest>
inline constexpr auto joined_statement = [] {
  std::array<char, Rows.size() + sizeof(Rest.text) - 1> text{};
  std::size_t at = 0;
  for (char c : Rows) text[at++] = c;
  for (std::size_t i = 0; i + 1 < sizeof(Rest.text); ++i) text[at++] = Rest.text[i];
  return text;
}();

template <const std::string_view& Rows, StatementRest Rest>
inline constexpr std::string_view rows_where{joined_statement<Rows, Rest>.data(), joined_statement<Rows, Rest>.size()};

// ---- Encoding ------------------------------------------------------------------------------------------

// JSON that reads back as it was written: a non-finite number would be written as NaN or Infinity, which no
// JSON reader takes back, so it is refused before anything is stored.
void require_finite(const Json& value);
std::string encode(const Json& value);
Json decode(std::string_view text);

std::string instant_text(Instant moment);

// Builds a parameter list outside any braced list (which some compilers mishandle inside co_await).
template <class... Values>
Params params(Values&&... values) {
  Params out;
  out.reserve(sizeof...(values));
  (out.emplace_back(std::forward<Values>(values)), ...);
  return out;
}

Param optional_text(const std::optional<std::string>& text);

// ---- Row readers: strict, neither skipping nor repairing a value ----------------------------------------

void expect_columns(const Row& row, std::size_t count);
const std::string* text_of(const Value& value);
// A stored integer, or a text of a sign and ASCII digits within 63 bits; ValueError for anything else. Not
// json::whole_number, which sorts a JSON value into kinds for its reader to judge: a column is right or broken.
std::int64_t whole_number(const Value& value, std::string_view column);
Instant instant(const Value& value);
std::optional<Instant> maybe_instant(const Value& value);
std::string text(const Value& value, std::string_view column);
// The same, moved out of a row that is read no more: a stored plan is megabytes.
std::string take_text(Value& value, std::string_view column);
std::optional<std::string> maybe_text(const Value& value, std::string_view column);
Json json_column(const Value& value, std::string_view column);

template <class Record>
std::vector<Record> records(const std::vector<Row>& rows, Record (*reader)(const Row&)) {
  std::vector<Record> out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.push_back(reader(row));
  return out;
}

// The one value of an aggregate query's one row; none for NULL.
std::optional<std::int64_t> single_number(const std::vector<Row>& rows);

// ---- On the worker -------------------------------------------------------------------------------------

// The open store's state; a store that is not open fails as a closed connection does.
std::shared_ptr<Store::Core> require(const std::shared_ptr<Store::Core>& core);

// The statement lock, taken at `weight` for the scope.
class Taken {
 public:
  Taken(StatementLock& lock, Weight weight, StatementLock::Clock::duration lasts = {}) : lock_(lock) {
    lock_.take(weight, lasts);
  }
  Taken(const Taken&) = delete;
  Taken& operator=(const Taken&) = delete;
  ~Taken() { lock_.give_back(); }

 private:
  StatementLock& lock_;
};

// What a unit of work run under the statement lock does to the file: a unit that writes syncs it, and one of the
// background's weight may copy a long log first (Connection::expected_write).
enum class Work { reads, writes };

// `core`'s statement lock taken at `weight` for the scope, for its connection. Only the background's writes copy a
// long log into the file, and the log is never left copied whole at the end (Connection::checkpoint_when_allowed):
// a due moment's write then adds to the log, with its one sync, rather than start it again with two. A unit that
// writes tells the lock how long the store expects it to last.
class Held {
 public:
  Held(Store::Core& core, Weight weight, Work work = Work::writes)
      : core_(core), taken_(core.lock, weight, lasts(core, weight, work)) {
    core_.connection.allow_checkpoints(weight == Weight::background);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    core_.connection.start_copied_log();
    core_.connection.allow_checkpoints(false);
  }

 private:
  static StatementLock::Clock::duration lasts(const Store::Core& core, Weight weight, Work work) {
    if (work == Work::reads) return {};
    return core.connection.expected_write(weight == Weight::background);
  }

  Store::Core& core_;
  Taken taken_;  // let go last
};

// The workers for work of `weight` on `core`'s connection: the at-hand ones for a store opened so, or for work of the
// process's own weight.
inline halvane::async::WorkerPool pool_for(const Store::Core& core, Weight weight) {
  return core.at_hand || weight == Weight::own ? halvane::async::WorkerPool::at_hand
                                               : halvane::async::WorkerPool::shared;
}

// Runs `work` on a worker thread while the statement lock is held; then, with the lock released, `after`
// turns its raw answer into what the caller gets (rows into records), still off the event loop. The worker is
// at-hand for a store opened so, or for work of the process's own weight.
//
// Every closure handed to an awaitable here and in the store's files is a named local, never a temporary inside
// the co_await expression: g++ 12 destroys a capturing closure (or an aggregate) that is a temporary there twice.
template <class Steps, class After>
auto run(std::shared_ptr<Store::Core> core, Steps work, After after, Weight weight = Weight::background,
         Work does = Work::writes) -> Awaitable<std::invoke_result_t<After&, std::invoke_result_t<Steps&, Connection&>>> {
  const halvane::async::WorkerPool pool = pool_for(*core, weight);
  auto job = [core = std::move(core), work = std::move(work), after = std::move(after), weight, does]() mutable {
    auto raw = [&] {
      const Held guard(*core, weight, does);
      return work(core->connection);
    }();
    return after(std::move(raw));
  };
  return halvane::async::offload(std::move(job), pool);
}

template <class Steps>
auto run(std::shared_ptr<Store::Core> core, Steps work, Weight weight = Weight::background)
    -> Awaitable<std::invoke_result_t<Steps&, Connection&>> {
  const halvane::async::WorkerPool pool = pool_for(*core, weight);
  auto job = [core = std::move(core), work = std::move(work), weight]() mutable {
    const Held guard(*core, weight);
    return work(core->connection);
  };
  return halvane::async::offload(std::move(job), pool);
}

Awaitable<std::int64_t> execute(std::shared_ptr<Store::Core> core, std::string_view statement, Params parameters,
                                Weight weight = Weight::background);
// The statement once with each list of parameters, all in one transaction.
Awaitable<void> execute_each(std::shared_ptr<Store::Core> core, std::string_view statement, std::vector<Params> each);

template <class After>
auto fetch(std::shared_ptr<Store::Core> core, std::string_view statement, Params parameters, After after,
           Weight weight = Weight::background) -> Awaitable<std::invoke_result_t<After&, std::vector<Row>>> {
  auto work = [statement, parameters = std::move(parameters)](Connection& connection) {
    return connection.fetch(statement, parameters);
  };
  return run(std::move(core), std::move(work), std::move(after), weight, Work::reads);
}

}  // namespace halvane_agent::store
