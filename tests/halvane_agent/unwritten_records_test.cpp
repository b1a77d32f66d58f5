// What a full disk makes wait: the one rule by which the readers lay what waits in memory over the stored plans,
// and the records' order and the readers told as the store refuses and takes them again (a real store, whose
// writes a trigger refuses as a full disk would).
#include "halvane_agent/unwritten_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "halvane_agent/store/sqlite.h"
#include "support/async_test.h"
#include "support/hub_process.h"

namespace halvane_agent {
namespace {

namespace async = halvane::async;
using async::Awaitable;
using halvane::json::Json;
using halvane::time::Instant;
using halvane::time::parse_instant;
using Revisions = std::vector<std::int64_t>;

const Instant FETCHED = parse_instant("2025-03-01T08:00:00Z");

Instant handover(int minute) { return FETCHED + std::chrono::minutes(minute); }

store::HeldPlan head(std::int64_t revision, bool confirmed, std::optional<Instant> at = std::nullopt) {
  store::HeldPlan plan;
  plan.revision = revision;
  plan.plan = Json{{"revision", revision}};
  plan.fetched_at = FETCHED;
  plan.handover_at = at;
  plan.confirmed = confirmed;
  return plan;
}

// ---- Laying what waits over the stored plans -------------------------------------------------------------------

// A plan as a reader ends with it: its revision, whether confirmed, and its hand-over's minute.
struct Laid {
  std::int64_t revision;
  bool confirmed;
  int minute;
  friend bool operator==(const Laid&, const Laid&) = default;
};

TEST(AcknowledgedInMemory, LaysWhatWaitsOverTheStoredPlansByOneRule) {
  struct Case {
    const char* name;
    std::vector<store::HeldPlan> stored;
    AcknowledgedInMemory waiting;
    Revisions not_laid;  // the revisions plan_of answers none for
    std::vector<Laid> laid;
    Revisions asked;  // the revisions plan_of was asked for, in order
  };
  const std::vector<Case> cases = {
      {"nothing waits",
       {head(4, true, handover(1)), head(5, false, handover(2))},
       {},
       {},
       {{4, true, 1}, {5, false, 2}},
       {}},
      {"a withdrawal takes an unconfirmed plan out and leaves a confirmed one",
       {head(3, true, handover(0)), head(4, true, handover(1)), head(5, false, handover(2))},
       {.plans = {}, .withdrawn = {4, 5}},
       {},
       {{3, true, 0}, {4, true, 1}},
       {}},
      {"an acknowledgement the store lacks comes after every stored one, in the order made",
       {head(3, true, handover(0))},
       {.plans = {head(6, false, handover(7)), head(5, true, handover(6))}, .withdrawn = {}},
       {},
       {{3, true, 0}, {6, false, 7}, {5, true, 6}},
       {6, 5}},
      {"a stored plan the store holds unconfirmed moves to the end with what memory says",
       {head(4, false, handover(1)), head(5, true, handover(2))},
       {.plans = {head(4, true, handover(9))}, .withdrawn = {}},
       {},
       {{5, true, 2}, {4, true, 9}},
       {}},
      {"a record that landed meanwhile stays where the store has it",
       {head(4, true, handover(1)), head(5, true, handover(2))},
       {.plans = {head(4, false, handover(9)), head(5, true, handover(8))}, .withdrawn = {}},
       {},
       {{4, true, 1}, {5, true, 2}},
       {}},
      {"an unconfirmed record that landed stays too",
       {head(4, false, handover(1))},
       {.plans = {head(4, false, handover(9))}, .withdrawn = {}},
       {},
       {{4, false, 1}},
       {}},
      {"a plan its reader cannot lay is left out",
       {head(3, true, handover(0))},
       {.plans = {head(6, true, handover(7)), head(7, true, handover(8))}, .withdrawn = {}},
       {6},
       {{3, true, 0}, {7, true, 8}},
       {6, 7}},
      {"withdrawn, then acknowledged again in memory",
       {head(3, true, handover(0)), head(4, false, handover(1))},
       {.plans = {head(4, false, handover(5))}, .withdrawn = {4}},
       {},
       {{3, true, 0}, {4, false, 5}},
       {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<store::HeldPlan> acknowledged = c.stored;
    Revisions asked;
    halvane::test::run_async([&]() -> Awaitable<void> {
      co_await c.waiting.lay_over(acknowledged,
                                  [&](const store::HeldPlan& held) -> Awaitable<std::optional<store::HeldPlan>> {
                                    asked.push_back(held.revision);
                                    if (std::ranges::find(c.not_laid, held.revision) != c.not_laid.end())
                                      co_return std::nullopt;
                                    // What the reader lays has its own hand-over and confirmation: the rule puts
                                    // memory's over them.
                                    co_return head(held.revision, !held.confirmed, std::nullopt);
                                  });
    });
    std::vector<Laid> laid;
    for (const store::HeldPlan& plan : acknowledged) {
      const int minute =
          plan.handover_at
              ? static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(*plan.handover_at - FETCHED).count())
              : -1;
      laid.push_back({plan.revision, plan.confirmed, minute});
    }
    EXPECT_EQ(laid, c.laid);
    EXPECT_EQ(asked, c.asked);
  }
}

// ---- The records, against a store that refuses and takes writes again --------------------------------------

struct Records {
  halvane::test::TempDir dir;
  store::Store store;
  std::optional<UnwrittenRecords> records;
  std::vector<AcknowledgedInMemory> told;  // each change the readers of what waits were told, in order
  std::optional<store::sqlite::Connection> refusing;

  Awaitable<void> open(std::vector<std::int64_t> held) {
    store = co_await store::Store::open(dir.path() / store::STORE_FILE);
    for (const std::int64_t revision : held) {
      Json plan = Json::object();  // made outside the co_await: g++ 12 mishandles a braced list inside one
      plan["revision"] = revision;
      plan["home"] = Json::object();
      co_await store.save_plan(revision, std::move(plan), FETCHED);
    }
    make_records();
  }
  void make_records() {
    UnwrittenRecords::Readers readers;
    readers.in_memory = [this](AcknowledgedInMemory held) { told.push_back(std::move(held)); };
    records.emplace(store, "ack_pending", std::move(readers), [] { return FETCHED; });
  }
  // The store refuses what gives a plan its place in the order of acknowledgement, or takes it away, as a full
  // disk refuses it.
  void refuse() {
    refusing.emplace(store::sqlite::Connection::open((dir.path() / store::STORE_FILE).string()));
    refusing->exec(
        "CREATE TRIGGER full_disk BEFORE UPDATE OF ack_order ON plan "
        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  }
  void take_writes() {
    refusing->exec("DROP TRIGGER full_disk");
    refusing.reset();
  }
  Awaitable<Revisions> stored() {
    Revisions revisions;
    for (const store::HeldPlan& plan : co_await store.acknowledged_plans()) revisions.push_back(plan.revision);
    co_return revisions;
  }
  static UnwrittenRecords::Acknowledgement unconfirmed(std::int64_t revision) {
    return {head(revision, false, handover(static_cast<int>(revision))), {}};
  }
};

Revisions waiting_plans(const AcknowledgedInMemory& held) {
  Revisions revisions;
  for (const store::HeldPlan& plan : held.plans) revisions.push_back(plan.revision);
  return revisions;
}

TEST(UnwrittenRecords, AcknowledgementsLandInTheOrderMadeWhicheverWriteFindsTheStoreWilling) {
  // "at the next one": the store takes writes again just before the later acknowledgement is written, which then
  // writes what waits first; "at the retry": both wait, and the pass that writes what waits lands them.
  for (const bool at_the_next_one : {true, false}) {
    SCOPED_TRACE(at_the_next_one ? "at the next one" : "at the retry");
    Records r;
    halvane::test::run_async([&]() -> Awaitable<void> {
      const Revisions held{4, 5};
      co_await r.open(held);
      r.refuse();
      EXPECT_FALSE(co_await r.records->write(Records::unconfirmed(4)));
      if (at_the_next_one) r.take_writes();
      const bool landed = co_await r.records->write(Records::unconfirmed(5));
      EXPECT_EQ(landed, at_the_next_one);
      if (!at_the_next_one) {
        EXPECT_EQ(r.told.empty() ? Revisions{} : waiting_plans(r.told.back()), (Revisions{4, 5}));
        r.take_writes();
        EXPECT_TRUE(co_await r.records->write_waiting());
      }
      const Revisions stored = co_await r.stored();
      EXPECT_EQ(stored, (Revisions{4, 5}));
      EXPECT_TRUE(r.records->all_written());
      EXPECT_TRUE(!r.told.empty() && r.told.back() == AcknowledgedInMemory{});
    });
  }
}

TEST(UnwrittenRecords, AWithdrawalThatWaitsIsDroppedAndToldWhenItsRevisionIsHeldAgain) {
  Records r;
  halvane::test::run_async([&]() -> Awaitable<void> {
    const Revisions held{4};
    co_await r.open(held);
    co_await r.store.acknowledge(4, handover(4), false);
    r.refuse();
    co_await r.records->refused(4, true);
    // The readers leave 4 out while the store lists it.
    EXPECT_EQ(r.told.empty() ? Revisions{} : r.told.back().withdrawn, (Revisions{4}));
    const std::size_t before = r.told.size();
    co_await r.records->held_again(4);
    // Told at once, not at the next write.
    EXPECT_GT(r.told.size(), before);
    EXPECT_TRUE(!r.told.empty() && r.told.back() == AcknowledgedInMemory{});
    // Nor is the dropped withdrawal written over the new hold once the store takes writes.
    r.take_writes();
    EXPECT_TRUE(co_await r.records->write_waiting());
    const Revisions stored = co_await r.stored();
    EXPECT_EQ(stored, (Revisions{4}));
  });
}

}  // namespace
}  // namespace halvane_agent
