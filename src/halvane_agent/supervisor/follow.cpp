// The task "follow": the long-poll that keeps the hub in step with the server. After each answered wait it
// resumes serving if paused, compares clocks, takes a plan revision it does not know and hands waiting
// orders on; it meets the client's three failures of every call it makes, and pauses serving while the
// server has hubs switched off.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "halvane/error_types.h"
#include "halvane/json/json.h"
#include "halvane/json/member.h"
#include "halvane_agent/supervisor/supervisor_impl.h"

namespace halvane_agent::supervisor {

namespace async = halvane::async;
using async::Cancelled;

namespace {

struct PendingAck {
  std::int64_t revision = 0;
  Instant sent_at;
};

// The pending acknowledgement as this hub writes it; ValueError for anything else.
PendingAck read_pending(const Json& pending) {
  if (!pending.is_object()) throw halvane::ValueError("the pending acknowledgement is not an object");
  const auto revision = halvane::json::integer_member(pending, "revision");
  if (!revision) throw halvane::ValueError("the pending acknowledgement's revision is not an integer");
  const Json* sent_at = halvane::json::find_member(pending, "sent_at");
  if (sent_at == nullptr) throw halvane::ValueError("the pending acknowledgement has no sent_at");
  return PendingAck{*revision, halvane::time::parse_instant(*sent_at)};
}

// Runs a step of the rotation that writes the credential's file, and answers its failure to write, if it failed.
Awaitable<std::exception_ptr> file_failure(const std::function<Awaitable<void>()>& step) {
  std::exception_ptr failure;
  try {
    co_await step();
  } catch (const halvane::OSError&) {
    failure = std::current_exception();
  } catch (const std::system_error&) {
    failure = std::current_exception();
  }
  co_return failure;
}

bool held_confirmed(const std::vector<store::HeldPlan>& acknowledged, std::int64_t revision) {
  return std::ranges::any_of(
      acknowledged, [revision](const store::HeldPlan& plan) { return plan.revision == revision && plan.confirmed; });
}

Backoff::Options switched_off_pacing() {
  Backoff::Options pacing;
  pacing.first_s = AGENTS_OFF_FIRST_S;
  pacing.longest_s = AGENTS_OFF_LONGEST_S;
  return pacing;
}

}  // namespace

FollowBackoffs::FollowBackoffs() : switched_off(switched_off_pacing()) {}

Awaitable<void> Supervisor::Impl::follow() {
  FollowBackoffs backoffs;
  std::int64_t known = co_await starting_revision();
  for (;;) {
    co_await records.write_waiting();
    if (refetch_plan) {
      refetch_plan = false;
      known = 0;
    }
    std::exception_ptr failure;
    bool answered = false;
    try {
      const client::WaitAnswer answer = co_await client.wait(known);
      answered = true;
      backoffs.wait.reset();
      backoffs.switched_off.reset();
      co_await follow_answer(answer, known);
      backoffs.after_answer.reset();
      continue;
    } catch (const Cancelled&) {
      throw;
    } catch (const client::AgentClientError&) {
      failure = std::current_exception();
    }
    const bool goes_on = co_await meet_follow_failure(failure, answered, backoffs);
    if (!goes_on) co_return;
  }
}

Awaitable<std::int64_t> Supervisor::Impl::starting_revision() {
  std::int64_t known = 0;
  co_await records.write_waiting();
  const std::vector<store::HeldPlan> acknowledged = co_await store.acknowledged_heads();
  if (!acknowledged.empty()) known = acknowledged.back().revision;
  // Acknowledgements the store has not taken yet came after every one it holds.
  if (const std::optional<std::int64_t> newest = records.newest()) known = *newest;
  const bool held_unconfirmed = co_await settle_pending_ack(acknowledged);
  if (held_unconfirmed) known = 0;
  co_return known;
}

Awaitable<bool> Supervisor::Impl::settle_pending_ack(const std::vector<store::HeldPlan>& acknowledged) {
  // An acknowledgement sent without its answer recorded: the server may count the plan's moments as this
  // hub's already, so the plan is held as acknowledged until the acknowledgement is sent again. A note
  // whose plan is held confirmed was answered, only its clearing was lost: sending it again would
  // acknowledge that revision twice. A note the server refused is cleared, even while its clearing waits in
  // memory for the store: while this process lives, a refused plan is not held again.
  const Json pending = co_await store.get(std::string(ACK_PENDING));
  if (pending.is_null()) co_return false;
  bool held_unconfirmed = false;
  std::exception_ptr unusable;
  try {
    const PendingAck note = read_pending(pending);
    const UnwrittenRecords::Acknowledgement* in_memory = records.of(note.revision);
    if (records.clearing_waits(note.revision)) {
      // Refused: cleared once the store takes it.
    } else if (held_confirmed(acknowledged, note.revision)) {
      co_await store.set(std::string(ACK_PENDING), Json(nullptr));
    } else if (in_memory != nullptr && in_memory->plan.confirmed) {
      // Answered, and held in memory until the store takes its record, which clears the note.
    } else {
      co_await hold_unconfirmed(note.revision, note.sent_at);
      held_unconfirmed = true;
    }
  } catch (const halvane::ValueError&) {
    unusable = std::current_exception();
  } catch (const halvane::KeyError&) {  // names a plan this enrolment does not hold
    unusable = std::current_exception();
  }
  if (unusable) {
    log().warning(
        "agent.ack_pending_unreadable",
        {{"error", failure_message(unusable)}, {"next", "ignored; the plan is acknowledged when it is next taken"}});
  }
  co_return held_unconfirmed;
}

Awaitable<void> Supervisor::Impl::follow_answer(const client::WaitAnswer& answer, std::int64_t& known) {
  co_await resume_serving();
  co_await rotate_if_due();
  co_await compare_clocks(answer.server_time);
  if (answer.plan_revision != known) {
    const std::int64_t taken = co_await take_plan(known);
    known = taken;
    // Taking a plan read, checked and wrote megabytes that are freed by now: their pages go back.
    if (memory_return != nullptr) memory_return->ask();
  }
  if (answer.orders) co_await take_orders();
}

Awaitable<bool> Supervisor::Impl::meet_follow_failure(const std::exception_ptr& failure, bool answered,
                                                      FollowBackoffs& backoffs) {
  const auto* refused = failure_as<client::RefusedError>(failure);
  if (refused != nullptr && !answered && agents_switched_off(*refused)) {
    co_await pause_serving(failure_message(failure));
    co_await sleep(backoffs.switched_off.next_delay());
    co_return true;
  }
  if (const auto* unreachable = failure_as<client::UnreachableError>(failure)) {
    // Drawn and counted even when Retry-After is longer.
    const client::UnreachableWait wait = client::unreachable_wait(
        answered ? backoffs.after_answer.next_delay() : backoffs.wait.next_delay(), *unreachable);
    log().info("agent.server_unreachable", wait.fields);
    co_await sleep(wait.delay_s);
    co_return true;
  }
  if (refused != nullptr) {
    log().warning("agent.refused", {{"error", failure_message(failure)}, {"retry_in_s", REFUSED_PAUSE_S}});
    co_await sleep(REFUSED_PAUSE_S);
    co_return true;
  }
  if (failure_as<client::RevokedError>(failure) != nullptr) co_return co_await adopt_or_end(failure);
  std::rethrow_exception(failure);
}

Awaitable<void> Supervisor::Impl::take_orders() {
  if (!slots.run_orders) {
    log().info("agent.orders_waiting", {{"next", "this hub does not take orders yet"}});
    co_await sleep(ORDERS_IDLE_S);
    co_return;
  }
  co_await slots.run_orders();
}

Awaitable<void> Supervisor::Impl::rotate_if_due() {
  const auto in_use = credential();
  // Due from 30 days after its issue on; one issued ahead of this clock is not due.
  if (clock() - in_use->issued_at() < ROTATE_EVERY) co_return;
  // The room for the new file is taken before the server is asked, so that the server never gives up a token the
  // file still holds for one that could not be written.
  credential::Reservation room;
  const std::exception_ptr no_room = co_await file_failure([&]() -> Awaitable<void> {
    auto take_room = [this, in_use] { return credential::reserve(config.state_dir, in_use.get()); };
    room = co_await async::offload(std::move(take_room));
  });
  if (no_room) {
    log().error("agent.rotate_postponed",
                {{"error", failure_message(no_room)},
                 {"next",
                  "the token in the file stays in use; free the state directory: rotation is tried again "
                  "after the next answer"}});
    co_return;
  }
  client::Persist persist = [this, &room](client::CredentialPtr rotated) -> Awaitable<void> {
    auto write = [this, &room, rotated] { room.commit(*rotated, platform); };
    co_await async::offload(std::move(write));
  };
  async::Cleanup give_back = [&room] { return async::offload([&room] { room.release(); }); };
  client::CredentialPtr rotated;
  const std::exception_ptr unsaved = co_await file_failure([&]() -> Awaitable<void> {
    rotated = co_await async::co_finally(client.rotate(std::move(persist)), std::move(give_back));
  });
  if (unsaved) {
    // The new token is in use and the server no longer takes the old one, which the file still holds.
    log().error("agent.rotate_unsaved",
                {{"error", failure_message(unsaved)},
                 {"next",
                  "the new token is in memory only; free the state directory and run `halvane-hub rotate` before "
                  "the next restart"}});
    co_return;
  }
  log().info("agent.rotated", {{"prefix", rotated->prefix()}});
}

// ---- Clock comparison -----------------------------------------------------------------------------------------

Awaitable<void> Supervisor::Impl::compare_clocks(Instant server_time) {
  // Both clocks are read together: the same-boot rule takes any gap between them for a step of the wall clock.
  const Instant at = clock();
  const double monotonic_s = platform.monotonic_s();
  const double skew = static_cast<double>((at - server_time).count()) / 1e6;
  skew_s = skew;
  // The contact and the comparison land in one write; only the first comparison, which may find the boot id
  // unreadable, keeps the contact before it asks.
  std::vector<std::pair<std::string, Json>> facts{{std::string(LAST_CONTACT), Json(halvane::time::utc_text(at))}};
  if (!boot_id) {
    co_await store.set_facts(std::exchange(facts, {}));
    platform::Platform& system = platform;
    boot_id = co_await async::offload([&system] { return system.boot_id(); });
  }

  const platform::LastSync comparison{.wall = at, .boot_id = *boot_id, .skew_s = skew, .monotonic_s = monotonic_s};
  const bool agreed = comparison.agreed();
  if (!agreed) {
    log().warning("agent.clock_skew",
                  {{"skew_s", halvane::json::round_half_even(skew, 1)},
                   {"next", "check this machine's time source (NTP); the server is told in the beat"}});
  }
  // A disagreement clears the kept one: the clock is off now, whatever an earlier agreement said, and nothing is
  // fired by it until one agrees again.
  facts.emplace_back(std::string(halvane_agent::store::LAST_SYNC_KEY),
                     agreed ? halvane_agent::store::last_sync_fact(comparison) : Json(nullptr));
  co_await store.set_facts(std::move(facts));
  if (slots.last_sync_kept) slots.last_sync_kept(agreed ? std::optional(comparison) : std::nullopt);
}

// ---- Pausing while hubs are switched off ------------------------------------------------------------------

Awaitable<void> Supervisor::Impl::pause_serving(std::string error) {
  if (paused) co_return;
  paused = true;
  // Stored before the duties stop, so a hub stopped in between still starts paused.
  co_await store.set(std::string(AGENTS_OFF), Json(true));
  co_await stop_duties();
  log().warning("agent.agents_off",
                {{"error", error},
                 {"next",
                  "the server fires every moment while its HALVANE_AGENTS is off; this hub plays nothing and asks "
                  "again, and serves once it is back on"}});
}

Awaitable<void> Supervisor::Impl::resume_serving() {
  if (!paused) co_return;
  paused = false;
  co_await store.set(std::string(AGENTS_OFF), Json(nullptr));
  start_duties();
  log().info("agent.agents_on", {{"next", "serving again from the plans it holds"}});
}

}  // namespace halvane_agent::supervisor
