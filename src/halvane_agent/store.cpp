#include "halvane_agent/store.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include <sqlite3.h>

#include "halvane/error_types.h"
#include "halvane/fs/durable.h"
#include "halvane/json/document.h"
#include "halvane/logging.h"

namespace halvane_agent::store {

namespace {

using sqlite::Connection;
using sqlite::Transaction;

using log = halvane::logging::ModuleLogger<"halvane_agent.store">;

// ---- The file ------------------------------------------------------------------------------------------

constexpr std::string_view SCHEMA =
    "CREATE TABLE IF NOT EXISTS plan (\n"
    "    enrolment TEXT NOT NULL,\n"
    "    revision INTEGER NOT NULL,\n"
    "    document TEXT NOT NULL,\n"
    "    fetched_at TEXT NOT NULL,\n"
    "    ack_order INTEGER UNIQUE,\n"
    "    handover_at TEXT,\n"
    "    confirmed INTEGER NOT NULL DEFAULT 1,\n"
    "    digest TEXT,\n"
    "    signature TEXT,\n"
    "    PRIMARY KEY (enrolment, revision)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS journal (\n"
    "    rule_id TEXT NOT NULL,\n"
    "    fire_at TEXT NOT NULL,\n"
    "    status TEXT NOT NULL,\n"
    "    attempts INTEGER NOT NULL,\n"
    "    results TEXT NOT NULL,\n"
    "    completed_at TEXT,\n"
    "    reported TEXT,\n"
    "    PRIMARY KEY (rule_id, fire_at)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS journal_unreported ON journal (fire_at) WHERE reported IS NULL;\n"
    "CREATE TABLE IF NOT EXISTS audio (\n"
    "    sha256 TEXT PRIMARY KEY,\n"
    "    path TEXT NOT NULL,\n"
    "    bytes INTEGER NOT NULL,\n"
    "    last_used TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS kv (\n"
    "    key TEXT PRIMARY KEY,\n"
    "    value TEXT NOT NULL\n"
    ");\n";

// The step that brings a file from version N-1 to N, for N = 2, 3, 4. Only `plan` ever changed.
struct Migration {
  int version;
  std::string_view script;
};
constexpr std::array<Migration, 3> MIGRATIONS = {{
    {2, "ALTER TABLE plan ADD COLUMN confirmed INTEGER NOT NULL DEFAULT 1;"},
    {3,
     "CREATE TABLE plan_by_enrolment (\n"
     "    enrolment TEXT NOT NULL,\n"
     "    revision INTEGER NOT NULL,\n"
     "    document TEXT NOT NULL,\n"
     "    fetched_at TEXT NOT NULL,\n"
     "    ack_order INTEGER UNIQUE,\n"
     "    handover_at TEXT,\n"
     "    confirmed INTEGER NOT NULL DEFAULT 1,\n"
     "    PRIMARY KEY (enrolment, revision)\n"
     ");\n"
     "INSERT INTO plan_by_enrolment (enrolment, revision, document, fetched_at, ack_order, handover_at, confirmed)\n"
     "    SELECT '', revision, document, fetched_at, ack_order, handover_at, confirmed FROM plan;\n"
     "DROP TABLE plan;\n"
     "ALTER TABLE plan_by_enrolment RENAME TO plan;"},
    {4, "ALTER TABLE plan ADD COLUMN digest TEXT;\nALTER TABLE plan ADD COLUMN signature TEXT;"},
}};

// Stored JSON is our own writing; the bound only keeps a damaged file from exhausting memory.
constexpr std::size_t STORED_JSON_LIMIT = std::size_t{1} << 30;

// ---- Statements ----------------------------------------------------------------------------------------

constexpr std::string_view GET_FACT = "SELECT value FROM kv WHERE key = ?";
constexpr std::string_view SET_FACT =
    "INSERT INTO kv (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value";
constexpr std::string_view DELETE_FACT = "DELETE FROM kv WHERE key = ?";
constexpr std::string_view DELETE_PLANS = "DELETE FROM plan";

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
constexpr std::string_view LATEST_PLAN =
    "SELECT revision, document, fetched_at, handover_at, confirmed, digest, signature FROM plan "
    "WHERE enrolment = ? ORDER BY revision DESC LIMIT 1";
constexpr std::string_view LATEST_PLAN_HEAD =
    "SELECT revision, fetched_at, handover_at, confirmed, digest, signature FROM plan "
    "WHERE enrolment = ? ORDER BY revision DESC LIMIT 1";
constexpr std::string_view PLAN_DOCUMENT = "SELECT document FROM plan WHERE enrolment = ? AND revision = ?";
// Without their documents: a busy plan's is megabytes, and a reader that keeps its items' view needs only its head.
constexpr std::string_view ACKNOWLEDGED_PLANS =
    "SELECT revision, fetched_at, handover_at, confirmed, digest, signature FROM plan "
    "WHERE enrolment = ? AND ack_order IS NOT NULL ORDER BY ack_order";
// A plan whose stored text no longer reads, as that reading found it (a plan saved again since stays).
constexpr std::string_view DROP_UNREADABLE = "DELETE FROM plan WHERE enrolment = ? AND revision = ? AND fetched_at = ?";
constexpr std::string_view PRUNE_OTHER_ENROLMENTS = "DELETE FROM plan WHERE enrolment != ?";
constexpr std::string_view PLAN_IN_FORCE = "SELECT max(ack_order) FROM plan WHERE handover_at <= ?";
constexpr std::string_view CONFIRMED_AT_OR_BEFORE =
    "SELECT max(ack_order) FROM plan WHERE ack_order <= ? AND confirmed = 1";
constexpr std::string_view PRUNE_BEFORE = "DELETE FROM plan WHERE ack_order < ?";
constexpr std::string_view NEWEST_ACKNOWLEDGED = "SELECT max(revision) FROM plan WHERE ack_order IS NOT NULL";
constexpr std::string_view PRUNE_REPLACED = "DELETE FROM plan WHERE ack_order IS NULL AND revision < ?";

constexpr std::string_view START =
    "INSERT INTO journal (rule_id, fire_at, status, attempts, results) VALUES (?, ?, ?, 1, '[]') "
    "ON CONFLICT DO NOTHING";
constexpr std::string_view RETRY_COUNT =
    "UPDATE journal SET attempts = attempts + 1 WHERE rule_id = ? AND fire_at = ? AND status = ?";
constexpr std::string_view RETRY_READ = "SELECT attempts FROM journal WHERE rule_id = ? AND fire_at = ? AND status = ?";
constexpr std::string_view RECORD =
    "INSERT INTO journal (rule_id, fire_at, status, attempts, results, completed_at) VALUES (?, ?, ?, 0, ?, ?) "
    "ON CONFLICT DO NOTHING";
constexpr std::string_view FINISH =
    "UPDATE journal SET status = ?, results = ?, completed_at = ? WHERE rule_id = ? AND fire_at = ? AND status = ?";
constexpr std::string_view ENTRY =
    "SELECT rule_id, fire_at, status, attempts, results, completed_at, reported FROM journal "
    "WHERE rule_id = ? AND fire_at = ?";
constexpr std::string_view UNFINISHED =
    "SELECT rule_id, fire_at, status, attempts, results, completed_at, reported FROM journal "
    "WHERE status = ? ORDER BY fire_at";
constexpr std::string_view UNREPORTED =
    "SELECT rule_id, fire_at, status, attempts, results, completed_at, reported FROM journal "
    "WHERE reported IS NULL AND status != ? ORDER BY fire_at, rule_id LIMIT ?";
constexpr std::string_view MARK_REPORTED = "UPDATE journal SET reported = ? WHERE rule_id = ? AND fire_at = ?";

constexpr std::string_view PUT_AUDIO =
    "INSERT INTO audio (sha256, path, bytes, last_used) VALUES (?, ?, ?, ?) ON CONFLICT (sha256) DO UPDATE SET "
    "path = excluded.path, bytes = excluded.bytes, last_used = excluded.last_used";
constexpr std::string_view GET_AUDIO = "SELECT sha256, path, bytes, last_used FROM audio WHERE sha256 = ?";
constexpr std::string_view TOUCH_AUDIO = "UPDATE audio SET last_used = ? WHERE sha256 = ?";
constexpr std::string_view FORGET_AUDIO = "DELETE FROM audio WHERE sha256 = ?";
constexpr std::string_view UNUSED_AUDIO = "SELECT sha256, path, bytes, last_used FROM audio WHERE last_used < ?";

// ---- Encoding ------------------------------------------------------------------------------------------

// JSON that reads back as it was written: a non-finite number would be written as NaN or Infinity, which no
// JSON reader takes back, so it is refused before anything is stored.
void require_finite(const Json& value) {
  if (value.is_number_float()) {
    if (!std::isfinite(value.get<double>()))
      throw halvane::ValueError("Out of range float values are not JSON compliant");
  } else if (value.is_structured()) {
    for (const auto& item : value) require_finite(item);
  }
}

std::string encode(const Json& value) {
  require_finite(value);
  return halvane::json::dumps(value);
}

Json decode(std::string_view text) { return halvane::json::parse(text, STORED_JSON_LIMIT); }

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

std::string instant_text(Instant moment) { return halvane::time::utc_text(moment); }
// Builds a parameter list outside any braced list (which some compilers mishandle inside co_await).
template <class... Values>
Params params(Values&&... values) {
  Params out;
  out.reserve(sizeof...(values));
  (out.emplace_back(std::forward<Values>(values)), ...);
  return out;
}

Param optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

// ---- Row readers: strict, neither skipping nor repairing a value ----------------------------------------

void expect_columns(const Row& row, std::size_t count) {
  if (row.size() != count)
    throw halvane::ValueError("a row of " + std::to_string(row.size()) + " values where " + std::to_string(count) +
                              " were expected");
}

const std::string* text_of(const Value& value) { return std::get_if<std::string>(&value); }

std::int64_t whole_number(const Value& value, std::string_view column) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) return *number;
  if (const auto* text = text_of(value)) {
    std::string_view digits = *text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    std::int64_t result = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
      if (c < '0' || c > '9' || result > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) {
        ok = false;
        break;
      }
      result = result * 10 + (c - '0');
    }
    if (ok) return negative ? -result : result;
  }
  throw halvane::ValueError(std::string(column) + " is not a whole number");
}

