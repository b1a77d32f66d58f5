// Taking a plan: fetch it, refuse a format or an answer that is not to be trusted, keep it as the server sent
// it, have its near sounds fetched, note the acknowledgement in the store before sending it, and record the
// server's answer. An acknowledgement that went unanswered holds the plan as acknowledged without
// confirmation; one the server refused leaves the plan acknowledged before governing, whether or not the store
// can write that.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

#include "halvane/error_types.h"
#include "halvane/errors.h"
#include "halvane/json/document.h"
#include "halvane/json/json.h"
#include "halvane/json/member.h"
#include "halvane/redact.h"
#include "halvane_agent/supervisor/supervisor_impl.h"

#include "halvane/async/coroutine_warning.h"

namespace halvane_agent::supervisor {

namespace async = halvane::async;
using async::Cancelled;
using halvane::json::member_or_null;

namespace {

// A format this hub reads: an integer of at most PLAN_FORMAT (booleans are not integers).
bool readable_format(const Json* format) {
  if (format == nullptr) return false;
  const auto whole = halvane::json::whole_number(*format);
  using Is = halvane::json::WholeNumber::Is;
  return whole.is == Is::BELOW || (whole.is == Is::INTEGER && whole.value <= PLAN_FORMAT);
}

std::size_t entry_count(const store::HeldPlan& held) {
  if (held.document) return held.document->count("entries");
  const Json& plan = held.plan;
  const auto entries = plan.find("entries");
  if (entries == plan.end() || !entries->is_array()) return 0;
  return entries->size();
}

// The reading failures a preparation raises for a plan it cannot read.
std::optional<std::string> reading_failure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const halvane::KeyError& e) {
    return halvane::logging::failure_text(e);
  } catch (const halvane::TypeError& e) {
    return halvane::logging::failure_text(e);
  } catch (const halvane::ValueError& e) {
    return halvane::logging::failure_text(e);
  } catch (...) {  // any other failure is not about the plan's content
    return std::nullopt;
  }
}

}  // namespace

Awaitable<std::optional<std::string>> Supervisor::Impl::refusal(const client::PlanAnswer& answer) {
  const auto in_use = credential();
  // The age test reads a few members of the plan the store keeps: it is neither read nor parsed again.
  const std::shared_ptr<const Json> held = co_await store.latest_document();
  // Writing a plan's canonical text and checking its signature take milliseconds: off the loop that fires.
  auto check = [&answer, &held, home_id = in_use->home_id(), key = server_key] {
    std::optional<std::string> found = plan_refusal(answer, home_id, held.get(), key);
    // The signature check leaves OpenSSL's per-thread state (its error queue) on the worker; it is released
    // here, since the pool's threads may still be parked when the process ends.
    OPENSSL_thread_stop();
    return found;
  };
  co_return co_await async::offload(std::move(check));
}

