#include "halvane_agent/store/sqlite.h"

#include <sqlite3.h>

#include <utility>

namespace halvane_agent::store::sqlite {
namespace {

constexpr const char* CLOSED_MESSAGE = "Cannot operate on a closed database.";

// After a failed call the connection's message and extended code belong to that call.
[[noreturn]] void fail(sqlite3* db, int rc) {
  if (db == nullptr) throw DatabaseError(sqlite3_errstr(rc), rc);
  throw DatabaseError(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

// Owns one prepared statement.
class Prepared {
 public:
  Prepared(sqlite3* db, std::string_view text) : db_(db) {
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &stmt_, &tail);
    if (rc != SQLITE_OK) fail(db, rc);
    if (stmt_ == nullptr) throw DatabaseError("not a statement", SQLITE_MISUSE);
  }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  ~Prepared() { sqlite3_finalize(stmt_); }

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
        // Not copied: the statement is finalized before the caller's parameters go (a stored plan is megabytes).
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
};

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

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  if (db_ == nullptr) return;
  // Every statement is finalised by its owner before this point; v2 still frees the handle if one is not.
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
  prepared.bind(parameters);
  while (prepared.step()) {
  }
  return prepared.read_only() ? 0 : static_cast<std::int64_t>(sqlite3_changes64(db));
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

Transaction::Transaction(Connection& connection) : connection_(connection) { connection_.exec("BEGIN IMMEDIATE"); }

void Transaction::commit() {
  connection_.exec("COMMIT");
  done_ = true;
}

Transaction::~Transaction() {
  if (done_ || connection_.autocommit()) return;  // the engine may already have rolled back by itself
  try {
    connection_.exec("ROLLBACK");
  } catch (const std::exception&) {
    // The error on its way out is the one the caller needs; a failed roll-back leaves nothing committed.
  }
}

}  // namespace halvane_agent::store::sqlite