Instant instant(const Value& value) {
  const auto* text = text_of(value);
  if (text == nullptr) throw halvane::ValueError("not an instant");
  return halvane::time::parse_instant(std::string_view(*text));
}

std::optional<Instant> maybe_instant(const Value& value) {
  if (std::holds_alternative<std::nullptr_t>(value)) return std::nullopt;
  return instant(value);
}

std::string text(const Value& value, std::string_view column) {
  if (const auto* stored = text_of(value)) return *stored;
  throw halvane::TypeError(std::string(column) + " is not a text");
}

// The same, moved out of a row that is read no more: a stored plan is megabytes.
std::string take_text(Value& value, std::string_view column) {
  if (auto* stored = std::get_if<std::string>(&value)) return std::move(*stored);
  return text(value, column);
}

std::optional<std::string> maybe_text(const Value& value, std::string_view column) {
  if (std::holds_alternative<std::nullptr_t>(value)) return std::nullopt;
  return text(value, column);
}

Json json_column(const Value& value, std::string_view column) { return decode(text(value, column)); }

// A held plan's row of ACKNOWLEDGED_PLANS, every field but its document.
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

JournalRow journal_row(const Row& row) {
  expect_columns(row, 7);
  JournalRow entry;
  const auto rule = Uuid::parse(text(row[0], "rule_id"));
  if (!rule) throw halvane::ValueError("badly formed hexadecimal UUID string");
  entry.rule_id = *rule;
  entry.fire_at = instant(row[1]);
  entry.status = text(row[2], "status");
  entry.attempts = whole_number(row[3], "attempts");
  entry.results = json_column(row[4], "results");
  entry.completed_at = maybe_instant(row[5]);
  entry.reported = maybe_text(row[6], "reported");
  return entry;
}