namespace {

using Impl = Supervisor::Impl;

// ---- The stages of taking a plan, in their order ----------------------------------------------------------------

// Whether the answer's plan is in a format this hub reads; one that is not is refused, and said.
bool format_known(Impl& self, const client::PlanAnswer& answer) {
  const Json& plan = *answer.plan;
  const auto format = plan.find("format");
  if (plan.is_object() && readable_format(format == plan.end() ? nullptr : &*format)) return true;
  log().error("agent.plan_format_unknown",
              {{"revision", answer.revision},
               {"format", member_or_null(plan, "format")},
               {"next", "install a newer hub; the plan is not acknowledged, so the server fires"}});
  self.plan_refused = std::make_pair(answer.revision, std::string("format"));
  return false;
}

// Whether the answer is to be trusted; one that is not is refused, and said, and a trusted one ends the refusal
// the beat reports.
Awaitable<bool> trusted(Impl& self, const client::PlanAnswer& answer) {
  const std::optional<std::string> reason = co_await self.refusal(answer);
  if (reason) {
    log().error("hub.schedule_refused",
                {{"revision", answer.revision},
                 {"reason", *reason},
                 {"next",
                  "not kept and not acknowledged, so the server fires; the plan held before goes on governing, and "
                  "the beat reports AGENT_PLAN_REFUSED"}});
    self.plan_refused = std::make_pair(answer.revision, *reason);
    co_return false;
  }
  self.plan_refused.reset();
  co_return true;
}

// A trusted plan as the store keeps it: the record the preparation is handed, and what an acknowledgement the
// store cannot take keeps of the plan, to govern from memory: its head, without the document.
struct Kept {
  std::shared_ptr<store::HeldPlan> plan;
  store::HeldPlan head;
};

Awaitable<Kept> save(Impl& self, client::PlanAnswer answer) {
  // The plan (its document and head) moves from the answer into one record that the store writes and the audio
  // cache reads; nothing copies it. Once written, the record holds the stored text read again in place of the
  // answer's document, which the store let go before writing.
  Kept kept{std::make_shared<store::HeldPlan>(), {}};
  store::HeldPlan& plan = *kept.plan;
  plan.revision = answer.revision;
  plan.plan = std::move(*answer.plan);
  plan.document = std::move(answer.document);
  plan.fetched_at = self.clock();
  plan.handover_at = std::nullopt;
  plan.confirmed = true;
  plan.digest = std::move(answer.digest);
  plan.signature = std::move(answer.signature);
  // Between writing the plan and reading it back, what the write freed goes back: the reading takes as much again,
  // and the two would otherwise add up to the hub's highest memory taking a busy plan.
  co_await self.store.save_plan(kept.plan, [&self]() -> Awaitable<void> {
    if (self.memory_return != nullptr) co_await self.memory_return->now();
  });
  kept.head.revision = plan.revision;
  kept.head.plan = plan.plan;
  kept.head.fetched_at = plan.fetched_at;
  kept.head.digest = plan.digest;
  kept.head.signature = plan.signature;
  co_return kept;
}

// How the preparation of a kept plan ended: not asked (this hub has none), the plan unreadable to it, its near
// sounds not held yet (nothing prepared), or prepared.
struct Preparation {
  bool asked = false;
  std::optional<std::string> unreadable;
  std::optional<Prepared> prepared;
};

// Hands the plan to the preparation, which frees it as soon as it has read it; without one, says once per
// revision that the plan is kept but not acknowledged. Either way the hub keeps at most the plan's view.
Awaitable<Preparation> prepare(Impl& self, std::shared_ptr<store::HeldPlan> plan) {
  Preparation preparation;
  preparation.asked = static_cast<bool>(self.slots.prepare_plan);
  if (!preparation.asked && self.unacknowledged_said.insert(plan->revision).second) {
    log().info("agent.plan_kept", {{"revision", plan->revision},
                                   {"entries", entry_count(*plan)},
                                   {"next", "not acknowledged: this hub does not fire yet, so the server does"}});
  }
  if (preparation.asked) {
    try {
      preparation.prepared = co_await self.slots.prepare_plan(std::move(plan));
    } catch (const Cancelled&) {
      throw;
    } catch (...) {  // only a plan it cannot read is met here; anything else goes on
      preparation.unreadable = reading_failure(std::current_exception());
      if (!preparation.unreadable) throw;
    }
  }
  // The parsed plan, unless the preparation took it, is freed on a worker rather than the loop that fires.
  co_await async::free_off_loop(std::move(plan));
  // What reading and preparing the plan freed goes back at once, not a quiet second later: the acknowledgement
  // that follows within moments writes the plan's row again, which holds two copies of its stored text, and the
  // two would otherwise add up to the hub's highest memory.
  if (preparation.asked && self.memory_return != nullptr) co_await self.memory_return->now();
  co_return preparation;
}

// The end of a take whose plan is not to be acknowledged: the revision now known, or, while its near sounds are
// not held, the one known before, after a pause, so that the plan is taken again.
Awaitable<std::int64_t> leave_unacknowledged(Impl& self, const Preparation& preparation, std::int64_t revision,
                                             std::int64_t known) {
  if (!preparation.asked) co_return revision;
  if (preparation.unreadable) {
    log().error("agent.plan_unreadable",
                {{"revision", revision},
                 {"error", *preparation.unreadable},
                 {"next", "not acknowledged; the plan before governs until a later revision"}});
    co_return revision;
  }
  log().info("agent.plan_not_ready",
             {{"revision", revision},
              {"retry_in_s", PREPARE_RETRY_S},
              {"next", "not acknowledged until its near sounds are held; the plan before governs"}});
  co_await self.sleep(PREPARE_RETRY_S);
  co_return known;
}

// Notes the acknowledgement before it leaves, and answers when it was sent: once the server takes an
// acknowledgement the moments are this hub's, so one whose answer is never recorded must still leave a trace.
Awaitable<Instant> note_acknowledgement(Impl& self, std::int64_t revision) {
  const Instant sent_at = self.clock();
  Json note = Json::object();
  note["revision"] = revision;
  note["sent_at"] = halvane::time::utc_text(sent_at);
  co_await self.records.write_note(std::move(note));
  co_return sent_at;
}

// The server's answer to the acknowledgement, or its refusal.
struct Sent {
  client::AckAnswer answer;
  std::exception_ptr refused;
};

// Sends the acknowledgement. One that goes unanswered holds the plan as acknowledged without confirmation, and
// its failure is raised.
Awaitable<Sent> send_acknowledgement(Impl& self, std::int64_t revision, Instant sent_at,
                                     const std::optional<Instant>& cached_until) {
  Sent sent;
  std::exception_ptr failure;
  try {
    sent.answer = co_await self.client.ack(revision, cached_until);
  } catch (const client::RefusedError&) {
    failure = std::current_exception();
  } catch (const client::UnreachableError&) {
    failure = std::current_exception();
  }
  if (failure_as<client::RefusedError>(failure) != nullptr) {
    sent.refused = failure;
    co_return sent;
  }
  if (failure) {
    co_await self.hold_unconfirmed(revision, sent_at);
    std::rethrow_exception(failure);
  }
  co_return sent;
}

// The facts an answered acknowledgement writes with its record. The note's clearing lands in the same step as
// the answer: a stop between the two would have the acknowledgement sent again at the next start.
std::vector<std::pair<std::string, Json>> answered_facts(const client::AckAnswer& acked,
                                                         const std::optional<Instant>& cached_until) {
  std::vector<std::pair<std::string, Json>> facts = {
      {std::string(SERVING_SINCE), Json(halvane::time::utc_text(acked.serving_since))},
      {std::string(ACK_PENDING), Json(nullptr)}};
  if (cached_until) facts.emplace_back(std::string(CACHED_UNTIL), Json(halvane::time::utc_text(*cached_until)));
  return facts;
}

void say_acknowledged(const client::AckAnswer& acked) {
  log().info("agent.plan_acknowledged",
             {{"revision", acked.acked_revision}, {"handover_at", halvane::time::utc_text(acked.handover_at)}});
}

// Records the server's answer with its facts. One the store cannot take governs from memory until the store
// takes its record; one about a plan this hub does not hold is not the protocol, and counts as no answer at all.
Awaitable<std::int64_t> record_answer(Impl& self, store::HeldPlan head, const client::AckAnswer& acked,
                                      const std::optional<Instant>& cached_until, std::int64_t revision,
                                      Instant sent_at) {
  // The server counts the plan's moments as this hub's from now on: should the store not take the answer, the
  // plan governs from memory as answered.
  if (acked.acked_revision != head.revision) {
    head = store::HeldPlan{};
    head.revision = acked.acked_revision;
  }
  head.handover_at = acked.handover_at;
  head.confirmed = true;
  UnwrittenRecords::Acknowledgement record{std::move(head), answered_facts(acked, cached_until)};
  bool held = true;
  try {
    co_await self.records.write(std::move(record));
  } catch (const halvane::KeyError&) {
    held = false;
  }
  if (!held) {
    co_await self.hold_unconfirmed(revision, sent_at);
    throw client::UnreachableError("the acknowledgement was answered for plan revision " +
                                   std::to_string(acked.acked_revision) + ", which this hub does not hold");
  }
  self.stale_backoff.reset();
  say_acknowledged(acked);
  co_return revision;
}

}  // namespace

