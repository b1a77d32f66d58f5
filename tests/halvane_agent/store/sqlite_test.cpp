// The connection keeps each statement it runs prepared for its life: a statement run again is the one kept, a
// kept one holds neither its last bindings nor an unfinished step between uses (also after a failure mid-step),
// it still reads right once the schema changed under it, and closing gives back everything it kept. A file's name
// reaches the engine as it is. What the connection expects a write to last is no shorter than a sync it made.
#include "halvane_agent/store/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/hub_process.h"
#include "support/slow_syncs.h"

namespace halvane_agent::store::sqlite {
namespace {

// The handle of the connection opened last in this process, caught as the engine opens it: the connection does
// not give its handle, and the engine's own list of its statements is what it keeps.
class CaughtHandle {
 public:
  CaughtHandle() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&caught)); }
  ~CaughtHandle() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&caught)); }
  CaughtHandle(const CaughtHandle&) = delete;
  CaughtHandle& operator=(const CaughtHandle&) = delete;
  sqlite3* last() const { return last_; }

 private:
  static int caught(sqlite3* db, const char**, const sqlite3_api_routines*) {
    last_ = db;
    return SQLITE_OK;
  }
  static inline sqlite3* last_ = nullptr;
};

std::vector<sqlite3_stmt*> statements_of(sqlite3* db) {
  std::vector<sqlite3_stmt*> out;
  for (sqlite3_stmt* each = sqlite3_next_stmt(db, nullptr); each != nullptr; each = sqlite3_next_stmt(db, each)) {
    out.push_back(each);
  }
  return out;
}

// The kept statement of this text, or null.
sqlite3_stmt* kept_as(sqlite3* db, std::string_view text) {
  for (sqlite3_stmt* each : statements_of(db)) {
    if (std::string_view(sqlite3_sql(each)) == text) return each;
  }
  return nullptr;
}

int runs_of(sqlite3_stmt* statement) { return sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_RUN, 0); }

std::string text_at(const Row& row, std::size_t column) { return std::get<std::string>(row.at(column)); }

class ConnectionKeeping : public testing::Test {
 protected:
  void SetUp() override {
    connection_ = Connection::open(path_);
    db_ = handle_.last();
    connection_.exec("PRAGMA journal_mode=WAL; CREATE TABLE kv (k TEXT PRIMARY KEY, v TEXT NOT NULL);");
  }

  CaughtHandle handle_;
  halvane::test::TempDir dir_;
  std::string path_ = (dir_.path() / "kept.sqlite3").string();
  Connection connection_;
  sqlite3* db_ = nullptr;
};

constexpr std::string_view PUT = "INSERT INTO kv (k, v) VALUES (?, ?) ON CONFLICT (k) DO UPDATE SET v = excluded.v";
constexpr std::string_view GET = "SELECT v FROM kv WHERE k = ?";
constexpr std::string_view ALL = "SELECT * FROM kv ORDER BY k";

TEST_F(ConnectionKeeping, AStatementRunAgainIsTheOneKept) {
  auto round = [this](const std::string& value) {
    Transaction transaction(connection_);
    EXPECT_EQ(connection_.execute(PUT, {std::string("a"), value}), 1);
    EXPECT_EQ(connection_.execute(PUT, {std::string("b"), value + "!"}), 1);
    transaction.commit();
    const auto rows = connection_.fetch(GET, {std::string("b")});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(text_at(rows.front(), 0), value + "!");
  };
  round("first");
  const std::vector<sqlite3_stmt*> after_first = statements_of(db_);
  round("second");
  round("third");
  // Nothing prepared beyond the first round: the transaction's own statements are kept as the others are.
  EXPECT_EQ(statements_of(db_), after_first);
  ASSERT_NE(kept_as(db_, PUT), nullptr);
  ASSERT_NE(kept_as(db_, GET), nullptr);
  ASSERT_NE(kept_as(db_, "COMMIT"), nullptr);
  EXPECT_EQ(runs_of(kept_as(db_, PUT)), 6);
  EXPECT_EQ(runs_of(kept_as(db_, GET)), 3);
  EXPECT_EQ(runs_of(kept_as(db_, "BEGIN IMMEDIATE")), 3);

  // A text of more than one statement is prepared for its one use (only its first statement runs), never kept.
  const std::vector<sqlite3_stmt*> before = statements_of(db_);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(connection_.fetch("SELECT 1; SELECT 2").size(), 1u);
  EXPECT_EQ(statements_of(db_), before);
}