AudioFile audio_file(const Row& row) {
  expect_columns(row, 4);
  AudioFile file;
  file.sha256 = text(row[0], "sha256");
  file.path = std::filesystem::path(text(row[1], "path"));
  file.bytes = whole_number(row[2], "bytes");
  file.last_used = instant(row[3]);
  return file;
}

template <class Record>
std::vector<Record> records(const std::vector<Row>& rows, Record (*reader)(const Row&)) {
  std::vector<Record> out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.push_back(reader(row));
  return out;
}

// The one value of an aggregate query's one row; none for NULL.
std::optional<std::int64_t> single_number(const std::vector<Row>& rows) {
  if (rows.empty() || rows.front().empty() || std::holds_alternative<std::nullptr_t>(rows.front().front())) {
    return std::nullopt;
  }
  return whole_number(rows.front().front(), "value");
}

// The stored enrolment, "" when none was ever begun.
std::string stored_enrolment(Connection& connection) {
  const auto rows = connection.fetch(GET_FACT, {std::string(ENROLMENT_KEY)});
  if (rows.empty()) return "";
  const Json value = json_column(rows.front().at(0), "value");
  if (!value.is_string()) throw halvane::TypeError("the stored enrolment is not a text");
  return value.get<std::string>();
}

// ---- Opening -------------------------------------------------------------------------------------------

// The file is made owner-only before the engine first writes to it; its -wal and -shm files take its mode.
void create_owner_only(const std::filesystem::path& path) {
  std::error_code error;
  if (std::filesystem::exists(path, error)) return;
  { std::ofstream created(path, std::ios::binary | std::ios::app); }
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, error);
}

struct Opened {
  Connection connection;
  std::string enrolment;
};

// What the owner is told of a store that cannot be used whole: nothing in it is lost for good, since the server
// holds every plan.
constexpr std::string_view MOVE_ASIDE =
    "move the file aside and start the hub again: it fetches its plans from the server again";
// The first bytes of every database file.
constexpr std::string_view DATABASE_HEADER{"SQLite format 3\0", 16};

[[noreturn]] void refuse_foreign(const std::filesystem::path& path) {
  throw halvane::RuntimeError(path.string() + " is not a store of this hub; " + std::string(MOVE_ASIDE));
}

// The engine takes a file shorter than its header for an empty database and writes a new store over it, so a
// file that holds anything but a database is refused here, before the engine opens it, and left as it is.
void require_database(const std::filesystem::path& path) {
  std::optional<std::string> start;
  try {
    start = halvane::fs::read_small_file(path, DATABASE_HEADER.size());
  } catch (const halvane::fs::NotRegularFileError&) {
    refuse_foreign(path);
  }
  if (start && !start->empty() && !start->starts_with(DATABASE_HEADER)) refuse_foreign(path);
}

// Damage in the file, told with the way out: nothing in it is lost for good, since the server holds every plan.
void say_damaged(const std::filesystem::path& path, const std::string& problem) {
  log().error("agent.store_damaged",
              {{"path", path.string()}, {"problem", problem}, {"next", std::string(MOVE_ASIDE)}});
}

// Damage that keeps the file from opening at all: told as a damaged page is, and refused with the way out. The
// file is left as it is, for whoever wants to look at it.
[[noreturn]] void refuse_damaged(const std::filesystem::path& path, const std::string& problem) {
  say_damaged(path, problem);
  throw halvane::RuntimeError(path.string() + " is damaged (" + problem + "); " + std::string(MOVE_ASIDE));
}

// A damaged page does not stop the hub: what can still be read serves. Answers what the page check found, or
// nothing when the pages are whole.
std::optional<std::string> check_pages(Connection& connection) {
  try {
    const auto rows = connection.fetch("PRAGMA quick_check");
    const std::string* first = rows.empty() ? nullptr : text_of(rows.front().at(0));
    if (rows.size() == 1 && first != nullptr && *first == "ok") return std::nullopt;
    return first != nullptr ? *first : "no answer";
  } catch (const DatabaseError& error) {
    if (error.code() != SQLITE_CORRUPT) throw;
    return error.what();
  }
}

