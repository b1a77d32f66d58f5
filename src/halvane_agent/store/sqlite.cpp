#include "halvane_agent/store/sqlite.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "halvane/text/hex.h"

namespace halvane_agent::store::sqlite {
namespace {

constexpr const char* CLOSED_MESSAGE = "Cannot operate on a closed database.";

// After a failed call the connection's message and extended code belong to that call.
[[noreturn]] void fail(sqlite3* db, int rc) {
  if (db == nullptr) throw DatabaseError(sqlite3_errstr(rc), rc);
  throw DatabaseError(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

// A connection keeps each statement it runs prepared for its whole life, so that a statement run again (every
// trip to the store runs the same few) is not compiled again: the engine's own list of the connection's statements
// is the record of what is kept, found again by the statement's text, and finalised when the connection closes.
// The engine prepares a kept statement again by itself when the schema changes under it. A statement is kept only
// while fewer than this many are, and only when its text is one statement exactly (as the engine records it):
// any other is prepared for its one use.
constexpr int MOST_KEPT = 64;

// One use of a statement, kept or prepared for it alone. Leaving it any way (its rows read, or a failure mid-step)
// resets the statement and clears its bindings, so a kept statement holds no transaction open and no pointer
// into the caller's parameters between uses.
class Prepared {
 public:
  Prepared(sqlite3* db, std::string_view text) : db_(db) {
    int kept = 0;
    for (sqlite3_stmt* each = sqlite3_next_stmt(db, nullptr); each != nullptr; each = sqlite3_next_stmt(db, each)) {
      ++kept;
      if (std::string_view(sqlite3_sql(each)) == text) {
        stmt_ = each;
        owned_ = false;
        return;
      }
    }
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(db, text.data(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT,
                                      &stmt_, &tail);
    if (rc != SQLITE_OK) fail(db, rc);
    if (stmt_ == nullptr) throw DatabaseError("not a statement", SQLITE_MISUSE);
    owned_ = kept >= MOST_KEPT || std::string_view(sqlite3_sql(stmt_)) != text;
  }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  ~Prepared() {
    if (owned_) {
      sqlite3_finalize(stmt_);
      return;
    }
    // The answer of a failed step was taken when it failed; reset answers it again, and it is not wanted twice.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  void bind(const Params& parameters) {
    if (static_cast<int>(parameters.size()) != sqlite3_bind_parameter_count(stmt_)) {
      throw DatabaseError("Incorrect number of bindings supplied.", SQLITE_MISUSE);
    }
    int index = 1;
    for (const Param& parameter : parameters) {
      int rc = SQLITE_OK;
      if (std::holds_alternative<std::nullptr_t>(parameter)) {
        rc = sqlite3_bind_null(stmt_, index);
      } else if (const auto* number = std::get_if<std::int64_t>(&parameter)) {
        rc = sqlite3_bind_int64(stmt_, index, *number);
      } else {
        // Not copied: the bindings are cleared before the caller's parameters go (a stored plan is megabytes).
        const std::string& text = std::get<std::string>(parameter);
        rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
      }
      if (rc != SQLITE_OK) fail(db_, rc);
      ++index;
    }
  }

  // Steps once; true while a row is ready.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, rc);
  }

  Row row() const {
    const int columns = sqlite3_column_count(stmt_);
    Row values;
    values.reserve(static_cast<std::size_t>(columns));
    for (int column = 0; column < columns; ++column) {
      switch (sqlite3_column_type(stmt_, column)) {
        case SQLITE_NULL:
          values.emplace_back(nullptr);
          break;
        case SQLITE_INTEGER:
          values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column)));
          break;
        case SQLITE_FLOAT:
          values.emplace_back(sqlite3_column_double(stmt_, column));
          break;
        default: {
          const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
          const int size = sqlite3_column_bytes(stmt_, column);
          values.emplace_back(bytes ? std::string(bytes, static_cast<std::size_t>(size)) : std::string());
        }
      }
    }
    return values;
  }

