#include "halvane_agent/reconcile.h"

#include <exception>
#include <map>
#include <optional>
#include <string>

#include "halvane/errors.h"
#include "halvane/json/member.h"
#include "halvane/logging.h"
#include "halvane/redact.h"

namespace halvane_agent::reconcile {

namespace async = halvane::async;
using client::RefusedError;
using halvane::logging::failure_message;
using client::UnreachableError;
using store::JournalRow;
using store::Moment;

namespace {

constexpr std::string_view REFUSED_NEXT = "set aside and not sent again; the server's sweep records the moment";
constexpr std::string_view REFUSED_KEPT_NEXT =
    "the rows are kept and sent again; a 404 means the server has hubs switched off (HALVANE_AGENTS)";

using log = halvane::logging::ModuleLogger<"halvane_agent.reconcile">;

// A moment as the journal keys it: the rule's canonical text and the instant to the whole UTC second, so that an
// answer naming the moment with another offset or a fraction still matches its row.
std::string moment_key(const Uuid& rule_id, Instant fire_at) {
  return rule_id.text() + "|" + halvane::time::utc_text(fire_at);
}

// The rows a refusal sets aside, as indexes into the call's rows; none when it says nothing against any one of
// them. The server names only the first bad outcome of a call and writes nothing of it, so an index refuses that
// row alone and the rows behind it go in the next call.
std::optional<std::vector<std::size_t>> refused_rows(std::size_t count, const RefusedError& error) {
  if (error.status() != 422 || error.code() != halvane::ErrorCode::AGENT_REPORT_INVALID) return std::nullopt;
  const Json& details = error.details();
  if (halvane::json::find_member(details, "index") == nullptr) {
    std::vector<std::size_t> all(count);
    for (std::size_t i = 0; i < count; ++i) all[i] = i;
    return all;
  }
  // A JSON boolean is never an integer here, and 3.0 is a number of another kind.
  const auto at = halvane::json::integer_member(details, "index");
  if (!at || *at < 0 || static_cast<std::uint64_t>(*at) >= count) return std::nullopt;
  return std::vector<std::size_t>{static_cast<std::size_t>(*at)};
}

template <class E>
const E* failure_as(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const E& error) {
    return &error;
  } catch (...) {  // any other failure: not an E
    return nullptr;
  }
}

}  // namespace

Json outcome(const JournalRow& row, Json refinds) {
  Json document = Json::object();
  document["rule_id"] = row.rule_id.text();
  document["fire_at"] = halvane::time::utc_text(row.fire_at);
  document["status"] = row.status;
  document["results"] = row.results;
  document["completed_at"] = row.completed_at ? Json(halvane::time::utc_text(*row.completed_at)) : Json(nullptr);
  document["refinds"] = refinds.is_array() ? std::move(refinds) : Json::array();
  return document;
}

Reconciler::Reconciler(store::Store& store, client::Client& client, MomentRefinds refinds, ReconcilerOptions options)
    : store_(store), client_(client), refinds_(std::move(refinds)), options_(std::move(options)) {}

Awaitable<void> Reconciler::write_marks() {
  while (!unmarked_.empty()) {
    const auto& [how, moments] = unmarked_.front();
    co_await store_.mark_reported(moments, how);
    if (refinds_.drop) co_await refinds_.drop(moments);
    unmarked_.erase(unmarked_.begin());
  }
}

Awaitable<void> Reconciler::mark(std::vector<Moment> moments, store::Reported how) {
  if (!moments.empty()) unmarked_.emplace_back(how, std::move(moments));
  co_await write_marks();
}

