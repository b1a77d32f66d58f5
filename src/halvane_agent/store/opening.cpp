// The file: its schema and the steps that bring an older file to it, opening it (owner-only, refusing a file that
// is no store of this hub or one of a newer hub, and a store whose files or directory the hub's user may not
// write, telling of damage), and removing a store nobody has open.
#include <array>
#include <cerrno>
#include <utility>

#include <sqlite3.h>

#include "halvane/error_types.h"
#include "halvane/fs/durable.h"
#include "halvane/fs/files.h"
#include "halvane_agent/store/core.h"
#include "halvane_agent/store/facts.h"

namespace halvane_agent::store {

namespace {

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
    // Every column of a plan's row but its document, in the order its readers look rows up: the heads the firer
    // reads every minute are read from here, where reading them from the row would walk every page of a
    // document of megabytes to reach the columns stored after it.
    "CREATE INDEX IF NOT EXISTS plan_head ON plan (enrolment, revision, ack_order, fetched_at, handover_at, "
    "confirmed, digest, signature);\n"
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

// ---- Opening -------------------------------------------------------------------------------------------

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

// A file this process may not write (restored from a backup, copied by root with its mode) is opened read-only
// by the engine without a word: the hub would start, and every record it writes would wait in memory for ever.
// Refused instead, as a state directory it may not write is, and left as it is.
[[noreturn]] void refuse_read_only(const std::filesystem::path& path) {
  throw halvane::RuntimeError(path.string() +
                              " cannot be written by the hub's user; make that user its owner, with read and write "
                              "(mode 0600), then start the hub again");
}

// The directory holds the journal files the engine makes beside the store as it opens it.
[[noreturn]] void refuse_unwritable_directory(const std::filesystem::path& directory) {
  throw halvane::RuntimeError(directory.string() +
                              " cannot be written by the hub's user; make that user its owner, with read, write and "
                              "search (mode 0700), then start the hub again");
}

std::filesystem::path directory_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// The store is three files, and the engine writes through the other two as well: a -wal or -shm this process may
// not write (restored by root, with only the store itself given back) is opened read-only without a word, and one
// it may not read fails the opening with the engine's bare words. Opening with none of them there makes them in
// the store's directory. A failure of the engine that one of these explains is refused naming it, and with
// nothing to name passes on as it came.
void refuse_if_unwritable(const std::filesystem::path& path, const DatabaseError& error) {
  if (error.code() != SQLITE_READONLY && error.code() != SQLITE_CANTOPEN && error.code() != SQLITE_PERM) return;
  const std::string name = path.string();
  for (const std::string& file : {name, name + "-wal", name + "-shm"}) {
    if (halvane::fs::regular_file_size(file) && !halvane::fs::may_write(file)) refuse_read_only(file);
  }
  const std::filesystem::path directory = directory_of(path);
  if (!halvane::fs::may_write(directory)) refuse_unwritable_directory(directory);
}

[[noreturn]] void refuse_newer(const std::filesystem::path& path, std::int64_t version) {
  throw halvane::RuntimeError(path.string() + " was written by a newer hub (schema " + std::to_string(version) +
                              "); install that version again, or move the file aside to start afresh");
}

// Opening may write nothing at all (a store already at the current version), and reading works from read-only
// journal files, so a write that reaches the journal proves that the records to come can land: the version set
// again to the one it holds.
void prove_writable(Connection& connection) {
  connection.exec("BEGIN IMMEDIATE; PRAGMA user_version=" + std::to_string(SCHEMA_VERSION) + "; COMMIT;");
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

// The file is made owner-only from its creation, before the engine first writes to it; its -wal and -shm files
// take its mode. One already there is left as it is: whether it may be written is judged once it is open. A
// directory the hub's user may not write is refused here, before the engine tells of it in its own bare words.
void create_owner_only(const std::filesystem::path& path) {
  try {
    halvane::fs::create_exclusive(path);
  } catch (const halvane::fs::SystemError& error) {
    const int number = error.error_number();
    if (number == EEXIST) return;
    if (number == EACCES || number == EPERM) refuse_unwritable_directory(directory_of(path));
    throw;
  }
}

// `damage` is what the page check found, when it found anything.
Opened open_checked(const std::filesystem::path& path, std::optional<std::string>& damage) {
  create_owner_only(path);
  Connection connection = Connection::open(path.string());
  if (connection.read_only()) {
    connection.close();
    refuse_read_only(path);
  }
  // The busy wait first: switching to write-ahead logging needs the file to itself for a moment, and another
  // process in it (`status`, a second command) must be waited for rather than fail the start.
  connection.exec("PRAGMA busy_timeout=5000");
  connection.exec("PRAGMA journal_mode=WAL");
  connection.exec("PRAGMA synchronous=FULL");
  // The log is copied into the file before the background's writes alone (the statement lock allows it them): a
  // due moment's synced start never pays for the copy, nor for the log's start again after it.
  connection.checkpoint_when_allowed();
  // A small page cache: writing a plan's row, or acknowledging it (which writes the row again), passes megabytes
  // through the cache, and the default one (2 MB) would fill up beside the row's own copies at the hub's busiest
  // moment; the rest of the file is small.
  connection.exec("PRAGMA cache_size=-256");
  damage = check_pages(connection);
  const std::int64_t version = single_number(connection.fetch("PRAGMA user_version")).value_or(0);
  if (version > SCHEMA_VERSION) {
    connection.close();
    refuse_newer(path, version);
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
  // Last, so that a file found damaged on the way is left as it was.
  prove_writable(connection);
  return Opened{std::move(connection), std::move(enrolment)};
}

// How often a store whose files changed while it was being opened is opened afresh: removed by a command that made
// it and found nobody in it, or, opened to read, its log taken away by a service that stopped (or brought by one
// that started).
constexpr int OPEN_ATTEMPTS = 3;

Opened open_file(const std::filesystem::path& path) {
  for (int attempt = 1;; ++attempt) {
    require_database(path);
    std::optional<std::string> damage;
    Opened opened;
    try {
      opened = open_checked(path, damage);
    } catch (const DatabaseError& error) {
      refuse_if_unwritable(path, error);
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

// How the files beside the store are read, from those there: through the log's shared index when both are there
// (a running service keeps both), otherwise without that index, which the engine would make: through an index of
// the reader's own where only the log is there, and from the file alone where there is no log (the last to close
// it copied its records into the file).
sqlite::Reading reading_of(const std::filesystem::path& path) {
  const bool log_there = halvane::fs::regular_file_size(path.string() + "-wal").has_value();
  if (!log_there) return sqlite::Reading::file_only;
  const bool index_there = halvane::fs::regular_file_size(path.string() + "-shm").has_value();
  return index_there ? sqlite::Reading::shared_index : sqlite::Reading::private_index;
}

// The schema's version and the enrolment, read through a connection opened as `reading` says.
std::optional<Opened> read_opened(const std::filesystem::path& path, sqlite::Reading reading) {
  Connection connection = Connection::open_to_read(path.string(), reading);
  // A reader in a write-ahead log waits for nobody, but the log's index may be being rebuilt by another process.
  connection.exec("PRAGMA busy_timeout=5000");
  connection.leave_log_at_close();
  std::int64_t version = 0;
  try {
    version = single_number(connection.fetch("PRAGMA user_version")).value_or(0);
  } catch (const DatabaseError& error) {
    if (error.code() == SQLITE_NOTADB) refuse_foreign(path);
    throw;
  }
  if (version > SCHEMA_VERSION) refuse_newer(path, version);
  if (version < SCHEMA_VERSION) return std::nullopt;
  std::string enrolment = stored_enrolment(connection);
  return Opened{std::move(connection), std::move(enrolment)};
}

// A store at the current schema opened to be read and nothing else: no page check, no version written, no
// proof that it can be written, and nothing made beside it, so nothing reaches the disk and nothing waits for it,
// whether the store's user may write it and its directory or not. A service that stops meanwhile takes the log
// and its index away with it (and one that starts brings them), and the files are looked at again. What the
// engine cannot open is refused naming the file or directory the hub's user would have to put right for the
// service, as starting the service does. None when there is no store to read, or one of an older schema: opening
// it is then open_file's work, which makes it or brings it up to date.
std::optional<Opened> open_reading(const std::filesystem::path& path) {
  require_database(path);
  for (int attempt = 1;; ++attempt) {
    if (!halvane::fs::regular_file_size(path).value_or(0)) return std::nullopt;
    const sqlite::Reading reading = reading_of(path);
    try {
      return read_opened(path, reading);
    } catch (const DatabaseError& error) {
      if (error.code() == SQLITE_CANTOPEN) {
        if (!halvane::fs::regular_file_size(path)) return std::nullopt;  // removed: open_file makes it afresh
        if (attempt < OPEN_ATTEMPTS && reading_of(path) != reading) continue;
      }
      refuse_if_unwritable(path, error);
      throw;
    }
  }
}

std::shared_ptr<Store::Core> core_of(std::filesystem::path path, Opened opened) {
  auto core = std::make_shared<Store::Core>();
  core->path = std::move(path);
  core->connection = std::move(opened.connection);
  core->enrolment = std::move(opened.enrolment);
  return core;
}

}  // namespace

Awaitable<Store> Store::open(std::filesystem::path path) {
  auto job = [path] { return open_file(path); };
  Opened opened = co_await halvane::async::offload(std::move(job));
  co_return Store(core_of(std::move(path), std::move(opened)));
}

Awaitable<Store> Store::open_to_read(std::filesystem::path path) {
  auto job = [path] {
    std::optional<Opened> opened = open_reading(path);
    return opened ? std::move(*opened) : open_file(path);
  };
  Opened opened = co_await halvane::async::offload(std::move(job), halvane::async::WorkerPool::at_hand);
  std::shared_ptr<Core> core = core_of(std::move(path), std::move(opened));
  core->at_hand = true;
  co_return Store(std::move(core));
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

}  // namespace halvane_agent::store
