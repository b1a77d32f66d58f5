// Taking a plan: fetch it, refuse a format or an answer that is not to be trusted, keep it as the server sent
// it, have its near sounds fetched, note the acknowledgement in the store before sending it, and record the
// server's answer. An acknowledgement that went unanswered holds the plan as acknowledged without
// confirmation; one the server refused leaves the plan acknowledged before governing.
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
  if (format == nullptr || !halvane::json::is_integer(*format)) return false;
  if (halvane::json::is_big_integer(*format)) return halvane::json::big_integer_digits(*format).starts_with("-");
  if (format->is_number_unsigned()) return format->get<std::uint64_t>() <= static_cast<std::uint64_t>(PLAN_FORMAT);
  return format->get<std::int64_t>() <= PLAN_FORMAT;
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
    return std::string(e.kind()) + ": " + halvane::logging::redact(e.what());
  } catch (const halvane::TypeError& e) {
    return std::string(e.kind()) + ": " + halvane::logging::redact(e.what());
  } catch (const halvane::ValueError& e) {
    return std::string(e.kind()) + ": " + halvane::logging::redact(e.what());
  } catch (...) {  // any other failure is not about the plan's content
    return std::nullopt;
  }
}

}  // namespace

Awaitable<std::optional<std::string>> Supervisor::Impl::refusal(const client::PlanAnswer& answer) {
  const auto in_use = credential();
  // Writing a plan's canonical text and checking its signature take milliseconds: off the loop that fires.
  auto check = [&answer, home_id = in_use->home_id(), key = server_key] {
    std::optional<std::string> found = answer_refusal(answer, home_id, key);
    // The signature check leaves OpenSSL's per-thread state (its error queue) on the worker; it is released
    // here, since the pool's threads may still be parked when the process ends.
    OPENSSL_thread_stop();
    return found;
  };
  std::optional<std::string> reason = co_await async::offload(std::move(check));
  if (reason) co_return reason;
  // The age test reads a few members of the plan the store keeps: it is neither read nor parsed again.
  const std::shared_ptr<const Json> held = co_await store.latest_document();
  if (held && older_than_held(*answer.plan, *held)) co_return std::string("older_than_held");
  co_return std::nullopt;
}