Awaitable<std::int64_t> Supervisor::Impl::take_plan(std::int64_t known) {
  client::PlanAnswer answer = co_await client.plan();
  const std::int64_t revision = answer.revision;
  if (!answer.plan) co_return revision;
  if (!format_known(*this, answer)) co_return revision;
  if (!co_await trusted(*this, answer)) co_return revision;
  Kept kept = co_await save(*this, std::move(answer));
  const Preparation preparation = co_await prepare(*this, std::move(kept.plan));
  if (!preparation.prepared) co_return co_await leave_unacknowledged(*this, preparation, revision, known);
  const std::optional<Instant>& cached_until = preparation.prepared->cached_until;
  const Instant sent_at = co_await note_acknowledgement(*this, revision);
  const Sent sent = co_await send_acknowledgement(*this, revision, sent_at, cached_until);
  if (sent.refused) co_return co_await ack_refused(revision, sent.refused);
  co_return co_await record_answer(*this, std::move(kept.head), sent.answer, cached_until, revision, sent_at);
}

Awaitable<void> Supervisor::Impl::hold_unconfirmed(std::int64_t revision, Instant sent_at) {
  co_await records.held_again(revision);
  if (records.of(revision) != nullptr) co_return;
  const std::vector<store::HeldPlan> acknowledged = co_await store.acknowledged_heads();
  if (!acknowledged.empty() && acknowledged.back().revision == revision) co_return;
  const Json serving_since = co_await store.get(std::string(SERVING_SINCE));
  // The home's first plan governs from the sending, as the server would name it; any later one a hand-over
  // delay after.
  const Instant handover_at = serving_since.is_null() ? sent_at : sent_at + HANDOVER_DELAY;
  store::HeldPlan held;
  held.revision = revision;
  held.handover_at = handover_at;
  held.confirmed = false;
  UnwrittenRecords::Acknowledgement record{std::move(held), {}};
  co_await records.write(std::move(record));
  log().warning(
      "agent.plan_ack_unconfirmed",
      {{"revision", revision},
       {"handover_at", halvane::time::utc_text(handover_at)},
       {"next", "held as acknowledged so its moments are played; the ack is sent again when the server is reached"}});
}

