// The reconciler tells the server what the hub played, skipped and missed: it posts the journal's finished rows
// that no answer has covered yet, oldest first and a call's worth at a time, each with what the moment's re-finds
// learnt, and marks a row only when the server's answer to that very call names it ("accepted", "duplicate") or
// a refusal sets it aside ("refused"). The server records each moment once, so every failure simply leaves the
// rows unmarked to be sent again; marks live in the store, so a restart sends nothing twice that was answered.
// Marks the store refuses (a full disk) are kept in memory and written before the next call: answered rows are
// not sent again meanwhile.
// Its run() is one of the supervisor's duties.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "halvane/async/async.h"
#include "halvane/json/json.h"
#include "halvane/time/instant.h"
#include "halvane/time/uuid.h"
#include "halvane_agent/backoff.h"
#include "halvane_agent/client.h"
#include "halvane_agent/store.h"

namespace halvane_agent::reconcile {

using halvane::async::Awaitable;
using halvane::json::Json;
using halvane::time::Instant;
using halvane::time::Uuid;

inline constexpr std::int64_t OUTCOMES_PER_CALL = 200;  // rows taken for one call
inline constexpr double REPORT_EVERY_S = 10.0;          // after a call that settled no row, or found none
inline constexpr double REFUSED_FIRST_S = 30.0;         // after a refusal that set no row aside, doubling ...
inline constexpr double REFUSED_LONGEST_S = 300.0;      // ... up to this

// What the reconciler needs of the keeper of a moment's re-finds: a moment's entries (a JSON array, empty when
// none are kept) and forgetting the entries of moments whose rows are marked. An empty hook stands for a keeper
// that holds nothing.
struct MomentRefinds {
  std::function<Awaitable<Json>(Uuid rule_id, Instant fire_at)> of;
  std::function<Awaitable<void>(std::vector<store::Moment> moments)> drop;
};

// The keeper `keeper` (which must outlive the reconciler) seen through MomentRefinds: anything with
// `of(rule_id, fire_at)` giving a sequence of JSON entries and `drop(moments)` taking the moments.
template <class Keeper>
MomentRefinds refinds_of(Keeper& keeper) {
  return MomentRefinds{
      [&keeper](Uuid rule_id, Instant fire_at) -> Awaitable<Json> {
        auto entries = co_await keeper.of(rule_id, fire_at);
        Json list = Json::array();
        for (auto& entry : entries) list.push_back(std::move(entry));
        co_return list;
      },
      [&keeper](std::vector<store::Moment> moments) -> Awaitable<void> { co_await keeper.drop(std::move(moments)); }};
}

// The outcome document of one finished row: rule_id, fire_at, status, results, completed_at (null when none)
// and refinds, in that order.
Json outcome(const store::JournalRow& row, Json refinds);

struct ReconcilerOptions {
  halvane::async::Sleep sleep;  // every wait of the duty; empty: the event loop's sleep
  Backoff::Uniform rng;         // the jitter of both backoffs; empty: a random source of their own
};

class Reconciler {
 public:
  // Keeps its arguments (the store and the client must outlive it); touches nothing.
  Reconciler(store::Store& store, client::Client& client, MomentRefinds refinds, ReconcilerOptions options = {});

  // The duty: reports until cancelled. Calls follow one another at once while each settles a row; otherwise
  // the next comes after REPORT_EVERY_S, after the unreachable backoff or the server's Retry-After (the longer),
  // or after the refusal backoff. Ends only with RevokedError or a failure that is no client failure (the
  // store's, the re-finds'). Each run starts with fresh backoffs.
  Awaitable<void> run();

  // One call's worth: posts up to OUTCOMES_PER_CALL unreported rows and answers how many of them it settled.
  // Raises UnreachableError, RevokedError and a RefusedError that sets no row aside, nothing marked then. The
  // marks of an earlier call that the store refused are written first; while it still refuses them, their
  // failure is raised and nothing is sent. After a look that found no row, the store is looked at again only once
  // a moment has been written finished since (store::Store::moments_finished): a hub at rest reads nothing.
  Awaitable<std::int64_t> report_once();

 private:
  Awaitable<std::int64_t> set_aside(const std::vector<store::JournalRow>& rows, const client::RefusedError& error);
  // Keeps the marks and writes every kept mark (with its moments' re-finds dropped), oldest first.
  Awaitable<void> mark(std::vector<store::Moment> moments, store::Reported how);
  Awaitable<void> write_marks();

  store::Store& store_;
  client::Client& client_;
  MomentRefinds refinds_;
  ReconcilerOptions options_;
  // Answered rows whose marks are not written yet, by mark, in the order they were answered.
  std::vector<std::pair<store::Reported, std::vector<store::Moment>>> unmarked_;
  // The store's count of finished moments when a look found no row to report, until one is found again.
  std::optional<std::uint64_t> none_when_;
};

}  // namespace halvane_agent::reconcile
