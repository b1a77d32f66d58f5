// The records a full disk makes wait, and the one rule by which the readers lay them over the stored plans.
#include "halvane_agent/unwritten_records.h"

#include <algorithm>
#include <exception>

#include "halvane/error_types.h"
#include "halvane/logging.h"
#include "halvane/redact.h"

#include "halvane/async/coroutine_warning.h"

namespace halvane_agent {

namespace async = halvane::async;
using halvane::json::Json;

namespace {

// The supervisor's module: these records are its own, and their lines are said under its name.
using log = halvane::logging::ModuleLogger<"halvane_agent.service">;

}  // namespace

// ---- Laying what waits over the stored plans -------------------------------------------------------------------

async::Awaitable<void> AcknowledgedInMemory::lay_over(std::vector<store::HeldPlan>& acknowledged,
                                                      const PlanOf& plan_of) const {
  std::erase_if(acknowledged, [this](const store::HeldPlan& stored) {
    return !stored.confirmed && std::ranges::find(withdrawn, stored.revision) != withdrawn.end();
  });
  for (const store::HeldPlan& held : plans) {
    const auto stored = std::ranges::find_if(
        acknowledged, [&held](const store::HeldPlan& plan) { return plan.revision == held.revision; });
    // The store has it as far as memory does: its record landed meanwhile.
    if (stored != acknowledged.end() && (stored->confirmed || !held.confirmed)) continue;
    std::optional<store::HeldPlan> plan;
    if (stored != acknowledged.end()) {
      plan = std::move(*stored);
      acknowledged.erase(stored);
    } else {
      plan = co_await plan_of(held);
      if (!plan) continue;
    }
    plan->handover_at = held.handover_at;
    plan->confirmed = held.confirmed;
    acknowledged.push_back(std::move(*plan));
  }
}

// ---- The records ---------------------------------------------------------------------------------------------

UnwrittenRecords::UnwrittenRecords(store::Store& store, std::string note, Readers readers,
                                   std::function<halvane::time::Instant()> clock)
    : store_(store), note_(std::move(note)), readers_(std::move(readers)), clock_(std::move(clock)) {}

const UnwrittenRecords::Acknowledgement* UnwrittenRecords::of(std::int64_t revision) const {
  const auto found = std::ranges::find_if(
      acknowledgements_, [revision](const Acknowledgement& held) { return held.plan.revision == revision; });
  return found == acknowledgements_.end() ? nullptr : &*found;
}

std::optional<std::int64_t> UnwrittenRecords::newest() const {
  if (acknowledgements_.empty()) return std::nullopt;
  return acknowledgements_.back().plan.revision;
}

async::Awaitable<void> UnwrittenRecords::write_note(Json note) {
  // Not while what waits is being written: a clearing written after the note would clear it.
  auto guard = co_await writing_.lock();
  co_await store_.set(note_, std::move(note));
  uncleared_note_.reset();
  for (Acknowledgement& held : acknowledgements_) {
    std::erase_if(held.facts, [this](const auto& fact) { return fact.first == note_; });
  }
}

async::Awaitable<bool> UnwrittenRecords::write(Acknowledgement record) {
  std::optional<std::string> unstored;
  // What waits goes first: the store gives each acknowledgement its place in the order it is written.
  const bool first_in_line = co_await write_waiting();
  if (!first_in_line) unstored = "an acknowledgement answered before it is not recorded yet";
  try {
    if (first_in_line) co_await write_one(record);
  } catch (const store::DatabaseError&) {
    unstored = halvane::logging::failure_message(std::current_exception());
  }
  if (unstored) {
    keep(std::move(record), std::move(*unstored));
    co_return false;
  }
  if (record.plan.confirmed) co_await store_.prune_plans(clock_());
  tell_acknowledged();
  co_return true;
}

async::Awaitable<void> UnwrittenRecords::refused(std::int64_t revision, bool withdraw) {
  bool withdrawn = false;
  {
    // Not while a waiting record is being written: that one could be this very acknowledgement.
    auto guard = co_await writing_.lock();
    bool forgotten = false;
    if (withdraw) {
      forgotten = std::erase_if(acknowledgements_, [revision](const Acknowledgement& held) {
                    return held.plan.revision == revision && !held.plan.confirmed;
                  }) > 0;
    }
    uncleared_note_ = revision;
    if (withdraw) {
      unwithdrawn_.push_back(revision);
      // The readers leave the refused plan out from now on, before the store is asked to: it may never take the
      // withdrawal, and until it does it still lists the plan acknowledged.
      tell_in_memory();
    }
    withdrawn = co_await write_refusals() || forgotten;
  }
  if (withdrawn) tell_acknowledged();
}

async::Awaitable<void> UnwrittenRecords::held_again(std::int64_t revision) {
  auto guard = co_await writing_.lock();
  if (std::erase(unwithdrawn_, revision) > 0) tell_in_memory();
}

async::Awaitable<bool> UnwrittenRecords::write_refusals() {
  bool withdrawn = false;
  const std::size_t waiting = unwithdrawn_.size();
  try {
    if (uncleared_note_) {
      co_await store_.set(note_, Json(nullptr));
      uncleared_note_.reset();
    }
    while (!unwithdrawn_.empty()) {
      withdrawn = co_await store_.withdraw_acknowledgement(unwithdrawn_.front()) || withdrawn;
      unwithdrawn_.erase(unwithdrawn_.begin());
    }
  } catch (const store::DatabaseError&) {  // still refused: kept for keep_writing
    kept_->set();
  }
  // A withdrawal the store took is its own now: the readers need not leave that revision out any more (and must
  // not, once it is acknowledged again).
  if (unwithdrawn_.size() != waiting) tell_in_memory();
  co_return withdrawn;
}

async::Awaitable<void> UnwrittenRecords::write_one(const Acknowledgement& record) {
  const store::HeldPlan& plan = record.plan;
  if (plan.confirmed) {
    co_await store_.acknowledge_answered(plan.revision, plan.handover_at, record.facts);
  } else {
    co_await store_.acknowledge(plan.revision, plan.handover_at, false);
  }
}

async::Awaitable<bool> UnwrittenRecords::write_waiting() {
  if (all_written()) co_return true;
  auto guard = co_await writing_.lock();
  if (co_await write_refusals()) tell_acknowledged();
  bool landed = false;
  bool refused = false;
  while (!acknowledgements_.empty() && !refused) {
    // A copy: the list may change while it is written (an answer replacing what was held unconfirmed).
    const Acknowledgement first = acknowledgements_.front();
    const store::HeldPlan& plan = first.plan;
    bool held = true;
    try {
      co_await write_one(first);
    } catch (const store::DatabaseError&) {  // still refused: kept for the next pass
      refused = true;
    } catch (const halvane::KeyError&) {  // the plan is no longer held (another enrolment): nothing to record
      held = false;
    }
    if (refused) break;
    if (held) log().info("agent.plan_ack_recorded", {{"revision", plan.revision}, {"confirmed", plan.confirmed}});
    // Unless an answer replaced it meanwhile: that is written next.
    const bool still = !acknowledgements_.empty() && acknowledgements_.front().plan.revision == plan.revision &&
                       acknowledgements_.front().plan.confirmed == plan.confirmed;
    if (still) acknowledgements_.erase(acknowledgements_.begin());
    landed = true;
  }
  if (landed) {
    tell_in_memory();
    tell_acknowledged();
    co_await store_.prune_plans(clock_());
  }
  co_return acknowledgements_.empty();
}

async::Awaitable<void> UnwrittenRecords::keep_writing(async::Sleep& sleep, double every_s) {
  for (;;) {
    if (all_written()) {
      kept_ = std::make_shared<async::Event>();
      const auto kept = kept_;
      co_await kept->wait();
    }
    co_await sleep(every_s);
    co_await write_waiting();
  }
}

void UnwrittenRecords::keep(Acknowledgement record, std::string error) {
  const std::int64_t revision = record.plan.revision;
  const bool confirmed = record.plan.confirmed;
  const auto same = std::ranges::find_if(
      acknowledgements_, [revision](const Acknowledgement& held) { return held.plan.revision == revision; });
  const bool first = same == acknowledgements_.end();
  if (first) {
    acknowledgements_.push_back(std::move(record));
  } else {
    *same = std::move(record);
  }
  kept_->set();
  tell_in_memory();
  tell_acknowledged();
  if (!first) return;
  log().error("agent.plan_ack_unrecorded",
              {{"revision", revision},
               {"confirmed", confirmed},
               {"error", std::move(error)},
               {"next",
                "the plan governs from memory; its record is written once the store takes it (free the state "
                "directory), and a restart before then sends the acknowledgement again"}});
}

void UnwrittenRecords::tell_acknowledged() const {
  if (readers_.acknowledged) readers_.acknowledged();
}

void UnwrittenRecords::tell_in_memory() const {
  if (!readers_.in_memory) return;
  AcknowledgedInMemory held;
  held.plans.reserve(acknowledgements_.size());
  for (const Acknowledgement& kept : acknowledgements_) held.plans.push_back(kept.plan);
  held.withdrawn = unwithdrawn_;
  readers_.in_memory(std::move(held));
}

}  // namespace halvane_agent