Awaitable<std::int64_t> Supervisor::Impl::take_plan(std::int64_t known) {
  client::PlanAnswer answer = co_await client.plan();
  const std::int64_t revision = answer.revision;
  if (!answer.plan) co_return revision;

  const auto format = answer.plan->find("format");
  if (!answer.plan->is_object() || !readable_format(format == answer.plan->end() ? nullptr : &*format)) {
    log().error("agent.plan_format_unknown",
                {{"revision", revision},
                 {"format", member_or_null(*answer.plan, "format")},
                 {"next", "install a newer hub; the plan is not acknowledged, so the server fires"}});
    plan_refused = std::make_pair(revision, std::string("format"));
    co_return revision;
  }

  const std::optional<std::string> reason = co_await refusal(answer);
  if (reason) {
    log().error("hub.schedule_refused",
                {{"revision", revision},
                 {"reason", *reason},
                 {"next",
                  "not kept and not acknowledged, so the server fires; the plan held before goes on governing, and "
                  "the beat reports AGENT_PLAN_REFUSED"}});
    plan_refused = std::make_pair(revision, *reason);
    co_return revision;
  }
  plan_refused.reset();

  // The plan (its document and head) moves from the answer into one record that the store writes and the audio
  // cache reads; nothing copies it. Once written, the record holds the stored text read again in place of the
  // answer's document, which the store let go before writing.
  auto kept = std::make_shared<store::HeldPlan>();
  kept->revision = revision;
  kept->plan = std::move(*answer.plan);
  kept->document = std::move(answer.document);
  kept->fetched_at = clock();
  kept->handover_at = std::nullopt;
  kept->confirmed = true;
  kept->digest = std::move(answer.digest);
  kept->signature = std::move(answer.signature);
  co_await store.save_plan(kept);
  // What an acknowledgement the store cannot take keeps of the plan, to govern from memory: its head, without the
  // document.
  store::HeldPlan head;
  head.revision = kept->revision;
  head.plan = kept->plan;
  head.fetched_at = kept->fetched_at;
  head.digest = kept->digest;
  head.signature = kept->signature;

  const bool preparing = static_cast<bool>(slots.prepare_plan);
  if (!preparing && unacknowledged_said.insert(revision).second) {
    log().info("agent.plan_kept", {{"revision", revision},
                                   {"entries", entry_count(*kept)},
                                   {"next", "not acknowledged: this hub does not fire yet, so the server does"}});
  }

  std::optional<Prepared> prepared;
  std::optional<std::string> unreadable;
  if (preparing) {
    try {
      // Handed over: the preparation frees the plan as soon as it has read it.
      prepared = co_await slots.prepare_plan(std::move(kept));
    } catch (const Cancelled&) {
      throw;
    } catch (...) {  // only a plan it cannot read is met here; anything else goes on
      unreadable = reading_failure(std::current_exception());
      if (!unreadable) throw;
    }
  }
  {
    // What the hub keeps of the plan now is at most its view; the parsed plan, unless the preparation took it,
    // goes, freed on a worker rather than the loop that fires.
    auto drop = [plan = std::move(kept)]() mutable { plan.reset(); };
    co_await async::offload(std::move(drop));
  }
  // What reading and preparing the plan freed goes back at once, not a quiet second later: the acknowledgement
  // that follows within moments writes the plan's row again, which holds two copies of its stored text, and the
  // two would otherwise add up to the hub's highest memory.
  if (preparing && memory_return != nullptr) co_await memory_return->now();
  if (!preparing) co_return revision;
  if (unreadable) {
    log().error("agent.plan_unreadable",
                {{"revision", revision},
                 {"error", *unreadable},
                 {"next", "not acknowledged; the plan before governs until a later revision"}});
    co_return revision;
  }
  if (!prepared) {
    log().info("agent.plan_not_ready",
               {{"revision", revision},
                {"retry_in_s", PREPARE_RETRY_S},
                {"next", "not acknowledged until its near sounds are held; the plan before governs"}});
    co_await sleep(PREPARE_RETRY_S);
    co_return known;
  }

  // Noted before it leaves: once the server takes an acknowledgement the moments are this hub's, so one
  // whose answer is never recorded must still leave a trace.
  const Instant sent_at = clock();
  Json note = Json::object();
  note["revision"] = revision;
  note["sent_at"] = halvane::time::utc_text(sent_at);
  co_await store.set(std::string(ACK_PENDING), note);
  // The note is this acknowledgement's now: a record held in memory from before must not clear it when it lands.
  for (Unrecorded& held : unrecorded) {
    std::erase_if(held.facts, [](const auto& fact) { return fact.first == ACK_PENDING; });
  }

  client::AckAnswer acked;
  std::exception_ptr failure;
  try {
    acked = co_await client.ack(revision, prepared->cached_until);
  } catch (const client::RefusedError&) {
    failure = std::current_exception();
  } catch (const client::UnreachableError&) {
    failure = std::current_exception();
  }
  if (failure_as<client::RefusedError>(failure) != nullptr) {
    co_await store.set(std::string(ACK_PENDING), Json(nullptr));
    const std::int64_t answer_known = co_await ack_refused(revision, failure);
    co_return answer_known;
  }
  if (failure) {
    co_await hold_unconfirmed(revision, sent_at);
    std::rethrow_exception(failure);
  }

  // The answer lands in one step with the note's clearing: a stop between the two would have the
  // acknowledgement sent again at the next start.
  std::vector<std::pair<std::string, Json>> answered_facts = {
      {std::string(SERVING_SINCE), Json(halvane::time::utc_text(acked.serving_since))},
      {std::string(ACK_PENDING), Json(nullptr)}};
  if (prepared->cached_until) {
    answered_facts.emplace_back(std::string(CACHED_UNTIL), Json(halvane::time::utc_text(*prepared->cached_until)));
  }
  bool recorded = true;
  std::optional<std::string> unstored;
  // An acknowledgement held in memory goes first: the store gives each its place in the order it is written.
  const bool first_in_line = co_await record_unrecorded();
  if (!first_in_line) unstored = "an acknowledgement answered before it is not recorded yet";
  try {
    if (first_in_line) co_await store.acknowledge_answered(acked.acked_revision, acked.handover_at, answered_facts);
  } catch (const halvane::KeyError&) {
    recorded = false;
  } catch (const store::DatabaseError&) {
    unstored = error_text(std::current_exception());
  }
  if (unstored) {
    // The server counts the plan's moments as this hub's from now on: it governs from memory until the store
    // takes its record.
    if (acked.acked_revision != head.revision) {
      head = store::HeldPlan{};
      head.revision = acked.acked_revision;
    }
    head.handover_at = acked.handover_at;
    head.confirmed = true;
    keep_unrecorded(std::move(head), std::move(answered_facts), std::move(*unstored));
    stale_backoff.reset();
    log().info("agent.plan_acknowledged",
               {{"revision", acked.acked_revision}, {"handover_at", halvane::time::utc_text(acked.handover_at)}});
    co_return revision;
  }
  if (!recorded) {
    // An answer about a plan this hub does not hold is not the protocol: treated as no answer at all.
    co_await hold_unconfirmed(revision, sent_at);
    throw client::UnreachableError("the acknowledgement was answered for plan revision " +
                                   std::to_string(acked.acked_revision) + ", which this hub does not hold");
  }
  stale_backoff.reset();
  co_await store.prune_plans(clock());
  tell_acknowledged();
  log().info("agent.plan_acknowledged",
             {{"revision", acked.acked_revision}, {"handover_at", halvane::time::utc_text(acked.handover_at)}});
  co_return revision;
}