// The statements kept are bounded, however many different texts a connection runs (a text made up per call
// would otherwise hold its compiled form until the connection closes); those kept first stay kept.
TEST_F(ConnectionKeeping, TheKeptStatementsAreBounded) {
  for (int i = 0; i < 200; ++i) connection_.fetch("SELECT " + std::to_string(i));
  EXPECT_LE(statements_of(db_).size(), 64u);
  EXPECT_NE(kept_as(db_, "SELECT 0"), nullptr);
  EXPECT_EQ(kept_as(db_, "SELECT 199"), nullptr);
}

// Between uses a kept statement is reset, with nothing bound: it holds no read of the file open, and no pointer
// into the parameters of a call that has returned. So also after each way a use can fail.
TEST_F(ConnectionKeeping, AKeptStatementHoldsNothingBetweenUses) {
  connection_.execute(PUT, {std::string("a"), std::string("1")});
  connection_.execute(PUT, {std::string("b"), std::string("{")});
  connection_.execute(PUT, {std::string("c"), std::string("3")});
  // Its second row fails as the engine steps to it, unless that row is the one left out.
  constexpr std::string_view PARSED = "SELECT k, json(v) FROM kv WHERE k <> ? ORDER BY k";
  struct Case {
    const char* name;
    std::string_view statement;
    Params parameters;  // kept here, so that a binding left behind still reads as what was bound
    bool fails;
  };
  const std::vector<Case> cases = {
      {"rows read to the end", GET, {std::string("secret-a")}, false},
      {"a failure mid-step", PARSED, {std::string("secret-a")}, true},
      {"a constraint refused", "INSERT INTO kv (k, v) VALUES (?, NULL)", {std::string("secret-d")}, true},
  };
  for (const Case& c : cases) {
    for (int use = 0; use < 2; ++use) {
      bool failed = false;
      try {
        connection_.fetch(c.statement, c.parameters);
      } catch (const DatabaseError&) {
        failed = true;
      }
      EXPECT_EQ(failed, c.fails) << c.name << ", use " << use;
    }
    sqlite3_stmt* kept = kept_as(db_, c.statement);
    ASSERT_NE(kept, nullptr) << c.name;
    EXPECT_EQ(sqlite3_stmt_busy(kept), 0) << c.name;
    char* expanded = sqlite3_expanded_sql(kept);
    ASSERT_NE(expanded, nullptr) << c.name;
    EXPECT_EQ(std::string(expanded).find("secret"), std::string::npos) << c.name << ": " << expanded;
    sqlite3_free(expanded);
  }
  // The one that failed mid-step answers in full once its failing row is left out.
  const auto rows = connection_.fetch(PARSED, {std::string("b")});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(text_at(rows.back(), 1), "3");
  // No read of the file is left open: another connection's write is seen.
  Connection other = Connection::open(path_);
  other.execute(PUT, {std::string("a"), std::string("from the other")});
  EXPECT_EQ(text_at(connection_.fetch(GET, {std::string("a")}).front(), 0), "from the other");
}