// `damage` is what the page check found, when it found anything.
Opened open_checked(const std::filesystem::path& path, std::optional<std::string>& damage) {
  create_owner_only(path);
  Connection connection = Connection::open(path.string());
  // The busy wait first: switching to write-ahead logging needs the file to itself for a moment, and another
  // process in it (`status`, a second command) must be waited for rather than fail the start.
  connection.exec("PRAGMA busy_timeout=5000");
  connection.exec("PRAGMA journal_mode=WAL");
  connection.exec("PRAGMA synchronous=FULL");
  // A small page cache: writing a plan's row, or acknowledging it (which writes the row again), passes megabytes
  // through the cache, and the default one (2 MB) would fill up beside the row's own copies at the hub's busiest
  // moment; the rest of the file is small.
  connection.exec("PRAGMA cache_size=-256");
  damage = check_pages(connection);
  const std::int64_t version = single_number(connection.fetch("PRAGMA user_version")).value_or(0);
  if (version > SCHEMA_VERSION) {
    connection.close();
    throw halvane::RuntimeError(path.string() + " was written by a newer hub (schema " + std::to_string(version) +
                                "); install that version again, or move the file aside to start afresh");
  }
  if (version >= 1) {
    for (const Migration& step : MIGRATIONS) {
      if (step.version <= version) continue;
      // Each step lands whole with its version number, or not at all.
      try {
        connection.exec("BEGIN; " + std::string(step.script) + " PRAGMA user_version=" + std::to_string(step.version) +
                        "; COMMIT;");
      } catch (const std::exception&) {
        if (!connection.autocommit()) {
          try {
            connection.exec("ROLLBACK");
          } catch (const std::exception&) {
            // Closing the connection below abandons the transaction all the same.
          }
        }
        throw;  // the connection is released as it goes out of scope
      }
    }
  }
  connection.exec(SCHEMA);
  // Written only when it differs: a file that turns out damaged further on is then left as it was.
  if (version != SCHEMA_VERSION) connection.exec("PRAGMA user_version=" + std::to_string(SCHEMA_VERSION));
  std::string enrolment = stored_enrolment(connection);
  return Opened{std::move(connection), std::move(enrolment)};
}

// How often a store removed while it was being opened (by a command that made it and found nobody in it) is
// opened afresh.
constexpr int OPEN_ATTEMPTS = 3;

Opened open_file(const std::filesystem::path& path) {
  for (int attempt = 1;; ++attempt) {
    require_database(path);
    std::optional<std::string> damage;
    Opened opened;
    try {
      opened = open_checked(path, damage);
    } catch (const DatabaseError& error) {
      // A file that starts like a database but is none (a damaged header, say) is no store either.
      if (error.code() == SQLITE_NOTADB) refuse_foreign(path);
      if (error.code() == SQLITE_CORRUPT) refuse_damaged(path, damage.value_or(error.what()));
      if (damage) say_damaged(path, *damage);
      throw;
    }
    // Once open and read, the file is held against removal (see remove_unused); one removed before that is let go
    // and the store opened again at its path.
    if (attempt < OPEN_ATTEMPTS && opened.connection.moved()) continue;
    if (damage) say_damaged(path, *damage);
    return opened;
  }
}

}  // namespace

std::string_view reported_text(Reported how) {
  switch (how) {
    case Reported::accepted:
      return "accepted";
    case Reported::duplicate:
      return "duplicate";
    case Reported::refused:
      return "refused";
  }
  throw halvane::ValueError("not a report mark");
}

bool remove_unused(const std::filesystem::path& path) {
  Connection connection;
  try {
    connection = Connection::open(path.string(), false);
  } catch (const DatabaseError& error) {
    if (error.code() == SQLITE_CANTOPEN) return false;  // nothing there
    throw;
  }
  // The whole file to this connection, at once or not at all: a store open anywhere else (open and read once, as
  // every store is) holds the file shared for as long as it is open, and is left alone.
  connection.keep_log_file();
  connection.exec("PRAGMA locking_mode=EXCLUSIVE");
  try {
    connection.exec("BEGIN EXCLUSIVE");
  } catch (const DatabaseError& error) {
    if (error.code() == SQLITE_BUSY) return false;
    throw;
  }
  // Removed while held, so that nobody opens it in between: one who opened it meanwhile and waits for it finds it
  // gone once open (Store::open then opens a new one). Where an open file cannot be removed (Windows), the rest
  // goes right after the connection is closed, and stays when anybody opened it in that moment.
  const std::string name = path.string();
  const std::array<std::string, 3> files = {name, name + "-wal", name + "-shm"};
  std::size_t removed = 0;
  auto remove_from = [&files, &removed] {
    for (; removed < files.size(); ++removed) {
      try {
        halvane::fs::remove_if_exists(files[removed]);
      } catch (const halvane::fs::SystemError&) {
        return;
      }
    }
  };
  remove_from();
  connection.close();
  if (removed < files.size()) remove_from();
  return removed > 0;
}

// ---- Records and governing -----------------------------------------------------------------------------

bool HeldPlan::holds_rule(const Uuid& rule_id) const {
  if (!plan.is_object()) return false;
  const auto entries = plan.find("entries");
  if (entries == plan.end() || !entries->is_array()) return false;
  const std::string wanted = rule_id.text();
  for (const Json& item : *entries) {
    if (!item.is_object()) continue;
    const auto id = item.find("rule_id");
    if (id != item.end() && id->is_string() && id->get_ref<const std::string&>() == wanted) return true;
  }
  return false;
}