Awaitable<void> Supervisor::Impl::hold_unconfirmed(std::int64_t revision, Instant sent_at) {
  if (unrecorded_of(revision) != nullptr) co_return;
  const std::vector<store::HeldPlan> acknowledged = co_await store.acknowledged_heads();
  if (!acknowledged.empty() && acknowledged.back().revision == revision) co_return;
  const Json serving_since = co_await store.get(std::string(SERVING_SINCE));
  // The home's first plan governs from the sending, as the server would name it; any later one a hand-over
  // delay after.
  const Instant handover_at = serving_since.is_null() ? sent_at : sent_at + HANDOVER_DELAY;
  std::optional<std::string> unstored;
  const bool first_in_line = co_await record_unrecorded();
  if (!first_in_line) unstored = "an acknowledgement answered before it is not recorded yet";
  try {
    if (first_in_line) co_await store.acknowledge(revision, handover_at, false);
  } catch (const store::DatabaseError&) {
    unstored = error_text(std::current_exception());
  }
  if (unstored) {
    store::HeldPlan held;
    held.revision = revision;
    held.handover_at = handover_at;
    held.confirmed = false;
    keep_unrecorded(std::move(held), {}, std::move(*unstored));
  } else {
    tell_acknowledged();
  }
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
  if (!stale && !invalid) std::rethrow_exception(error);

  // A plan held as acknowledged while its acknowledgement went unanswered must not go on governing once the
  // server has refused that acknowledgement: the plan acknowledged before governs again.
  bool withdrawn = false;
  {
    // Not while a record held in memory is being written: that one could be this very acknowledgement.
    auto guard = co_await recording.lock();
    const bool forgotten = std::erase_if(unrecorded, [revision](const Unrecorded& held) {
                             return held.plan.revision == revision && !held.plan.confirmed;
                           }) > 0;
    if (forgotten) tell_unrecorded();
    withdrawn = co_await store.withdraw_acknowledgement(revision) || forgotten;
  }
  if (withdrawn) tell_acknowledged();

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
               {"error", error_text(error)},
               {"next",
                "not sent again; the next revision the server makes is acknowledged, and the plan acknowledged before "
                "goes on governing"}});
  co_return revision;
}