  bool read_only() const { return sqlite3_stmt_readonly(stmt_) != 0; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool owned_ = true;  // finalised after its use rather than kept
};

// ---- Reading without making files -------------------------------------------------------------------
// The system's file layer, wrapped for connections that only read: the log is opened to read and never made, and a
// database file opened with the URI parameter PRIVATE_INDEX keeps the log's index in memory of its own rather than
// in the shared file beside it. The engine has that way of reading built in, for an index file it may only read
// that no writer has open: told that the shared index is such a one (SQLITE_READONLY_CANTINIT), it builds the
// index from the log on the heap, taking none of the shared index's locks.

constexpr const char* READER_VFS = "halvane-reader";
constexpr const char* PRIVATE_INDEX = "halvane_private_index";

sqlite3_vfs* system_vfs = nullptr;

// A database file with an index of its own: the system's file lies right behind it, in the room the engine gives
// (the reader's szOsFile adds this struct's size to the system's).
struct PrivateIndexFile {
  sqlite3_file base;
  sqlite3_file* real;
};

// One of the system file's own methods, called on the system's file.
template <auto Method, class... Args>
int delegated(sqlite3_file* file, Args... args) {
  sqlite3_file* real = reinterpret_cast<PrivateIndexFile*>(file)->real;
  return (real->pMethods->*Method)(real, args...);
}

// The shared index is never mapped, made or locked: the engine's index of its own needs none of it.
int private_shm_map(sqlite3_file*, int, int, int, void volatile** region) {
  *region = nullptr;
  return SQLITE_READONLY_CANTINIT;
}
int private_shm_lock(sqlite3_file*, int, int, int) { return SQLITE_OK; }
void private_shm_barrier(sqlite3_file*) { std::atomic_thread_fence(std::memory_order_seq_cst); }
int private_shm_unmap(sqlite3_file*, int) { return SQLITE_OK; }

// The system's file methods of the third version (the engine asks for no later ones), its shared index apart.
constexpr sqlite3_io_methods PRIVATE_INDEX_METHODS = {
    3,
    delegated<&sqlite3_io_methods::xClose>,
    delegated<&sqlite3_io_methods::xRead>,
    delegated<&sqlite3_io_methods::xWrite>,
    delegated<&sqlite3_io_methods::xTruncate>,
    delegated<&sqlite3_io_methods::xSync>,
    delegated<&sqlite3_io_methods::xFileSize>,
    delegated<&sqlite3_io_methods::xLock>,
    delegated<&sqlite3_io_methods::xUnlock>,
    delegated<&sqlite3_io_methods::xCheckReservedLock>,
    delegated<&sqlite3_io_methods::xFileControl>,
    delegated<&sqlite3_io_methods::xSectorSize>,
    delegated<&sqlite3_io_methods::xDeviceCharacteristics>,
    private_shm_map,
    private_shm_lock,
    private_shm_barrier,
    private_shm_unmap,
    delegated<&sqlite3_io_methods::xFetch>,
    delegated<&sqlite3_io_methods::xUnfetch>,
};

int reader_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  // Asked to make the log (its opening always asks), the reader opens only one already there, to read it.
  if ((flags & SQLITE_OPEN_WAL) != 0) {
    flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
  }
  const bool private_index =
      (flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr && sqlite3_uri_boolean(name, PRIVATE_INDEX, 0) != 0;
  if (!private_index) return system_vfs->xOpen(system_vfs, name, file, flags, out_flags);
  auto* wrapped = reinterpret_cast<PrivateIndexFile*>(file);
  wrapped->base.pMethods = nullptr;
  wrapped->real = reinterpret_cast<sqlite3_file*>(wrapped + 1);
  wrapped->real->pMethods = nullptr;
  const int rc = system_vfs->xOpen(system_vfs, name, wrapped->real, flags, out_flags);
  // The engine closes a file whose methods are set even when opening it failed.
  if (wrapped->real->pMethods != nullptr) wrapped->base.pMethods = &PRIVATE_INDEX_METHODS;
  return rc;
}

// Everything but opening is the system's own, its data included: the system's other methods, given this one, work
// as they do given their own.
sqlite3_vfs* reader_vfs() {
  static sqlite3_vfs vfs{};
  static std::once_flag registered;
  std::call_once(registered, [] {
    sqlite3_initialize();
    system_vfs = sqlite3_vfs_find(nullptr);
    vfs = *system_vfs;
    vfs.szOsFile = static_cast<int>(sizeof(PrivateIndexFile)) + system_vfs->szOsFile;
    vfs.pNext = nullptr;
    vfs.zName = READER_VFS;
    vfs.xOpen = reader_open;
    const int rc = sqlite3_vfs_register(&vfs, 0);
    if (rc != SQLITE_OK) fail(nullptr, rc);
  });
  return &vfs;
}

// The file's name as a URI's path: its own characters, but for those a URI gives a meaning to.
std::string uri_path(const std::string& path) {
  std::string generic = std::filesystem::path(path).generic_string();
  // A drive's name (C:/...) follows the empty authority as the first segment of the path.
  if (generic.size() >= 2 && generic[1] == ':') generic.insert(0, "/");
  std::string uri = generic.starts_with('/') ? "file://" : "file:";
  halvane::text::percent::append(uri, generic, [](unsigned char c) { return c != '%' && c != '?' && c != '#'; });
  return uri;
}

}  // namespace

Connection Connection::open(const std::string& path, bool create) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  Connection connection(db);  // released on every way out, also when opening failed
  if (rc != SQLITE_OK) fail(db, rc);
  sqlite3_extended_result_codes(db, 1);
  return connection;
}