Awaitable<std::int64_t> Reconciler::report_once() {
  // The server has the rows whose marks the store refused: they are marked before anything is sent, never sent
  // again while the store cannot take their marks.
  co_await write_marks();
  const std::uint64_t finished = store_.moments_finished();
  if (none_when_ == finished) co_return 0;
  const std::vector<JournalRow> rows = co_await store_.unreported(OUTCOMES_PER_CALL);
  if (rows.empty()) {
    none_when_ = finished;
    co_return 0;
  }
  none_when_.reset();

  std::vector<Json> documents;
  documents.reserve(rows.size());
  for (const JournalRow& row : rows) {
    Json refinds = Json::array();
    if (refinds_.of) refinds = co_await refinds_.of(row.rule_id, row.fire_at);
    documents.push_back(outcome(row, std::move(refinds)));
  }

  std::vector<client::OutcomeAnswer> answers;
  std::exception_ptr refusal;
  try {
    answers = co_await client_.outcomes(std::move(documents));
  } catch (const RefusedError&) {
    refusal = std::current_exception();
  }
  if (refusal) {
    const RefusedError& error = *failure_as<RefusedError>(refusal);
    const auto refused = refused_rows(rows.size(), error);
    if (!refused) std::rethrow_exception(refusal);
    std::vector<JournalRow> aside;
    for (const std::size_t at : *refused) aside.push_back(rows[at]);
    co_return co_await set_aside(aside, error);
  }

  // Only this call's rows are marked and counted: an answer naming a moment still being played, or one this call
  // did not send, would otherwise mark a row whose outcome was never reported, and count towards calls that
  // follow one another at once.
  std::map<std::string, std::size_t> sent;
  for (std::size_t i = 0; i < rows.size(); ++i) sent.emplace(moment_key(rows[i].rule_id, rows[i].fire_at), i);
  std::vector<bool> settled_row(rows.size(), false);
  std::vector<Moment> accepted;
  std::vector<Moment> duplicates;
  for (const client::OutcomeAnswer& answer : answers) {
    const auto found = sent.find(moment_key(answer.rule_id, answer.fire_at));
    if (found == sent.end() || settled_row[found->second]) continue;
    settled_row[found->second] = true;
    const JournalRow& row = rows[found->second];
    (answer.duplicate ? duplicates : accepted).push_back(Moment{row.rule_id, row.fire_at});
  }
  const std::size_t settled = accepted.size() + duplicates.size();
  log().info("agent.reported",
             {{"sent", rows.size()}, {"accepted", accepted.size()}, {"duplicates", duplicates.size()}});
  if (!accepted.empty()) unmarked_.emplace_back(store::Reported::accepted, std::move(accepted));
  co_await mark(std::move(duplicates), store::Reported::duplicate);
  co_return static_cast<std::int64_t>(settled);
}

Awaitable<std::int64_t> Reconciler::set_aside(const std::vector<JournalRow>& rows, const RefusedError& error) {
  const Json field_value = halvane::json::member_or_null(error.details(), "field");
  std::vector<Moment> moments;
  moments.reserve(rows.size());
  for (const JournalRow& row : rows) {
    log().error("agent.report_refused", {{"rule_id", row.rule_id.text()},
                                         {"fire_at", halvane::time::utc_text(row.fire_at)},
                                         {"status", row.status},
                                         {"field", field_value},
                                         {"error", failure_message(error)},
                                         {"next", REFUSED_NEXT}});
    moments.push_back(Moment{row.rule_id, row.fire_at});
  }
  const auto count = static_cast<std::int64_t>(moments.size());
  co_await mark(std::move(moments), store::Reported::refused);
  co_return count;
}

Awaitable<void> Reconciler::run() {
  const async::Sleep sleep = options_.sleep ? options_.sleep : async::Sleep(&async::sleep);
  Backoff::Options unreachable_pacing;
  unreachable_pacing.rng = options_.rng;
  Backoff unreachable(unreachable_pacing);
  Backoff::Options refused_pacing;
  refused_pacing.first_s = REFUSED_FIRST_S;
  refused_pacing.longest_s = REFUSED_LONGEST_S;
  refused_pacing.rng = options_.rng;
  Backoff refused(refused_pacing);

  for (;;) {
    std::int64_t settled = 0;
    std::exception_ptr failure;
    try {
      settled = co_await report_once();
    } catch (const async::Cancelled&) {
      throw;
    } catch (const UnreachableError&) {
      failure = std::current_exception();
    } catch (const RefusedError&) {
      failure = std::current_exception();
    }

    if (const auto* error = failure ? failure_as<UnreachableError>(failure) : nullptr) {
      const client::UnreachableWait wait = client::unreachable_wait(unreachable.next_delay(), *error);
      log().info("agent.report_unreachable", wait.fields);
      co_await sleep(wait.delay_s);
      continue;
    }
    if (const auto* error = failure ? failure_as<RefusedError>(failure) : nullptr) {
      const double wait = refused.next_delay();
      log().warning("agent.report_refused_kept", {{"error", failure_message(*error)},
                                                  {"retry_in_s", halvane::json::round_half_even(wait)},
                                                  {"next", REFUSED_KEPT_NEXT}});
      co_await sleep(wait);
      continue;
    }
    unreachable.reset();
    refused.reset();
    if (settled == 0) co_await sleep(REPORT_EVERY_S);
  }
}

}  // namespace halvane_agent::reconcile