// ---- Acknowledgements the store could not take -----------------------------------------------------------------

const Supervisor::Impl::Unrecorded* Supervisor::Impl::unrecorded_of(std::int64_t revision) const {
  const auto found = std::ranges::find_if(unrecorded, [revision](const Unrecorded& held) {
    return held.plan.revision == revision;
  });
  return found == unrecorded.end() ? nullptr : &*found;
}

void Supervisor::Impl::keep_unrecorded(store::HeldPlan plan, std::vector<std::pair<std::string, Json>> facts,
                                       std::string error) {
  const std::int64_t revision = plan.revision;
  const bool confirmed = plan.confirmed;
  const auto same = std::ranges::find_if(unrecorded, [revision](const Unrecorded& held) {
    return held.plan.revision == revision;
  });
  const bool first = same == unrecorded.end();
  if (first) {
    unrecorded.push_back(Unrecorded{std::move(plan), std::move(facts)});
  } else {
    *same = Unrecorded{std::move(plan), std::move(facts)};
  }
  unrecorded_kept->set();
  tell_unrecorded();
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

Awaitable<bool> Supervisor::Impl::record_unrecorded() {
  if (unrecorded.empty()) co_return true;
  auto guard = co_await recording.lock();
  bool landed = false;
  bool refused = false;
  while (!unrecorded.empty() && !refused) {
    // A copy: the list may change while it is written (an answer replacing what was held unconfirmed).
    const Unrecorded first = unrecorded.front();
    const store::HeldPlan& plan = first.plan;
    bool held = true;
    try {
      if (plan.confirmed) {
        co_await store.acknowledge_answered(plan.revision, plan.handover_at, first.facts);
      } else {
        co_await store.acknowledge(plan.revision, plan.handover_at, false);
      }
    } catch (const store::DatabaseError&) {  // still refused: kept for the next pass
      refused = true;
    } catch (const halvane::KeyError&) {  // the plan is no longer held (another enrolment): nothing to record
      held = false;
    }
    if (refused) break;
    if (held) log().info("agent.plan_ack_recorded", {{"revision", plan.revision}, {"confirmed", plan.confirmed}});
    // Unless an answer replaced it meanwhile: that is written next.
    const bool still = !unrecorded.empty() && unrecorded.front().plan.revision == plan.revision &&
                       unrecorded.front().plan.confirmed == plan.confirmed;
    if (still) unrecorded.erase(unrecorded.begin());
    landed = true;
  }
  if (landed) {
    tell_unrecorded();
    tell_acknowledged();
    co_await store.prune_plans(clock());
  }
  co_return unrecorded.empty();
}

Awaitable<void> Supervisor::Impl::keep_recording() {
  for (;;) {
    if (unrecorded.empty()) {
      unrecorded_kept = std::make_shared<async::Event>();
      const auto kept = unrecorded_kept;
      co_await kept->wait();
    }
    co_await sleep(RECORD_AGAIN_S);
    co_await record_unrecorded();
  }
}

void Supervisor::Impl::tell_unrecorded() const {
  if (!slots.acknowledged_in_memory) return;
  std::vector<store::HeldPlan> plans;
  plans.reserve(unrecorded.size());
  for (const Unrecorded& held : unrecorded) plans.push_back(held.plan);
  slots.acknowledged_in_memory(std::move(plans));
}

}  // namespace halvane_agent::supervisor
