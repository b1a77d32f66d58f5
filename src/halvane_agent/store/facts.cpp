// The facts: small values kept by name (the kv table), the clock comparison among them, and the enrolment, whose
// beginning removes every plan and the facts that belong to the enrolment before.
#include "halvane_agent/store/facts.h"

#include <source_location>
#include <utility>

#include "halvane/error_types.h"
#include "halvane/json/member.h"

namespace halvane_agent::store {

namespace {

constexpr std::string_view GET_FACT = "SELECT value FROM kv WHERE key = ?";
// The key is the table's primary key, so writing a fact again replaces its value in place and a
// key never has two rows.
constexpr std::string_view SET_FACT =
    "INSERT INTO kv (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value";
constexpr std::string_view DELETE_FACT = "DELETE FROM kv WHERE key = ?";
// A new enrolment holds no plan of the one before.
constexpr std::string_view DELETE_PLANS = "DELETE FROM plan";

}  // namespace

// Runs directly on the connection it is given, so opening a file can call it before any store
// exists, and reload_enrolment can call it inside its own work. The value is JSON text like every
// fact: a stored number or object throws here instead of passing for an enrolment.
std::string stored_enrolment(Connection& connection) {
  const auto rows = connection.fetch(GET_FACT, {std::string(ENROLMENT_KEY)});
  if (rows.empty()) return "";
  const Json value = json_column(rows.front().at(0), "value");
  if (!value.is_string()) throw halvane::TypeError("the stored enrolment is not a text");
  return value.get<std::string>();
}

// The text goes in as it is given, so it must already be JSON: the readers of kv decode it, and a
// bare word would fail there rather than here.
void write_fact(Connection& connection, const std::string& key, const std::string& encoded) {
  connection.execute(SET_FACT, {key, encoded});
}

// Answered from the core without a query, so a change another process made to the file shows only
// after reload_enrolment.
std::string Store::enrolment() const { return require(core_)->current_enrolment(); }

Awaitable<Json> Store::get(std::string key) {
  co_return co_await fetch(require(core_), GET_FACT, params(std::move(key)), [](std::vector<Row> rows) -> Json {
    // A missing key answers null, which a caller cannot tell from a fact stored as JSON null.
    if (rows.empty()) return nullptr;
    return json_column(rows.front().at(0), "value");
  });
}

Awaitable<std::vector<Json>> Store::get_facts(std::vector<std::string> keys) {
  // All keys are read in one piece of work on the connection. The answer has one value for each
  // key in the order asked, null where there is none, so callers can match them by position.
  auto work = [keys = std::move(keys)](Connection& connection) {
    std::vector<Json> values;
    values.reserve(keys.size());
    for (const std::string& key : keys) {
      const std::vector<Row> rows = connection.fetch(GET_FACT, {key});
      values.push_back(rows.empty() ? Json(nullptr) : json_column(rows.front().at(0), "value"));
    }
    return values;
  };
  co_return co_await run(require(core_), std::move(work));
}

Awaitable<void> Store::set(std::string key, Json value) {
  std::string text = encode(value);
  co_await execute(require(core_), SET_FACT, params(std::move(key), std::move(text)));
}

Awaitable<void> Store::set_facts(std::vector<std::pair<std::string, Json>> facts) {
  std::vector<Params> each;
  each.reserve(facts.size());
  for (auto& [key, value] : facts) each.push_back(params(std::move(key), encode(value)));
  co_await execute_each(require(core_), SET_FACT, std::move(each));
}

Json last_sync_fact(const LastSync& sync) {
  // These member names and forms are the ones last_sync_of requires; a change to one needs the
  // same change to the other.
  Json value = Json::object();
  value["wall"] = halvane::time::isoformat(sync.wall);
  value["boot_id"] = sync.boot_id;
  value["skew_s"] = sync.skew_s;
  value["monotonic_s"] = sync.monotonic_s;
  return value;
}

Awaitable<void> Store::set_last_sync(LastSync sync) { co_await set(std::string(LAST_SYNC_KEY), last_sync_fact(sync)); }

Awaitable<std::optional<LastSync>> Store::last_sync() {
  const Json value = co_await get(std::string(LAST_SYNC_KEY));
  co_return last_sync_of(value);
}

std::optional<LastSync> last_sync_of(const Json& value) {
  // Null is what get answers for a fact never written, so it means no sync yet; anything else
  // malformed throws.
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) throw halvane::TypeError("last_sync is not an object");
  using halvane::json::required_member;
  // The default argument is evaluated where number is called, so required_member receives the line
  // that asked for the member and not a line inside this lambda.
  const auto number = [&](const char* name, std::source_location where = std::source_location::current()) {
    const Json& item = required_member(value, name, {}, where);
    if (!item.is_number()) throw halvane::TypeError(std::string(name) + " is not a number");
    return item.get<double>();
  };
  LastSync sync;
  sync.wall = halvane::time::parse_instant(required_member(value, "wall"));
  const Json& boot_id = required_member(value, "boot_id");
  if (!boot_id.is_string()) throw halvane::TypeError("boot_id is not a text");
  sync.boot_id = boot_id.get<std::string>();
  sync.skew_s = number("skew_s");
  sync.monotonic_s = number("monotonic_s");
  return sync;
}

Awaitable<void> Store::begin_enrolment(std::string prefix, std::vector<std::string> facts) {
  co_await begin_enrolment(std::move(prefix), std::move(facts), nullptr);
}

Awaitable<void> Store::begin_enrolment(std::string prefix, std::vector<std::string> facts, EnrolmentStep step) {
  // Encoded before prefix is moved into the work below; the other way round would encode a
  // moved-from string.
  std::string value = encode(Json(prefix));
  auto work = [core = core_, prefix = std::move(prefix), facts = std::move(facts), value = std::move(value),
               step = std::move(step)](Connection& connection) {
    auto begin = [&] {
      Transaction transaction(connection);
      connection.execute(DELETE_PLANS);
      for (const std::string& name : facts) connection.execute(DELETE_FACT, {name});
      // Written after the deletions, so the new enrolment stays even if the given facts name its
      // own key.
      connection.execute(SET_FACT, {std::string(ENROLMENT_KEY), value});
      // The core changes only after the commit: if a statement or the commit throws, the store
      // goes on holding the old enrolment.
      transaction.commit();
      // Still under the statement lock: no later statement of this store sees the file's new enrolment while the
      // store holds the old one, even when the awaiting task was cancelled meanwhile.
      core->hold_enrolment(prefix);
      core->forget_kept();
    };
    // A given step receives begin and decides when it runs; a step that returns without calling it
    // leaves the enrolment as it was.
    if (step) {
      step(begin);
    } else {
      begin();
    }
    return 0;
  };
  co_await run(require(core_), std::move(work));
}

Awaitable<bool> Store::reload_enrolment() {
  auto work = [core = core_](Connection& connection) {
    std::string stored = stored_enrolment(connection);
    // Compared before the core takes the stored text, since afterwards the two would be equal and
    // the answer always false.
    const bool differed = stored != core->current_enrolment();
    core->hold_enrolment(std::move(stored));
    return differed;
  };
  co_return co_await run(require(core_), std::move(work));
}

}  // namespace halvane_agent::store