Awaitable<std::int64_t> Supervisor::Impl::ack_refused(std::int64_t revision, std::exception_ptr error) {
  const auto* refused = failure_as<client::RefusedError>(error);
  const bool stale = refused->status() == 409 && refused->code() == halvane::ErrorCode::AGENT_PLAN_STALE;
  const bool invalid = refused->status() == 422 && refused->code() == halvane::ErrorCode::AGENT_REPORT_INVALID;

  // Every refusal clears the note. After one that says the plan is not this hub's, a plan held as acknowledged
  // while its acknowledgement went unanswered must not go on governing either: the plan acknowledged before
  // governs again. Both hold whatever the store does: what it cannot write yet waits in memory, and the note
  // counts as cleared meanwhile, so that no restart of the long-poll holds the refused plan again.
  co_await records.refused(revision, stale || invalid);
  if (!stale && !invalid) std::rethrow_exception(error);

  if (stale) {
    const double delay = stale_backoff.next_delay();
    log().info("agent.plan_ack_stale",
               {{"revision", revision},
                {"reason", member_or_null(refused->details(), "reason")},
                {"retry_in_s", halvane::json::round_half_even(delay)},
                {"next",
                 "the plan is fetched again and that revision acknowledged; the plan acknowledged before goes on "
                 "governing"}});
    co_await sleep(delay);
    co_return 0;
  }
  log().error("agent.plan_ack_refused",
              {{"revision", revision},
               {"field", member_or_null(refused->details(), "field")},
               {"error", failure_message(error)},
               {"next",
                "not sent again; the next revision the server makes is acknowledged, and the plan acknowledged before "
                "goes on governing"}});
  co_return revision;
}

}  // namespace halvane_agent::supervisor