Connection Connection::open_to_read(const std::string& path, Reading reading) {
  std::string uri = uri_path(path) + "?vfs=" + reader_vfs()->zName;
  if (reading == Reading::private_index) uri += "&" + std::string(PRIVATE_INDEX) + "=1";
  // The engine's own way of reading a file nobody changes: it looks for no log at all.
  if (reading == Reading::file_only) uri += "&immutable=1";
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
  const int rc = sqlite3_open_v2(uri.c_str(), &db, flags, nullptr);
  Connection connection(db);
  if (rc != SQLITE_OK) fail(db, rc);
  sqlite3_extended_result_codes(db, 1);
  return connection;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      log_(std::move(other.log_)),
      checkpoints_allowed_(std::exchange(other.checkpoints_allowed_, false)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    log_ = std::move(other.log_);
    checkpoints_allowed_ = std::exchange(other.checkpoints_allowed_, false);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  if (db_ == nullptr) return;
  // The kept statements go with the connection; none is in use, since a use lasts one call of execute or fetch.
  while (sqlite3_stmt* kept = sqlite3_next_stmt(db_, nullptr)) sqlite3_finalize(kept);
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

sqlite3* Connection::handle() const {
  if (db_ == nullptr) throw DatabaseError(CLOSED_MESSAGE, SQLITE_MISUSE);
  return db_;
}

void Connection::exec(std::string_view script) {
  sqlite3* db = handle();
  const std::string text(script);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string what = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw DatabaseError(what, sqlite3_extended_errcode(db));
  }
}

std::int64_t Connection::execute(std::string_view statement, const Params& parameters) {
  sqlite3* db = handle();
  Prepared prepared(db, statement);
  if (!prepared.read_only()) checkpoint_if_long();
  prepared.bind(parameters);
  // A write that ends in autocommit committed: its commit synced the log, and its new header too after a copy of
  // the whole log.
  const auto began = std::chrono::steady_clock::now();
  const int syncs = commit_syncs();
  while (prepared.step()) {
  }
  if (prepared.read_only()) return 0;
  if (autocommit()) measured(began, syncs);
  return static_cast<std::int64_t>(sqlite3_changes64(db));
}

std::vector<Row> Connection::fetch(std::string_view statement, const Params& parameters) {
  Prepared prepared(handle(), statement);
  prepared.bind(parameters);
  std::vector<Row> rows;
  while (prepared.step()) rows.push_back(prepared.row());
  return rows;
}

bool Connection::autocommit() const noexcept { return db_ == nullptr || sqlite3_get_autocommit(db_) != 0; }

bool Connection::read_only() const { return sqlite3_db_readonly(handle(), "main") == 1; }

void Connection::release_memory() noexcept {
  if (db_ != nullptr) sqlite3_db_release_memory(db_);
}

bool Connection::moved() const {
  int moved = 0;
  if (sqlite3_file_control(handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  return moved != 0;
}

void Connection::keep_log_file() {
  int keep = 1;
  const int rc = sqlite3_file_control(handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
  if (rc != SQLITE_OK) fail(nullptr, rc);
}

void Connection::leave_log_at_close() {
  int applied = 0;
  const int rc = sqlite3_db_config(handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &applied);
  if (rc != SQLITE_OK) fail(nullptr, rc);
}

void Connection::checkpoint_when_allowed() {
  log_ = std::make_unique<Log>();
  // Set in place of the engine's automatic checkpoint, which is set through the same call.
  auto written = [](void* log, sqlite3*, const char*, int frames) {
    static_cast<Log*>(log)->frames = frames;
    static_cast<Log*>(log)->copied = false;
    return SQLITE_OK;
  };
  sqlite3_wal_hook(handle(), written, log_.get());
}

void Connection::checkpoint_if_long() noexcept {
  if (!checkpoints_allowed_ || !log_ || log_->copied || log_->frames < LONG_LOG_FRAMES || !autocommit()) return;
  // As the engine's automatic checkpoint does: what a reader elsewhere still needs stays in the log, and a copy
  // that fails is tried again before a later write (the write itself goes on).
  int frames = 0;
  int copied = 0;
  const auto began = std::chrono::steady_clock::now();
  const int rc = sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
  if (rc == SQLITE_OK && copied > 0) measured(began, 2);  // the log synced, then the file
  if (rc == SQLITE_OK && frames > 0 && copied == frames) log_->copied = true;
}

int Connection::commit_syncs() const noexcept { return log_ && log_->copied ? 2 : 1; }

void Connection::measured(std::chrono::steady_clock::time_point began, int syncs) noexcept {
  if (!log_) return;
  const auto one = ((std::chrono::steady_clock::now() - began) / syncs).count();
  const auto lately = log_->sync.load();
  // A commit counted as two syncs after a copy of the whole log makes one where a reader kept the engine from starting
  // the log again: a length below the measure is then no measure of one sync, and would have the store expect a write
  // to end sooner than it does.
  if (syncs > 1 && one < lately) return;
  log_->sync = one >= lately ? one : lately - (lately - one) / 4;
}

std::chrono::steady_clock::duration Connection::expected_write(bool may_copy) const noexcept {
  if (!log_) return {};
  int syncs = 1;
  if (log_->copied) {
    syncs = 2;
  } else if (may_copy && log_->frames >= LONG_LOG_FRAMES) {
    syncs = 4;
  }
  return std::chrono::steady_clock::duration(log_->sync.load() * syncs);
}

void Connection::start_copied_log() noexcept {
  if (!checkpoints_allowed_ || !log_ || !log_->copied || !autocommit()) return;
  try {
    const std::vector<Row> rows = fetch("PRAGMA user_version");
    const auto* version =
        rows.empty() || rows.front().empty() ? nullptr : std::get_if<std::int64_t>(&rows.front().front());
    if (version != nullptr) execute("PRAGMA user_version=" + std::to_string(*version));
  } catch (const std::exception&) {
    // Left to the next write, which then starts the log itself.
  }
}

// Run as kept statements, as every other statement is: a transaction's three are run as often as any.
Transaction::Transaction(Connection& connection) : connection_(connection) {
  connection_.checkpoint_if_long();
  connection_.execute("BEGIN IMMEDIATE");
}

void Transaction::commit() {
  const auto began = std::chrono::steady_clock::now();
  const int syncs = connection_.commit_syncs();
  connection_.execute("COMMIT");  // a statement the engine counts as one that writes nothing
  done_ = true;
  connection_.measured(began, syncs);
}

Transaction::~Transaction() {
  if (done_ || connection_.autocommit()) return;  // the engine may already have rolled back by itself
  try {
    connection_.execute("ROLLBACK");
  } catch (const std::exception&) {
    // The error on its way out is the one the caller needs; a failed roll-back leaves nothing committed.
  }
}

}  // namespace halvane_agent::store::sqlite