const HeldPlan* governing(const std::vector<HeldPlan>& acknowledged, Instant fire_at,
                          const std::optional<Uuid>& rule_id) {
  std::size_t chosen = acknowledged.size();
  for (std::size_t position = acknowledged.size(); position-- > 0;) {
    const auto& handover = acknowledged[position].handover_at;
    if (handover && *handover <= fire_at) {
      chosen = position;
      break;
    }
  }
  if (chosen == acknowledged.size()) return nullptr;
  if (!rule_id) return &acknowledged[chosen];
  for (std::size_t position = chosen; position >= 1; --position) {
    const HeldPlan& plan = acknowledged[position];
    if (plan.confirmed || plan.holds_rule(*rule_id)) return &plan;
  }
  return &acknowledged.front();
}

// ---- The store -----------------------------------------------------------------------------------------

struct Store::Core {
  std::filesystem::path path;  // the file, as opened (named in what the store logs)
  // The statement lock: held by the worker thread that uses the connection, for one statement or transaction.
  std::mutex lock;
  Connection connection;
  // The enrolment is written under the statement lock (right after the commit that changed it) and read on
  // the event loop, so it has a small lock of its own that a long statement never holds.
  mutable std::mutex enrolment_lock;
  std::string enrolment;

  std::string current_enrolment() const {
    std::lock_guard guard(enrolment_lock);
    return enrolment;
  }
  void hold_enrolment(std::string value) {
    std::lock_guard guard(enrolment_lock);
    enrolment = std::move(value);
  }

  // The head of the plan saved or read last (its document without the lists of items), with what names its
  // row, so that the latest plan is neither read nor parsed again while it stays the latest just to read a few
  // of its members: a plan is large and its reading long. Guarded by its own lock, so parsing and writing
  // happen outside the statement lock.
  struct Kept {
    std::string enrolment;
    std::int64_t revision = 0;
    std::string fetched_at;
    std::optional<std::string> digest;
    std::optional<std::string> signature;
    std::shared_ptr<const Json> head;
  };
  std::mutex kept_lock;
  std::optional<Kept> kept;
  // The stored form's size last written: the first guess at the next one's.
  std::size_t document_bytes = 0;

  std::shared_ptr<const Json> kept_head(const Kept& row) {
    std::lock_guard guard(kept_lock);
    if (!kept || kept->enrolment != row.enrolment || kept->revision != row.revision ||
        kept->fetched_at != row.fetched_at || kept->digest != row.digest || kept->signature != row.signature) {
      return nullptr;
    }
    return kept->head;
  }
  void keep(Kept row) {
    std::lock_guard guard(kept_lock);
    kept = std::move(row);
  }
  void forget_kept() {
    std::lock_guard guard(kept_lock);
    kept.reset();
  }
};