TEST_F(ConnectionKeeping, AKeptStatementReadsTheSchemaAsItIsNow) {
  connection_.execute(PUT, {std::string("a"), std::string("1")});
  ASSERT_EQ(connection_.fetch(ALL).front().size(), 2u);

  // Changed by another connection, as another process would, and then by this one.
  Connection other = Connection::open(path_);
  other.exec("ALTER TABLE kv ADD COLUMN w TEXT NOT NULL DEFAULT 'added'");
  auto rows = connection_.fetch(ALL);
  ASSERT_EQ(rows.front().size(), 3u);
  EXPECT_EQ(text_at(rows.front(), 2), "added");
  connection_.exec("ALTER TABLE kv DROP COLUMN w");
  EXPECT_EQ(connection_.fetch(ALL).front().size(), 2u);

  // A table gone fails the kept statement, and the same statement reads the table made again.
  other.exec("DROP TABLE kv");
  EXPECT_THROW(connection_.fetch(ALL), DatabaseError);
  other.exec("CREATE TABLE kv (k TEXT PRIMARY KEY, v TEXT NOT NULL, n INTEGER); INSERT INTO kv VALUES ('z', 'y', 7)");
  rows = connection_.fetch(ALL);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(rows.front().at(2)), 7);
  EXPECT_GT(sqlite3_stmt_status(kept_as(db_, ALL), SQLITE_STMTSTATUS_REPREPARE, 0), 0);
}

// Closing gives back every kept statement with the connection: one left behind would hold the connection, and its
// file, open until the process ends.
TEST_F(ConnectionKeeping, ClosingLetsGoOfTheFileWithItsKeptStatements) {
  auto descriptors_of_file = [this] {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      const auto target = std::filesystem::read_symlink(entry.path(), error);
      if (!error && target.string().starts_with(path_)) ++count;
    }
    return count;
  };
  connection_.execute(PUT, {std::string("a"), std::string("1")});
  EXPECT_EQ(connection_.fetch(GET, {std::string("a")}).size(), 1u);
  ASSERT_FALSE(statements_of(db_).empty());
  ASSERT_GT(descriptors_of_file(), 0);
  connection_.close();
  EXPECT_EQ(descriptors_of_file(), 0);
  EXPECT_THROW(connection_.fetch(GET, {std::string("a")}), DatabaseError);

  // Opened again, it prepares afresh and keeps again.
  connection_ = Connection::open(path_);
  db_ = handle_.last();
  EXPECT_EQ(connection_.fetch(GET, {std::string("a")}).size(), 1u);
  EXPECT_EQ(runs_of(kept_as(db_, GET)), 1);
}

// A file opened to read is named to the engine as a URI: a name holding what a URI reads as an escape, a query or
// a fragment still opens the file of that very name.
TEST(ConnectionOpening, ANameWithAUrisMarksIsReadAsThatFile) {
  halvane::test::TempDir dir;
  const std::string path = (dir.path() / "a%41?mode=memory#b").string();
  Connection::open(path).exec("CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('kept')");
  const auto rows = Connection::open_to_read(path, Reading::file_only).fetch("SELECT x FROM t", {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(text_at(rows[0], 0), "kept");
}

// A commit after a copy of the whole log is counted as two syncs (the log's new header, then the commit), but makes one
// where a reader keeps the engine from starting the log again: its length then leaves the measure of one sync as it
// was, rather than draw it down to half a sync, which would have the store let a write begin beside a moment that
// still runs at the moment's second.
TEST(ConnectionMeasure, ACommitCountedAsTwoSyncsThatMadeOneLeavesTheMeasureOfASync) {
  const halvane::test::SlowSyncs slow(std::chrono::milliseconds(200));
  halvane::test::TempDir dir;
  const std::string path = (dir.path() / "measured.sqlite3").string();
  Connection connection = Connection::open(path);
  connection.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE kv (k TEXT, v TEXT);");
  connection.checkpoint_when_allowed();
  connection.execute("INSERT INTO kv VALUES ('long', ?)", {std::string(5 * 1024 * 1024, 'p')});  // a long log
  const auto one_sync = connection.expected_write(false);
  ASSERT_GE(one_sync, std::chrono::milliseconds(200));
  Connection reader = Connection::open(path, false);
  reader.exec("BEGIN");
  reader.fetch("SELECT count(*) FROM kv");  // reads the whole log until it ends
  connection.allow_checkpoints(true);
  connection.execute("INSERT INTO kv VALUES ('small', '1')");  // copies the whole log, then adds to it: one sync
  EXPECT_GE(connection.expected_write(false), one_sync);
  reader.exec("COMMIT");
}

}  // namespace
}  // namespace halvane_agent::store::sqlite
