// The journal of moments (the journal table): a moment's start, its attempts and its outcome, the moments left
// unfinished or unreported, and the marks of the server's answers to their reports.
#include <utility>

#include "halvane/error_types.h"
#include "halvane_agent/store/core.h"

namespace halvane_agent::store {

namespace {

// The primary key is the rule with its moment, so a second start inserts nothing and leaves the
// existing row alone, whether it is still started or already finished.
constexpr std::string_view START =
    "INSERT INTO journal (rule_id, fire_at, status, attempts, results) VALUES (?, ?, ?, 1, '[]') "
    "ON CONFLICT DO NOTHING";
constexpr std::string_view RETRY_COUNT =
    "UPDATE journal SET attempts = attempts + 1 WHERE rule_id = ? AND fire_at = ? AND status = ?";
constexpr std::string_view RETRY_READ = "SELECT attempts FROM journal WHERE rule_id = ? AND fire_at = ? AND status = ?";
// Puts in a moment that was never started, complete with its outcome and with 0 attempts. A row
// already there is kept.
constexpr std::string_view RECORD =
    "INSERT INTO journal (rule_id, fire_at, status, attempts, results, completed_at) VALUES (?, ?, ?, 0, ?, ?) "
    "ON CONFLICT DO NOTHING";
// The new values come first here and the key after them, unlike the other statements that take a
// moment's key, so finish builds its own parameter list.
constexpr std::string_view FINISH =
    "UPDATE journal SET status = ?, results = ?, completed_at = ? WHERE rule_id = ? AND fire_at = ? AND status = ?";
// A moment's whole row, as journal_row reads it.
constexpr std::string_view JOURNAL_ROW =
    "SELECT rule_id, fire_at, status, attempts, results, completed_at, reported FROM journal ";
constexpr std::string_view ENTRY = rows_where<JOURNAL_ROW, "WHERE rule_id = ? AND fire_at = ?">;
constexpr std::string_view UNFINISHED = rows_where<JOURNAL_ROW, "WHERE status = ? ORDER BY fire_at">;
// Moments still started are left out, having no outcome to report. The rule breaks ties between
// equal times, so a limit cuts the list at the same place each time.
constexpr std::string_view UNREPORTED =
    rows_where<JOURNAL_ROW, "WHERE reported IS NULL AND status != ? ORDER BY fire_at, rule_id LIMIT ?">;
constexpr std::string_view MARK_REPORTED = "UPDATE journal SET reported = ? WHERE rule_id = ? AND fire_at = ?";

JournalRow journal_row(const Row& row) {
  // Columns are read by position: a column added to JOURNAL_ROW or moved in it needs the same
  // change here and in this count.
  expect_columns(row, 7);
  JournalRow entry;
  const auto rule = Uuid::parse(text(row[0], "rule_id"));
  if (!rule) throw halvane::ValueError("badly formed hexadecimal UUID string");
  entry.rule_id = *rule;
  entry.fire_at = instant(row[1]);
  entry.status = text(row[2], "status");
  entry.attempts = whole_number(row[3], "attempts");
  entry.results = json_column(row[4], "results");
  // Null until the moment has an outcome; reported is likewise null until the server's answer is
  // marked.
  entry.completed_at = maybe_instant(row[5]);
  entry.reported = maybe_text(row[6], "reported");
  return entry;
}

// Rows are found by comparing these texts, so every statement must get its key through the same
// two conversions. The rule comes first, as the placeholders expect.
Params moment_key(const Uuid& rule_id, Instant fire_at) { return {rule_id.text(), instant_text(fire_at)}; }

std::string started() { return std::string(to_text(Status::STARTED)); }

}  // namespace

std::string_view to_text(Status status) {
  return halvane::enum_names::text_of(halvane::enum_names::LOWER<STATUS_NAMES>, status);
}

std::string_view to_text(Reported how) {
  return halvane::enum_names::text_of(halvane::enum_names::LOWER<REPORTED_NAMES>, how);
}

Awaitable<bool> Store::start(Uuid rule_id, Instant fire_at) {
  // Lives in this coroutine's frame until the awaited call is over, which matters because the
  // other overload takes it by reference.
  const Way none;  // the background's weight
  co_return co_await start(rule_id, fire_at, none);
}

Awaitable<bool> Store::start(Uuid rule_id, Instant fire_at, const Way& way) {
  Params parameters = moment_key(rule_id, fire_at);
  parameters.emplace_back(started());
  // One changed row means this call began the moment; zero means it was in the journal already,
  // and the answer is false.
  co_return co_await execute(require(core_), START, std::move(parameters), way.weight()) == 1;
}

Awaitable<std::int64_t> Store::retry(Uuid rule_id, Instant fire_at) {
  Params parameters = moment_key(rule_id, fire_at);
  parameters.emplace_back(started());
  auto work = [parameters = std::move(parameters)](Connection& connection) {
    // Counting and reading back share one transaction, so the number answered is the one this call
    // wrote. After start has written 1, the first retry answers 2.
    Transaction transaction(connection);
    connection.execute(RETRY_COUNT, parameters);
    const auto rows = connection.fetch(RETRY_READ, parameters);
    // No row means the moment was never started or already has its outcome: the update changed
    // nothing and the answer is 0, which no started moment can have.
    const std::int64_t attempts = rows.empty() ? 0 : whole_number(rows.front().at(0), "attempts");
    transaction.commit();
    return attempts;
  };
  co_return co_await run(require(core_), std::move(work));
}

// Counts calls to record and finish that reached their write, even those that then changed no row,
// so it can show that something may have changed but not how many moments ended. Without a core it
// answers 0 instead of throwing.
std::uint64_t Store::moments_finished() const { return core_ ? core_->finished_writes.load() : 0; }

Awaitable<bool> Store::record(Uuid rule_id, Instant fire_at, std::string status, Json results, Instant completed_at) {
  auto core = require(core_);
  // Counted before the write: a write that lands but whose awaiter is cancelled is then counted too.
  ++core->finished_writes;
  Params parameters = moment_key(rule_id, fire_at);
  parameters.emplace_back(std::move(status));
  parameters.emplace_back(encode(results));
  parameters.emplace_back(instant_text(completed_at));
  co_return co_await execute(std::move(core), RECORD, std::move(parameters)) == 1;
}

Awaitable<void> Store::finish(Uuid rule_id, Instant fire_at, std::string status, Json results, Instant completed_at) {
  // The update would accept started as an outcome and set completed_at, yet the moment would still
  // be listed by unfinished and never by unreported.
  if (status == to_text(Status::STARTED)) {
    throw halvane::ValueError("a moment is finished with its outcome, not with started");
  }
  auto core = require(core_);
  ++core->finished_writes;
  // Kept as named texts because the parameters are moved away before the error below may need
  // them.
  const std::string rule = rule_id.text();
  const std::string moment = instant_text(fire_at);
  Params parameters = params(std::move(status), encode(results), instant_text(completed_at), rule, moment, started());
  const std::int64_t changed = co_await execute(std::move(core), FINISH, std::move(parameters));
  // The update matches a started row alone, so finishing twice throws the second time and the
  // first outcome stays.
  if (changed != 1) throw halvane::KeyError("no started moment for rule " + rule + " at " + moment);
}

Awaitable<std::optional<JournalRow>> Store::entry(Uuid rule_id, Instant fire_at) {
  const Way none;  // the background's weight
  co_return co_await entry(rule_id, fire_at, none);
}

Awaitable<std::optional<JournalRow>> Store::entry(Uuid rule_id, Instant fire_at, const Way& way) {
  co_return co_await fetch(require(core_), ENTRY, moment_key(rule_id, fire_at),
                           [](std::vector<Row> rows) -> std::optional<JournalRow> {
                             if (rows.empty()) return std::nullopt;
                             return journal_row(rows.front());
                           },
                           way.weight());
}

Awaitable<std::vector<JournalRow>> Store::unfinished() {
  // The status is the only test, so a moment being carried out right now is listed beside one that
  // an earlier run left behind.
  co_return co_await fetch(require(core_), UNFINISHED, params(started()),
                           [](std::vector<Row> rows) { return records(rows, &journal_row); });
}

Awaitable<std::vector<JournalRow>> Store::unreported(std::int64_t limit) {
  // Takes the earliest first. With three finished moments and a limit of 2, the first call gives
  // the two oldest, and once those are marked the next call gives the third.
  co_return co_await fetch(require(core_), UNREPORTED, params(started(), limit),
                           [](std::vector<Row> rows) { return records(rows, &journal_row); });
}

Awaitable<void> Store::mark_reported(std::vector<Moment> moments, Reported how) {
  // One answer serves the whole list. The mark goes first in each triple, as the statement sets it
  // before naming the row, and it replaces an earlier mark; a moment not in the journal changes
  // nothing.
  const std::string mark(to_text(how));
  std::vector<Params> triples;
  triples.reserve(moments.size());
  for (const Moment& moment : moments)
    triples.push_back(params(mark, moment.rule_id.text(), instant_text(moment.fire_at)));
  co_await execute_each(require(core_), MARK_REPORTED, std::move(triples));
}

}  // namespace halvane_agent::store