namespace {

std::shared_ptr<Store::Core> require(const std::shared_ptr<Store::Core>& core) {
  if (!core) throw DatabaseError("Cannot operate on a closed database.", SQLITE_MISUSE);
  return core;
}

// A held plan whose stored text no longer reads (a byte gone bad on the card, say) would stop every reader of the
// held plans for good: it is held no more, so that the server's plan is fetched and kept again and every other
// plan still serves. Its row goes (the server holds the plan; a rotten copy is worth nothing), and the one who
// finds it first says so. Called on a worker, without the statement lock.
void drop_unreadable(Store::Core& core, const std::string& enrolment, std::int64_t revision,
                     const std::string& fetched_at) {
  std::int64_t dropped = 0;
  {
    std::lock_guard guard(core.lock);
    dropped = core.connection.execute(DROP_UNREADABLE, {enrolment, revision, fetched_at});
  }
  core.forget_kept();
  if (dropped == 0) return;
  log().error("agent.stored_plan_unreadable",
              {{"path", core.path.string()},
               {"revision", revision},
               {"next", "no longer held: the server's plan is fetched and kept again"}});
}

// Runs `work` on a worker thread while the statement lock is held; then, with the lock released, `after`
// turns its raw answer into what the caller gets (rows into records), still off the event loop.
//
// Every closure handed to an awaitable here and below is a named local, never a temporary inside the co_await
// expression: g++ 12 destroys a capturing closure (or an aggregate) that is a temporary there twice.
template <class Work, class After>
auto run(std::shared_ptr<Store::Core> core, Work work, After after)
    -> Awaitable<std::invoke_result_t<After&, std::invoke_result_t<Work&, Connection&>>> {
  auto job = [core = std::move(core), work = std::move(work), after = std::move(after)]() mutable {
    auto raw = [&] {
      std::lock_guard guard(core->lock);
      return work(core->connection);
    }();
    return after(std::move(raw));
  };
  return halvane::async::offload(std::move(job));
}

template <class Work>
auto run(std::shared_ptr<Store::Core> core, Work work) -> Awaitable<std::invoke_result_t<Work&, Connection&>> {
  auto job = [core = std::move(core), work = std::move(work)]() mutable {
    std::lock_guard guard(core->lock);
    return work(core->connection);
  };
  return halvane::async::offload(std::move(job));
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

Awaitable<std::int64_t> execute(std::shared_ptr<Store::Core> core, std::string_view statement, Params parameters) {
  auto work = [statement, parameters = std::move(parameters)](Connection& connection) {
    return connection.execute(statement, parameters);
  };
  return run(std::move(core), std::move(work));
}

template <class After>
auto fetch(std::shared_ptr<Store::Core> core, std::string_view statement, Params parameters, After after)
    -> Awaitable<std::invoke_result_t<After&, std::vector<Row>>> {
  auto work = [statement, parameters = std::move(parameters)](Connection& connection) {
    return connection.fetch(statement, parameters);
  };
  return run(std::move(core), std::move(work), std::move(after));
}

Params moment_key(const Uuid& rule_id, Instant fire_at) { return {rule_id.text(), instant_text(fire_at)}; }

}  // namespace

Store::Store(std::shared_ptr<Core> core) : core_(std::move(core)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;  // a connection never closed is released with the last job that holds it

Awaitable<Store> Store::open(std::filesystem::path path) {
  auto job = [path] { return open_file(path); };
  Opened opened = co_await halvane::async::offload(std::move(job));
  auto core = std::make_shared<Core>();
  core->path = std::move(path);
  core->connection = std::move(opened.connection);
  core->enrolment = std::move(opened.enrolment);
  co_return Store(std::move(core));
}

Awaitable<void> Store::close() {
  if (!core_) co_return;
  co_await run(core_, [](Connection& connection) {
    connection.close();
    return 0;
  });
}

// ---- Facts and enrolments -------------------------------------------------------------------------------

std::string Store::enrolment() const { return require(core_)->current_enrolment(); }

Awaitable<Json> Store::get(std::string key) {
  co_return co_await fetch(require(core_), GET_FACT, params(std::move(key)), [](std::vector<Row> rows) -> Json {
    if (rows.empty()) return nullptr;
    return json_column(rows.front().at(0), "value");
  });
}

Awaitable<void> Store::set(std::string key, Json value) {
  std::string text = encode(value);
  co_await execute(require(core_), SET_FACT, params(std::move(key), std::move(text)));
}

Awaitable<void> Store::set_last_sync(LastSync sync) {
  Json value = Json::object();
  value["wall"] = halvane::time::isoformat(sync.wall);
  value["boot_id"] = sync.boot_id;
  value["skew_s"] = sync.skew_s;
  value["monotonic_s"] = sync.monotonic_s;
  co_await set(std::string(LAST_SYNC_KEY), std::move(value));
}

Awaitable<std::optional<LastSync>> Store::last_sync() {
  const Json value = co_await get(std::string(LAST_SYNC_KEY));
  if (value.is_null()) co_return std::nullopt;
  if (!value.is_object()) throw halvane::TypeError("last_sync is not an object");
  const auto member = [&](const char* name) -> const Json& {
    const auto found = value.find(name);
    if (found == value.end()) throw halvane::KeyError(std::string("'") + name + "'");
    return *found;
  };
  const auto number = [&](const char* name) {
    const Json& item = member(name);
    if (!item.is_number()) throw halvane::TypeError(std::string(name) + " is not a number");
    return item.get<double>();
  };
  LastSync sync;
  sync.wall = halvane::time::parse_instant(member("wall"));
  const Json& boot_id = member("boot_id");
  if (!boot_id.is_string()) throw halvane::TypeError("boot_id is not a text");
  sync.boot_id = boot_id.get<std::string>();
  sync.skew_s = number("skew_s");
  sync.monotonic_s = number("monotonic_s");
  co_return sync;
}

Awaitable<void> Store::begin_enrolment(std::string prefix, std::vector<std::string> facts) {
  co_await begin_enrolment(std::move(prefix), std::move(facts), nullptr);
}

Awaitable<void> Store::begin_enrolment(std::string prefix, std::vector<std::string> facts, EnrolmentStep step) {
  std::string value = encode(Json(prefix));
  auto work = [core = core_, prefix = std::move(prefix), facts = std::move(facts), value = std::move(value),
               step = std::move(step)](Connection& connection) {
    auto begin = [&] {
      Transaction transaction(connection);
      connection.execute(DELETE_PLANS);
      for (const std::string& name : facts) connection.execute(DELETE_FACT, {name});
      connection.execute(SET_FACT, {std::string(ENROLMENT_KEY), value});
      transaction.commit();
      // Still under the statement lock: no later statement of this store sees the file's new enrolment while the
      // store holds the old one, even when the awaiting task was cancelled meanwhile.
      core->hold_enrolment(prefix);
      core->forget_kept();
    };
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
    const bool differed = stored != core->current_enrolment();
    core->hold_enrolment(std::move(stored));
    return differed;
  };
  co_return co_await run(require(core_), std::move(work));
}

// ---- Plans ---------------------------------------------------------------------------------------------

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

Awaitable<void> Store::save_plan(std::shared_ptr<HeldPlan> held) {
  auto core = require(core_);
  Core::Kept row{core->current_enrolment(), held->revision, instant_text(held->fetched_at), held->digest,
                 held->signature,           nullptr};
  // The stored form of a plan takes milliseconds to write, so it is written on the worker too, outside the
  // statement lock.
  auto job = [core, row = std::move(row), held = std::move(held)]() mutable {
    std::string document;
    const bool taken = held->document != nullptr;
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
    {
      std::lock_guard guard(core->lock);
      const std::size_t written = document.size();
      // The text moves into the statement's parameters rather than being copied: it is megabytes.
      Params parameters = params(row.enrolment, row.revision, std::move(document), row.fetched_at,
                                 optional_text(row.digest), optional_text(row.signature));
      core->connection.execute(SAVE_PLAN, parameters);
      document = std::move(std::get<std::string>(parameters[2]));
      // Writing the plan filled the page cache to its limit; plans come seldom, so the pages go back now.
      core->connection.release_memory();
      std::lock_guard kept_guard(core->kept_lock);
      core->document_bytes = written;
    }
    {
      std::lock_guard guard(core->kept_lock);
      core->kept = std::move(row);
    }
    // What the caller reads of the plan from now on is the stored text read again: the same plan, as a hub
    // that starts holding it reads it.
    if (taken) {
      held->document = std::make_shared<const halvane::json::Document>(
          halvane::json::Document::taking(std::move(document), STORED_JSON_LIMIT));
    }
    held.reset();  // the caller holds the plan alone again once this returns
    return 0;
  };
  co_await halvane::async::offload(std::move(job));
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
    for (const auto& [key, text] : texts) connection.execute(SET_FACT, {key, text});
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
std::optional<Latest> read_latest(const std::shared_ptr<Store::Core>& core, const std::string& enrolment, bool whole) {
  for (;;) {
    std::vector<Row> rows;
    std::optional<std::string> document_text;
    Store::Core::Kept row;
    {
      std::lock_guard guard(core->lock);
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
    const Row& head_row = rows.front();
    Latest latest;
    latest.plan.revision = row.revision;
    latest.plan.fetched_at = instant(head_row[1]);
    latest.plan.handover_at = maybe_instant(head_row[2]);
    latest.plan.confirmed = whole_number(head_row[3], "confirmed") != 0;
    latest.plan.digest = row.digest;
    latest.plan.signature = row.signature;
    if (document_text) {
      Json document;
      try {
        document = whole ? decode(*document_text) : decode_head(*document_text);
      } catch (const halvane::ValueError&) {
        document_text.reset();
        drop_unreadable(*core, enrolment, row.revision, row.fetched_at);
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
        std::lock_guard guard(core->lock);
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

Awaitable<std::vector<HeldPlan>> Store::acknowledged(Reading reading, std::vector<ViewedPlan> viewed) {
  auto core = require(core_);
  // The held plans are read again every minute or so: a document is read only for a plan whose items the reader
  // needs, or whose head the store does not keep already, and what reading grew (the engine's pages, the JSON
  // reader's buffers) goes back each time rather than staying with the hub between readings.
  auto job = [core, reading, viewed = std::move(viewed), enrolment = core->current_enrolment()] {
    // A confirmed plan the caller has viewed needs nothing from its items: an unconfirmed one does, since which
    // plan governs a moment then depends on the rules it names.
    auto whole = [reading, &viewed](const HeldPlan& plan) {
      if (reading == Reading::heads) return false;
      return !(plan.confirmed && plan.digest && std::ranges::any_of(viewed, [&plan](const ViewedPlan& seen) {
                 return seen.revision == plan.revision && seen.digest == *plan.digest;
               }));
    };
    std::vector<HeldPlan> plans;
    std::vector<std::shared_ptr<const Json>> heads;  // the head kept for a plan, when it is the one kept
    std::vector<std::optional<std::string>> texts;   // a document read, for a plan that needs it
    std::vector<std::string> fetched;                // each row's fetched_at as stored
    {
      std::lock_guard guard(core->lock);
      const std::vector<Row> rows = core->connection.fetch(ACKNOWLEDGED_PLANS, params(enrolment));
      for (const Row& row : rows) {
        HeldPlan plan = held_plan(row);
        std::string fetched_at = text(row[1], "fetched_at");
        std::shared_ptr<const Json> head;
        if (!whole(plan)) {
          head = core->kept_head(Core::Kept{enrolment, plan.revision, fetched_at, plan.digest, plan.signature, nullptr});
        }
        std::optional<std::string> document;
        if (!head) {
          auto documents = core->connection.fetch(PLAN_DOCUMENT, params(enrolment, plan.revision));
          if (documents.empty())
            throw halvane::KeyError("plan revision " + std::to_string(plan.revision) + " is not held");
          document = take_text(documents.front().at(0), "document");
        }
        plans.push_back(std::move(plan));
        heads.push_back(std::move(head));
        texts.push_back(std::move(document));
        fetched.push_back(std::move(fetched_at));
      }
      core->connection.release_memory();
    }
    std::vector<HeldPlan> readable;
    readable.reserve(plans.size());
    for (std::size_t at = 0; at < plans.size(); ++at) {
      HeldPlan& plan = plans[at];
      if (heads[at]) {
        plan.plan = *heads[at];
      } else {
        try {
          plan.plan = whole(plan) ? decode(*texts[at]) : decode_head(*texts[at]);
        } catch (const halvane::ValueError&) {
          texts[at].reset();
          drop_unreadable(*core, enrolment, plan.revision, fetched[at]);
          continue;
        }
        texts[at].reset();
      }
      readable.push_back(std::move(plan));
    }
    halvane::json::release_spare_memory();
    return readable;
  };
  co_return co_await halvane::async::offload(std::move(job));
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

// ---- Journal -------------------------------------------------------------------------------------------

Awaitable<bool> Store::start(Uuid rule_id, Instant fire_at) {
  Params parameters = moment_key(rule_id, fire_at);
  parameters.emplace_back(std::string(STARTED));
  co_return co_await execute(require(core_), START, std::move(parameters)) == 1;
}

Awaitable<std::int64_t> Store::retry(Uuid rule_id, Instant fire_at) {
  Params parameters = moment_key(rule_id, fire_at);
  parameters.emplace_back(std::string(STARTED));
  auto work = [parameters = std::move(parameters)](Connection& connection) {
    Transaction transaction(connection);
    connection.execute(RETRY_COUNT, parameters);
    const auto rows = connection.fetch(RETRY_READ, parameters);
    const std::int64_t attempts = rows.empty() ? 0 : whole_number(rows.front().at(0), "attempts");
    transaction.commit();
    return attempts;
  };
  co_return co_await run(require(core_), std::move(work));
}

Awaitable<bool> Store::record(Uuid rule_id, Instant fire_at, std::string status, Json results, Instant completed_at) {
  Params parameters = moment_key(rule_id, fire_at);
  parameters.emplace_back(std::move(status));
  parameters.emplace_back(encode(results));
  parameters.emplace_back(instant_text(completed_at));
  co_return co_await execute(require(core_), RECORD, std::move(parameters)) == 1;
}

Awaitable<void> Store::finish(Uuid rule_id, Instant fire_at, std::string status, Json results, Instant completed_at) {
  if (status == STARTED) throw halvane::ValueError("a moment is finished with its outcome, not with started");
  const std::string rule = rule_id.text();
  const std::string moment = instant_text(fire_at);
  Params parameters =
      params(std::move(status), encode(results), instant_text(completed_at), rule, moment, std::string(STARTED));
  const std::int64_t changed = co_await execute(require(core_), FINISH, std::move(parameters));
  if (changed != 1) throw halvane::KeyError("no started moment for rule " + rule + " at " + moment);
}

Awaitable<std::optional<JournalRow>> Store::entry(Uuid rule_id, Instant fire_at) {
  co_return co_await fetch(require(core_), ENTRY, moment_key(rule_id, fire_at),
                           [](std::vector<Row> rows) -> std::optional<JournalRow> {
                             if (rows.empty()) return std::nullopt;
                             return journal_row(rows.front());
                           });
}

Awaitable<std::vector<JournalRow>> Store::unfinished() {
  co_return co_await fetch(require(core_), UNFINISHED, params(std::string(STARTED)),
                           [](std::vector<Row> rows) { return records(rows, &journal_row); });
}

Awaitable<std::vector<JournalRow>> Store::unreported(std::int64_t limit) {
  co_return co_await fetch(require(core_), UNREPORTED, params(std::string(STARTED), limit),
                           [](std::vector<Row> rows) { return records(rows, &journal_row); });
}

Awaitable<void> Store::mark_reported(std::vector<Moment> moments, Reported how) {
  const std::string mark(reported_text(how));
  std::vector<Params> triples;
  triples.reserve(moments.size());
  for (const Moment& moment : moments)
    triples.push_back(params(mark, moment.rule_id.text(), instant_text(moment.fire_at)));
  auto work = [triples = std::move(triples)](Connection& connection) {
    Transaction transaction(connection);
    for (const Params& triple : triples) connection.execute(MARK_REPORTED, triple);
    transaction.commit();
    return 0;
  };
  co_await run(require(core_), std::move(work));
}

// ---- Audio records -------------------------------------------------------------------------------------

Awaitable<void> Store::put_audio(std::string sha256, std::filesystem::path path, std::int64_t size, Instant now) {
  co_await execute(require(core_), PUT_AUDIO, params(std::move(sha256), path.string(), size, instant_text(now)));
}

Awaitable<std::optional<AudioFile>> Store::audio(std::string sha256) {
  std::vector<std::string> one(1, std::move(sha256));
  auto found = co_await audio_files(std::move(one));
  co_return std::move(found.front());
}

Awaitable<std::vector<std::optional<AudioFile>>> Store::audio_files(std::vector<std::string> sha256s) {
  auto work = [sha256s = std::move(sha256s)](Connection& connection) {
    std::vector<std::optional<AudioFile>> found;
    found.reserve(sha256s.size());
    for (const std::string& sha256 : sha256s) {
      const auto rows = connection.fetch(GET_AUDIO, params(sha256));
      found.push_back(rows.empty() ? std::nullopt : std::optional<AudioFile>(audio_file(rows.front())));
    }
    return found;
  };
  co_return co_await run(require(core_), std::move(work));
}

Awaitable<void> Store::touch_audio(std::vector<std::string> sha256s, Instant now) {
  const std::string used = instant_text(now);
  std::vector<Params> pairs;
  pairs.reserve(sha256s.size());
  for (std::string& sha256 : sha256s) pairs.push_back(params(used, std::move(sha256)));
  auto work = [pairs = std::move(pairs)](Connection& connection) {
    Transaction transaction(connection);
    for (const Params& pair : pairs) connection.execute(TOUCH_AUDIO, pair);
    transaction.commit();
    return 0;
  };
  co_await run(require(core_), std::move(work));
}

Awaitable<void> Store::forget_audio(std::string sha256) {
  co_await execute(require(core_), FORGET_AUDIO, params(std::move(sha256)));
}

Awaitable<std::vector<AudioFile>> Store::audio_unused_since(Instant cutoff) {
  co_return co_await fetch(require(core_), UNUSED_AUDIO, params(instant_text(cutoff)),
                           [](std::vector<Row> rows) { return records(rows, &audio_file); });
}

}  // namespace halvane_agent::store
