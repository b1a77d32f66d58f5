// The plans held (the plan table): saving a plan as its text, acknowledging it and taking that back, reading the
// latest and the acknowledged plans whole or as their heads, and dropping the plans that can no longer govern. The
// head of the plan saved or read last is kept (Store::Core::kept), so that the latest plan is not read again
// while it stays the latest; a plan whose text no longer reads is dropped where it is found.
#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "halvane/error_types.h"
#include "halvane/json/document.h"
#include "halvane_agent/store/core.h"
#include "halvane_agent/store/facts.h"

namespace halvane_agent::store {

namespace {

constexpr std::string_view SAVE_PLAN =
    "INSERT INTO plan (enrolment, revision, document, fetched_at, digest, signature) VALUES (?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (enrolment, revision) DO UPDATE SET document = excluded.document, "
    "fetched_at = excluded.fetched_at, digest = excluded.digest, signature = excluded.signature";
constexpr std::string_view NEXT_ACK_ORDER = "SELECT coalesce(max(ack_order), 0) + 1 FROM plan";
constexpr std::string_view ACKNOWLEDGE =
    "UPDATE plan SET ack_order = ?, handover_at = ?, confirmed = ? WHERE enrolment = ? AND revision = ?";
constexpr std::string_view WITHDRAW =
    "UPDATE plan SET ack_order = NULL, handover_at = NULL, confirmed = 1 "
    "WHERE enrolment = ? AND revision = ? AND ack_order IS NOT NULL AND confirmed = 0";
// A plan's row without its document (read on its own, with PLAN_DOCUMENT): a busy plan's is megabytes, and a
// reader that keeps its items' view needs only its head. Read by held_plan.
constexpr std::string_view PLAN_ROW =
    "SELECT revision, fetched_at, handover_at, confirmed, digest, signature FROM plan ";
constexpr std::string_view LATEST_PLAN_HEAD =
    rows_where<PLAN_ROW, "WHERE enrolment = ? ORDER BY revision DESC LIMIT 1">;
constexpr std::string_view PLAN_OF_REVISION = rows_where<PLAN_ROW, "WHERE enrolment = ? AND revision = ?">;
constexpr std::string_view PLAN_DOCUMENT = "SELECT document FROM plan WHERE enrolment = ? AND revision = ?";
constexpr std::string_view ACKNOWLEDGED_PLANS =
    rows_where<PLAN_ROW, "WHERE enrolment = ? AND ack_order IS NOT NULL ORDER BY ack_order">;
// A plan whose stored text no longer reads, as that reading found it (a plan saved again since stays).
constexpr std::string_view DROP_UNREADABLE = "DELETE FROM plan WHERE enrolment = ? AND revision = ? AND fetched_at = ?";
constexpr std::string_view PRUNE_OTHER_ENROLMENTS = "DELETE FROM plan WHERE enrolment != ?";
// The pruning's questions are answered from the heads' index alone: looked up through the index of ack_order, each
// row's columns after its document (handover_at, confirmed) would be reached by walking every page of a document
// of megabytes, with the statement lock held, while the moments wait their turn.
constexpr std::string_view PLAN_IN_FORCE = "SELECT max(ack_order) FROM plan INDEXED BY plan_head WHERE handover_at <= ?";
constexpr std::string_view CONFIRMED_AT_OR_BEFORE =
    "SELECT max(ack_order) FROM plan INDEXED BY plan_head WHERE ack_order <= ? AND confirmed = 1";
constexpr std::string_view PRUNE_BEFORE = "DELETE FROM plan WHERE ack_order < ?";
constexpr std::string_view NEWEST_ACKNOWLEDGED =
    "SELECT max(revision) FROM plan INDEXED BY plan_head WHERE ack_order IS NOT NULL";
constexpr std::string_view PRUNE_REPLACED = "DELETE FROM plan WHERE ack_order IS NULL AND revision < ?";

// What the store keeps of its latest plan between readings: the document without the lists of items a plan is
// made of (those are read through the plan's view), which leaves the few members read of the latest plan (its
// revision, build time, home and days). A list where a plan belongs is kept as an empty list.
constexpr std::array<std::string_view, 3> ITEM_LISTS = {"entries", "speakers", "audio"};
Json plan_head(const Json& plan) {
  if (plan.is_array()) return Json::array();
  if (!plan.is_object()) return plan;
  Json head = Json::object();
  for (auto member = plan.begin(); member != plan.end(); ++member) {
    if (std::find(ITEM_LISTS.begin(), ITEM_LISTS.end(), member.key()) == ITEM_LISTS.end()) {
      head[member.key()] = member.value();
    }
  }
  return head;
}

// plan_head of a stored document, read without building its lists of items (a busy plan's are megabytes).
Json decode_head(std::string_view document) {
  Json head = halvane::json::parse_without(document, STORED_JSON_LIMIT, ITEM_LISTS);
  if (head.is_array()) return Json::array();
  return head;
}

// A held plan's row (PLAN_ROW), every field but its document.
HeldPlan held_plan(const Row& row) {
  expect_columns(row, 6);
  HeldPlan plan;
  plan.revision = whole_number(row[0], "revision");
  plan.fetched_at = instant(row[1]);
  plan.handover_at = maybe_instant(row[2]);
  plan.confirmed = whole_number(row[3], "confirmed") != 0;
  plan.digest = maybe_text(row[4], "digest");
  plan.signature = maybe_text(row[5], "signature");
  return plan;
}

// A held plan whose stored text no longer reads (a byte gone bad on the card, say) would stop every reader of the
// held plans for good: it is held no more, so that the server's plan is fetched and kept again and every other
// plan still serves. Its row goes (the server holds the plan; a rotten copy is worth nothing), and the one who
// finds it first says so. Called on a worker, without the statement lock.
void drop_unreadable(Store::Core& core, const std::string& enrolment, std::int64_t revision,
                     const std::string& fetched_at, Weight weight = Weight::background) {
  std::int64_t dropped = 0;
  {
    const Held guard(core, weight);
    dropped = core.connection.execute(DROP_UNREADABLE, {enrolment, revision, fetched_at});
  }
  core.forget_kept();
  if (dropped == 0) return;
  log().error("agent.stored_plan_unreadable",
              {{"path", core.path.string()},
               {"revision", revision},
               {"next", "no longer held: the server's plan is fetched and kept again"}});
}

// Work that changes or drops rows of the plan table. That goes through each row's whole document, which fills the
// engine's page cache with a busy plan's pages; plans change seldom, so those pages go back once the work is done.
template <class Work>
auto on_plans(Work work) {
  return [work = std::move(work)](Connection& connection) mutable {
    auto result = work(connection);
    connection.release_memory();
    return result;
  };
}

}  // namespace

Awaitable<void> Store::save_plan(std::int64_t revision, Json plan, Instant fetched_at,
                                 std::optional<std::string> digest, std::optional<std::string> signature) {
  auto held = std::make_shared<HeldPlan>();
  held->revision = revision;
  held->plan = std::move(plan);
  held->fetched_at = fetched_at;
  held->digest = std::move(digest);
  held->signature = std::move(signature);
  co_await save_plan(std::move(held));
}

Awaitable<void> Store::save_plan(std::shared_ptr<HeldPlan> held, std::function<Awaitable<void>()> written) {
  auto core = require(core_);
  Core::Kept row{core->current_enrolment(), held->revision, instant_text(held->fetched_at), held->digest,
                 held->signature,           nullptr};
  const bool taken = held->document != nullptr;
  // The stored form of a plan takes milliseconds to write, so it is written on the worker too, outside the
  // statement lock. A plan just taken gets back the text written, to read again.
  auto write = [core, row = std::move(row), held, taken]() mutable {
    std::string document;
    {
      require_finite(held->plan);
      std::size_t expected;
      {
        std::lock_guard guard(core->kept_lock);
        expected = core->document_bytes;
      }
      // A plan just taken is written from its document: its `plan` is only the head.
      document = taken ? held->document->dumps({}, expected) : halvane::json::dumps(held->plan, {}, expected);
      row.head = std::make_shared<const Json>(plan_head(held->plan));
      // The document goes before the row is written: writing a busy plan's text makes two more copies of it (the
      // statement's record, and the text itself), and the three together would be the hub's highest memory.
      held->document.reset();
    }
    held.reset();  // the worker keeps no hold on the caller's record
    {
      const Held guard(*core, Weight::background);
      const std::size_t written_bytes = document.size();
      // The text moves into the statement's parameters rather than being copied: it is megabytes.
      Params parameters = params(row.enrolment, row.revision, std::move(document), row.fetched_at,
                                 optional_text(row.digest), optional_text(row.signature));
      core->connection.execute(SAVE_PLAN, parameters);
      document = std::move(std::get<std::string>(parameters[2]));
      // Writing the plan filled the page cache to its limit; plans come seldom, so the pages go back now.
      core->connection.release_memory();
      std::lock_guard kept_guard(core->kept_lock);
      core->document_bytes = written_bytes;
    }
    core->keep(std::move(row));
    if (!taken) std::string().swap(document);
    return document;
  };
  std::string document = co_await halvane::async::offload(std::move(write));
  if (!taken) co_return;
  if (written) co_await written();
  // What the caller reads of the plan from now on is the stored text read again: the same plan, as a hub that
  // starts holding it reads it.
  auto read = [held = std::move(held), document = std::move(document)]() mutable {
    held->document = std::make_shared<const halvane::json::Document>(
        halvane::json::Document::taking(std::move(document), STORED_JSON_LIMIT));
    held.reset();  // the caller holds the plan alone again once this returns
    return 0;
  };
  co_await halvane::async::offload(std::move(read));
}

namespace {

// Inside the caller's transaction: the plan takes the next place in the order of acknowledgement.
void place_acknowledgement(Connection& connection, const std::string& enrolment, std::int64_t revision,
                           const Param& handover, bool confirmed) {
  const std::int64_t place = single_number(connection.fetch(NEXT_ACK_ORDER)).value_or(1);
  const std::int64_t changed =
      connection.execute(ACKNOWLEDGE, {place, handover, std::int64_t{confirmed ? 1 : 0}, enrolment, revision});
  if (changed != 1) {
    throw halvane::KeyError("plan revision " + std::to_string(revision) + " was acknowledged but is not held");
  }
}

}  // namespace

Awaitable<void> Store::acknowledge(std::int64_t revision, std::optional<Instant> handover_at, bool confirmed) {
  Param handover = nullptr;
  if (handover_at) handover = instant_text(*handover_at);
  auto work = [core = core_, revision, handover, confirmed](Connection& connection) {
    Transaction transaction(connection);
    place_acknowledgement(connection, core->current_enrolment(), revision, handover, confirmed);
    transaction.commit();
    return 0;
  };
  co_await run(require(core_), on_plans(std::move(work)));
}

Awaitable<void> Store::acknowledge_answered(std::int64_t revision, std::optional<Instant> handover_at,
                                            std::vector<std::pair<std::string, Json>> facts) {
  Param handover = nullptr;
  if (handover_at) handover = instant_text(*handover_at);
  std::vector<std::pair<std::string, std::string>> texts;
  for (auto& [key, value] : facts) texts.emplace_back(std::move(key), encode(value));
  auto work = [core = core_, revision, handover, texts = std::move(texts)](Connection& connection) {
    Transaction transaction(connection);
    place_acknowledgement(connection, core->current_enrolment(), revision, handover, true);
    for (const auto& [key, text] : texts) write_fact(connection, key, text);
    transaction.commit();
    return 0;
  };
  co_await run(require(core_), on_plans(std::move(work)));
}

Awaitable<bool> Store::withdraw_acknowledgement(std::int64_t revision) {
  auto core = require(core_);
  auto work = [parameters = params(core->current_enrolment(), revision)](Connection& connection) {
    return connection.execute(WITHDRAW, parameters);
  };
  co_return co_await run(core, on_plans(std::move(work))) == 1;
}

namespace {

struct Latest {
  HeldPlan plan;                     // every field but the document; the document too when asked for whole
  std::shared_ptr<const Json> head;  // the document's head, as the store keeps it
};

// The current enrolment's plan of the highest revision. Its head is taken from what the store keeps when that
// is still the one stored, else read, parsed and kept; the whole document is read and parsed only when asked for.
// A plan whose text no longer reads is dropped, and the plan below it is the latest.
std::optional<Latest> read_latest(const std::shared_ptr<Store::Core>& core, const std::string& enrolment, bool whole,
                                  Weight weight = Weight::background) {
  for (;;) {
    std::vector<Row> rows;
    std::optional<std::string> document_text;
    Store::Core::Kept row;
    {
      const Held guard(*core, weight, Work::reads);
      rows = core->connection.fetch(LATEST_PLAN_HEAD, {enrolment});
      if (rows.empty()) return std::nullopt;
      expect_columns(rows.front(), 6);
      row.enrolment = enrolment;
      row.revision = whole_number(rows.front()[0], "revision");
      row.fetched_at = text(rows.front()[1], "fetched_at");
      row.digest = maybe_text(rows.front()[4], "digest");
      row.signature = maybe_text(rows.front()[5], "signature");
      row.head = core->kept_head(row);
      if (!row.head || whole) {
        auto documents = core->connection.fetch(PLAN_DOCUMENT, {enrolment, row.revision});
        if (documents.empty()) throw halvane::KeyError("plan revision " + std::to_string(row.revision) + " is not held");
        document_text = take_text(documents.front().at(0), "document");
      }
    }
    Latest latest;
    latest.plan = held_plan(rows.front());
    if (document_text) {
      Json document;
      try {
        document = whole ? decode(*document_text) : decode_head(*document_text);
      } catch (const halvane::ValueError&) {
        document_text.reset();
        drop_unreadable(*core, enrolment, row.revision, row.fetched_at, weight);
        continue;
      }
      document_text.reset();
      if (!row.head) {
        row.head = std::make_shared<const Json>(plan_head(document));
        core->keep(row);
      }
      if (whole) latest.plan.plan = std::move(document);
      // A stored plan is read once in a while (when the hub starts, for a diagnosis): what reading it grew goes
      // back.
      {
        const Held guard(*core, weight, Work::reads);
        core->connection.release_memory();
      }
      halvane::json::release_spare_memory();
    }
    latest.head = row.head;
    return latest;
  }
}

}  // namespace

Awaitable<std::optional<HeldPlan>> Store::latest_plan() {
  auto core = require(core_);
  auto job = [core, enrolment = core->current_enrolment()]() -> std::optional<HeldPlan> {
    std::optional<Latest> latest = read_latest(core, enrolment, true);
    if (!latest) return std::nullopt;
    return std::move(latest->plan);
  };
  co_return co_await halvane::async::offload(std::move(job));
}

Awaitable<std::optional<HeldPlan>> Store::plan(std::int64_t revision) {
  auto core = require(core_);
  auto job = [core, revision, enrolment = core->current_enrolment()]() -> std::optional<HeldPlan> {
    std::optional<HeldPlan> plan;
    std::string fetched_at;
    std::string document;
    {
      const Held guard(*core, Weight::background, Work::reads);
      std::vector<Row> rows = core->connection.fetch(PLAN_OF_REVISION, params(enrolment, revision));
      if (rows.empty()) return std::nullopt;
      plan = held_plan(rows.front());
      fetched_at = text(rows.front()[1], "fetched_at");
      auto documents = core->connection.fetch(PLAN_DOCUMENT, params(enrolment, revision));
      if (documents.empty()) return std::nullopt;
      document = take_text(documents.front().at(0), "document");
    }
    try {
      plan->plan = decode(document);
    } catch (const halvane::ValueError&) {
      document = {};
      drop_unreadable(*core, enrolment, revision, fetched_at);
      return std::nullopt;
    }
    document = {};
    {
      const Held guard(*core, Weight::background, Work::reads);
      core->connection.release_memory();
    }
    halvane::json::release_spare_memory();
    return plan;
  };
  co_return co_await halvane::async::offload(std::move(job));
}

Awaitable<std::shared_ptr<const Json>> Store::latest_document() {
  auto core = require(core_);
  auto job = [core, enrolment = core->current_enrolment()]() -> std::shared_ptr<const Json> {
    std::optional<Latest> latest = read_latest(core, enrolment, false);
    return latest ? latest->head : nullptr;
  };
  co_return co_await halvane::async::offload(std::move(job));
}

Awaitable<std::vector<HeldPlan>> Store::acknowledged_plans() { co_return co_await acknowledged(Reading::whole, {}); }

Awaitable<std::vector<HeldPlan>> Store::acknowledged_plans(std::vector<ViewedPlan> viewed) {
  co_return co_await acknowledged(Reading::whole, std::move(viewed));
}

Awaitable<std::vector<HeldPlan>> Store::acknowledged_heads() { co_return co_await acknowledged(Reading::heads, {}); }

namespace {

// Whether the reader needs a plan's items: not for `heads_only`, nor for a confirmed plan it has viewed. An
// unconfirmed one needs them, since which plan governs a moment then depends on the rules it names.
bool needs_items(const HeldPlan& plan, bool heads_only, const std::vector<ViewedPlan>& viewed) {
  if (heads_only) return false;
  return !(plan.confirmed && plan.digest && std::ranges::any_of(viewed, [&plan](const ViewedPlan& seen) {
             return seen.revision == plan.revision && seen.digest == *plan.digest;
           }));
}

// The acknowledged plans' rows as read under the statement lock, one place each: the plan, the head the store keeps
// for it (none when it keeps none, or the items are needed), else its document's text, and its fetched_at as stored.
struct AcknowledgedRows {
  std::vector<HeldPlan> plans;
  std::vector<std::shared_ptr<const Json>> heads;
  std::vector<std::optional<std::string>> texts;
  std::vector<std::string> fetched;
};

AcknowledgedRows acknowledged_rows(Store::Core& core, const std::string& enrolment, bool heads_only,
                                   const std::vector<ViewedPlan>& viewed, Weight weight) {
  AcknowledgedRows read;
  const Held guard(core, weight, Work::reads);
  const std::vector<Row> rows = core.connection.fetch(ACKNOWLEDGED_PLANS, params(enrolment));
  std::optional<std::int64_t> lowest;
  for (const Row& row : rows) {
    HeldPlan plan = held_plan(row);
    std::string fetched_at = text(row[1], "fetched_at");
    std::shared_ptr<const Json> head;
    if (!needs_items(plan, heads_only, viewed)) {
      head = core.kept_head(Store::Core::Kept{enrolment, plan.revision, fetched_at, plan.digest, plan.signature, nullptr});
    }
    std::optional<std::string> document;
    if (!head) {
      auto documents = core.connection.fetch(PLAN_DOCUMENT, params(enrolment, plan.revision));
      if (documents.empty()) throw halvane::KeyError("plan revision " + std::to_string(plan.revision) + " is not held");
      document = take_text(documents.front().at(0), "document");
    }
    read.plans.push_back(std::move(plan));
    read.heads.push_back(std::move(head));
    read.texts.push_back(std::move(document));
    read.fetched.push_back(std::move(fetched_at));
    lowest = std::min(lowest.value_or(read.plans.back().revision), read.plans.back().revision);
  }
  if (lowest) core.keep_held(enrolment, *lowest);
  core.connection.release_memory();
  return read;
}

// The current enrolment's acknowledged plans, on the worker. The held plans are read again every minute or so: a
// document is read only for a plan whose items the reader needs, or whose head the store does not keep already, and
// what reading grew (the engine's pages, the JSON reader's buffers) goes back each time rather than staying with the
// hub between readings. A plan whose document no longer reads is dropped; the head of one read is kept.
std::vector<HeldPlan> read_acknowledged(const std::shared_ptr<Store::Core>& core, const std::string& enrolment,
                                        bool heads_only, const std::vector<ViewedPlan>& viewed,
                                        Weight weight = Weight::background) {
  AcknowledgedRows read = acknowledged_rows(*core, enrolment, heads_only, viewed, weight);
  std::vector<HeldPlan> readable;
  readable.reserve(read.plans.size());
  for (std::size_t at = 0; at < read.plans.size(); ++at) {
    HeldPlan& plan = read.plans[at];
    if (read.heads[at]) {
      plan.plan = *read.heads[at];
    } else {
      const bool read_whole = needs_items(plan, heads_only, viewed);
      std::optional<std::string>& document = read.texts[at];
      try {
        plan.plan = read_whole ? decode(*document) : decode_head(*document);
      } catch (const halvane::ValueError&) {
        document.reset();
        drop_unreadable(*core, enrolment, plan.revision, read.fetched[at], weight);
        continue;
      }
      document.reset();
      core->keep(Store::Core::Kept{enrolment, plan.revision, std::move(read.fetched[at]), plan.digest, plan.signature,
                                   std::make_shared<const Json>(read_whole ? plan_head(plan.plan) : plan.plan)});
    }
    readable.push_back(std::move(plan));
  }
  halvane::json::release_spare_memory();
  return readable;
}

}  // namespace

Awaitable<std::vector<HeldPlan>> Store::acknowledged(Reading reading, std::vector<ViewedPlan> viewed) {
  auto core = require(core_);
  auto job = [core, heads_only = reading == Reading::heads, viewed = std::move(viewed),
              enrolment = core->current_enrolment()] { return read_acknowledged(core, enrolment, heads_only, viewed); };
  co_return co_await halvane::async::offload(std::move(job));
}

Awaitable<HeldAndLatest> Store::acknowledged_and_latest(std::vector<ViewedPlan> viewed) {
  const Way none;  // the background's weight
  co_return co_await acknowledged_and_latest(std::move(viewed), none);
}

Awaitable<HeldAndLatest> Store::acknowledged_and_latest(std::vector<ViewedPlan> viewed, const Way& way) {
  auto core = require(core_);
  const Weight weight = way.weight();
  const halvane::async::WorkerPool pool = pool_for(*core, weight);
  auto job = [core, viewed = std::move(viewed), enrolment = core->current_enrolment(), weight] {
    HeldAndLatest read;
    read.acknowledged = read_acknowledged(core, enrolment, false, viewed, weight);
    std::optional<Latest> latest = read_latest(core, enrolment, false, weight);
    if (latest) read.latest = latest->head;
    return read;
  };
  co_return co_await halvane::async::offload(std::move(job), pool);
}

Awaitable<std::int64_t> Store::prune_plans(Instant now) {
  auto core = require(core_);
  std::string settled = instant_text(now - KEEP_PREVIOUS_FOR);
  std::string enrolment = core->current_enrolment();
  auto work = [settled = std::move(settled), enrolment = std::move(enrolment)](Connection& connection) {
    Transaction transaction(connection);
    std::int64_t dropped = connection.execute(PRUNE_OTHER_ENROLMENTS, {enrolment});
    if (const auto in_force = single_number(connection.fetch(PLAN_IN_FORCE, {settled}))) {
      const auto confirmed_before = single_number(connection.fetch(CONFIRMED_AT_OR_BEFORE, {*in_force}));
      dropped += connection.execute(PRUNE_BEFORE, {confirmed_before.value_or(*in_force)});
    }
    if (const auto newest = single_number(connection.fetch(NEWEST_ACKNOWLEDGED))) {
      dropped += connection.execute(PRUNE_REPLACED, {*newest});
    }
    transaction.commit();
    return dropped;
  };
  co_return co_await run(core, on_plans(std::move(work)));
}

}  // namespace halvane_agent::store
