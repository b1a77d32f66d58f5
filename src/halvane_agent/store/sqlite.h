// A thin owner of one SQLite connection: opening (to read and write, or to read and make nothing), running a
// script, running one statement with bound parameters (its change count or all its rows), each statement kept
// prepared for the connection's life, and a BEGIN IMMEDIATE scope that rolls back on any way out but commit. It
// knows nothing of the store's tables; it adds no locking of its own (the store's statement lock is the one guard,
// so a kept statement serves one call at a time), and it never touches a handle once the connection is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "halvane/error_types.h"

struct sqlite3;

namespace halvane_agent::store {

// A failure of the database engine, passed on unchanged: its message is the engine's own, code() its
// primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...) and extended_code() the extended one.
class DatabaseError : public halvane::Error {
 public:
  DatabaseError(const std::string& message, int extended_code,
                std::source_location where = std::source_location::current())
      : halvane::Error(message, where), extended_code_(extended_code) {}
  std::string_view kind() const noexcept override { return "DatabaseError"; }
  int code() const noexcept { return extended_code_ & 0xff; }
  int extended_code() const noexcept { return extended_code_; }

 private:
  int extended_code_;
};

// A column value as the file holds it: NULL, an integer, a real, or text (a blob reads as its bytes).
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
using Row = std::vector<Value>;
// A bound parameter: NULL, an integer or text (the store binds nothing else).
using Param = std::variant<std::nullptr_t, std::int64_t, std::string>;
using Params = std::vector<Param>;

namespace sqlite {

// How a connection that only reads finds the records still in the write-ahead log (`path`-wal), which the engine
// reads through an index of the log's frames kept in a third file (`path`-shm) that every connection shares.
enum class Reading {
  // Through that shared index, both files being there: a running service may be writing the log meanwhile.
  shared_index,
  // Through an index of its own, built in memory from the log: the log is there without its shared index, so
  // nobody is writing it.
  private_index,
  // From the file alone: there is no log, so the file holds every record.
  file_only,
};

class Connection {
 public:
  Connection() = default;
  // Opens the file read-write, not tied to a thread; a missing file is created unless `create` is false (it then
  // fails with SQLITE_CANTOPEN). Throws DatabaseError.
  static Connection open(const std::string& path, bool create = true);
  // Opens an existing file to read it and nothing else, as `reading` says: every write through it fails, and
  // nothing is made or written beside it. Opened to read, the engine would make the log and its shared index
  // where they are missing, and leave them behind taking the file's mode (a read-only store's become read-only),
  // or fail where its directory may not be written; a log there is never made, and is read as it is. A missing
  // file, or a log gone since `reading` was chosen, fails with SQLITE_CANTOPEN (the log when it is first read).
  static Connection open_to_read(const std::string& path, Reading reading);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool is_open() const noexcept { return db_ != nullptr; }
  // Releases the connection; a closed connection stays closed and closing it again does nothing.
  void close() noexcept;

  // Runs every statement of a script in order, stopping at the first failure (which is thrown).
  void exec(std::string_view script);
  // One statement; answers the rows it inserted, updated or deleted (0 for any other statement).
  std::int64_t execute(std::string_view statement, const Params& parameters = {});
  // One query; answers all its rows, each in the order of the query's column list.
  std::vector<Row> fetch(std::string_view statement, const Params& parameters = {});
  // Whether no explicit transaction is open.
  bool autocommit() const noexcept;
  // Whether the engine holds the file read-only: opened read-write, a file this process may not write is opened
  // read-only without a word, and every write to it then fails.
  bool read_only() const;
  // Gives back the page cache's unused pages (a large row leaves the cache at its largest). Never fails.
  void release_memory() noexcept;
  // Whether the file this connection has open is no longer the one its path names (removed or replaced since it
  // was opened). False when the engine cannot tell.
  bool moved() const;
  // Leaves the write-ahead log file in place when the connection closes: closing then touches only the files the
  // connection has open, never a file that came to stand at their names meanwhile.
  void keep_log_file();
  // Closing, even as the file's last connection, copies nothing from the write-ahead log into the file and
  // leaves the log and its index where they are: a close that writes (and waits for the disk) nothing.
  void leave_log_at_close();
  // Copies the write-ahead log into the file only before a write that allow_checkpoints() lets do it, once the
  // log holds LONG_LOG_FRAMES, rather than at whichever commit finds it that long. The write that follows a copy
  // of the whole log starts the log again, and with every sync asked for it syncs the log's new header besides
  // its own commit: the write that copies pays for that, not the first one of whoever writes next.
  void checkpoint_when_allowed();
  // Whether writes begun from now on may copy the log first (none may until allowed).
  void allow_checkpoints(bool allowed) noexcept { checkpoints_allowed_ = allowed; }
  // Starts the log again where a write that copied it whole then wrote nothing (a delete that found no row) left it
  // to whoever writes next: its one page that holds the schema's version is written again as it is. Never fails
  // (a failure leaves it to the next write).
  void start_copied_log() noexcept;

  // How long a write begun now is expected to hold the file: its syncs (its commit's; the log's new header's after
  // a copy of the whole log; where `may_copy` and the log is long, the copy's own two, the log's and the file's)
  // at the length this connection's syncs took lately. None before any write was measured. Safe from any thread.
  std::chrono::steady_clock::duration expected_write(bool may_copy) const noexcept;

  // The log's length at which the engine copies it by itself (its automatic checkpoint's default).
  static constexpr int LONG_LOG_FRAMES = 1000;

 private:
  friend class Transaction;
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* handle() const;  // throws DatabaseError once closed
  // Before a write outside a transaction, or a transaction's beginning: the copy checkpoint_when_allowed() says.
  void checkpoint_if_long() noexcept;

  // The syncs a commit makes now: the log's, and its new header's after a copy of the whole log.
  int commit_syncs() const noexcept;
  // Notes how long a step that made `syncs` syncs took, begun at `began`.
  void measured(std::chrono::steady_clock::time_point began, int syncs) noexcept;

  sqlite3* db_ = nullptr;
  // Read by takers of the statement lock on other threads (expected_write), written by its holder.
  struct Log {
    std::atomic<int> frames = 0;       // the frames it held after the last commit that wrote to it, as the engine tells
    std::atomic<bool> copied = false;  // copied whole into the file since then
    // How long one sync took lately: the latest measure at once when longer, else drawn a quarter of the way to it
    // (by a step of one sync alone: one counted as two may have made one).
    std::atomic<std::chrono::steady_clock::duration::rep> sync{0};
  };
  // None until checkpoint_when_allowed(). On the heap, where the engine's call after a commit finds it however the
  // connection is moved.
  std::unique_ptr<Log> log_;
  bool checkpoints_allowed_ = false;
};

// "BEGIN IMMEDIATE" on entry; commit() runs "COMMIT"; leaving any other way (an exception, or a failed
// commit) runs "ROLLBACK" so that none of the scope's statements stays.
class Transaction {
 public:
  explicit Transaction(Connection& connection);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  Connection& connection_;
  bool done_ = false;
};

}  // namespace sqlite
}  // namespace halvane_agent::store
