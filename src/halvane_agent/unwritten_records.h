// What a full disk makes wait: the records of the acknowledgements the store could not write yet, held in memory
// until it takes them. `UnwrittenRecords` (the supervisor's) owns them: their order, the one lock their writers
// share, writing or keeping each, and telling the readers of the plans when they change. The readers (the firer,
// the bridge) are handed them as an `AcknowledgedInMemory` and lay it over what the store holds by its one rule.
// Everything here runs on the agent's loop; a store that fails is met, never passed on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvane/async/async.h"
#include "halvane/json/json.h"
#include "halvane/time/instant.h"
#include "halvane_agent/store.h"

namespace halvane_agent {

// What waits in memory of the acknowledgements, as the readers of the acknowledged plans count it over what the
// store holds: the withdrawals first, then the acknowledgements, the order in which they are written once the
// store takes them.
struct AcknowledgedInMemory {
  // Acknowledgements the store lacks: their plans as heads (revision, digest, hand-over, confirmation), in the
  // order of acknowledgement, each to govern after every plan the store holds acknowledged.
  std::vector<store::HeldPlan> plans;
  // Revisions whose unconfirmed acknowledgement the server refused: the store may still hold them acknowledged,
  // but they govern no more. A confirmed acknowledgement is not withdrawn, as the store would not withdraw it.
  std::vector<std::int64_t> withdrawn;
  friend bool operator==(const AcknowledgedInMemory&, const AcknowledgedInMemory&) = default;

  // The plan a reader lays for an acknowledgement the store does not hold acknowledged (given its head); none
  // leaves it out.
  using PlanOf = std::function<halvane::async::Awaitable<std::optional<store::HeldPlan>>(const store::HeldPlan&)>;
  // Lays these over the plans the store holds acknowledged, in the store's order, as the store will hold them once
  // it writes them: each withdrawn revision held unconfirmed leaves, so that the plan acknowledged before governs
  // again; each acknowledgement comes after every stored one, with its own hand-over and confirmation, unless the
  // store holds it as far already (its record landed meanwhile). A stored plan moves to the end; one not stored is
  // laid from `plan_of`. Both readers lay them by this rule, so that they never disagree on which plan governs.
  halvane::async::Awaitable<void> lay_over(std::vector<store::HeldPlan>& acknowledged, const PlanOf& plan_of) const;
  bool empty() const { return plans.empty() && withdrawn.empty(); }
};

// The records the supervisor holds because the store could not write them (a full disk): acknowledgements (their
// plans' heads in the state they were acknowledged in, and the facts a confirmed one's answer writes with it), the
// clearing of the note an acknowledgement leaves before it is sent (the revision it names), and the withdrawals of
// unconfirmed acknowledgements the server refused. They are written in one order, whoever writes: the refusals'
// first (they name acknowledgements made before), then the acknowledgements in the order they were made, and a new
// acknowledgement only once none waits before it. Their writers, and the writer of the note, take one lock.
class UnwrittenRecords {
 public:
  // Whom a change is told to (synchronous, must not block; either may be empty): the readers of what waits in
  // memory, and the readers of the acknowledged plans, told when the store's acknowledged plans change too.
  struct Readers {
    std::function<void(AcknowledgedInMemory)> in_memory;
    std::function<void()> acknowledged;
  };
  // An acknowledgement's record: its plan's head as acknowledged, and the facts an answer writes with it.
  struct Acknowledgement {
    store::HeldPlan plan;
    std::vector<std::pair<std::string, halvane::json::Json>> facts;
  };

  // Keeps its arguments (which must outlive it); `note` names the fact that holds the note.
  UnwrittenRecords(store::Store& store, std::string note, Readers readers,
                   std::function<halvane::time::Instant()> clock);

  // Whether nothing waits.
  bool all_written() const { return acknowledgements_.empty() && !uncleared_note_ && unwithdrawn_.empty(); }
  // The acknowledgement of this revision waiting, if one does.
  const Acknowledgement* of(std::int64_t revision) const;
  // The revision of the last acknowledgement waiting, if one does: it came after every one the store holds.
  std::optional<std::int64_t> newest() const;
  // Whether the note naming this revision was refused, its clearing waiting: it counts as cleared.
  bool clearing_waits(std::int64_t revision) const { return uncleared_note_ == revision; }

  // Writes the note of an acknowledgement about to leave: the note is that acknowledgement's from then on, and
  // nothing waiting from before may clear it.
  halvane::async::Awaitable<void> write_note(halvane::json::Json note);
  // Writes an acknowledgement's record after what waits before it, and answers whether it landed; one the store
  // cannot take yet is kept, said the first time for its revision (in place of one of the same revision waiting).
  // A landed one is told, once the plans a confirmed one outlasts are pruned. KeyError: the store does not hold
  // its plan (nothing is kept).
  halvane::async::Awaitable<bool> write(Acknowledgement record);
  // A refused acknowledgement of this revision: its note is cleared and, when `withdraw`, its unconfirmed
  // acknowledgement taken back, whatever the store does: what it cannot write waits here, and the readers leave
  // the revision out meanwhile.
  halvane::async::Awaitable<void> refused(std::int64_t revision, bool withdraw);
  // The revision is held unconfirmed again: a withdrawal of it still waiting would take that away, so it goes.
  halvane::async::Awaitable<void> held_again(std::int64_t revision);
  // Writes what waits, in order, as far as the store takes it; true when no acknowledgement waits.
  halvane::async::Awaitable<bool> write_waiting();
  // While anything waits, writes it again every `every_s`; runs until cancelled.
  halvane::async::Awaitable<void> keep_writing(halvane::async::Sleep& sleep, double every_s);
  // Tells the readers of the acknowledged plans that they changed.
  void tell_acknowledged() const;

 private:
  halvane::async::Awaitable<bool> write_refusals();
  halvane::async::Awaitable<void> write_one(const Acknowledgement& record);
  void keep(Acknowledgement record, std::string error);
  void tell_in_memory() const;

  store::Store& store_;
  std::string note_;
  Readers readers_;
  std::function<halvane::time::Instant()> clock_;
  std::vector<Acknowledgement> acknowledgements_;
  std::optional<std::int64_t> uncleared_note_;
  std::vector<std::int64_t> unwithdrawn_;
  halvane::async::AsyncMutex writing_;
  // Set when something is kept, for keep_writing.
  std::shared_ptr<halvane::async::Event> kept_ = std::make_shared<halvane::async::Event>();
};

}  // namespace halvane_agent
