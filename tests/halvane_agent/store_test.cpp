// The store on real files in temporary directories: the schema and its older versions, refusal of a newer
// file and of one its user may not write, the statement runner (one connection, transactions, close), two
// processes on one file, durability across a kill, facts and enrolments, the journal's state rules and the audio
// records.
#include "halvane_agent/store.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "halvane/async/async.h"
#include "halvane/error_types.h"
#include "support/async_test.h"
#include "support/beside_the_moment.h"
#include "support/fake_clock.h"
#include "support/hub_process.h"
#include "support/log_capture.h"
#include "support/slow_syncs.h"
#include "support/statement_threads.h"

extern char** environ;

namespace {

namespace store = halvane_agent::store;
using halvane::async::Awaitable;
using halvane::time::Instant;
using halvane::time::Uuid;
using store::Json;
using store::Row;
using store::Value;
using testing::HasSubstr;

using halvane::test::at;
Uuid rule(std::string_view text) { return *Uuid::parse(text); }
Value I(std::int64_t number) { return number; }
Value T(std::string text) { return text; }

const Uuid RULE_A = rule("0a3f1c52-8d1e-4c57-9a3b-2f0e5d7c9b11");
const Uuid RULE_B = rule("7b9e0d44-1c2a-4e6f-8a5b-3d4c5e6f7a8b");

// Every test gets its own directory and file, an event loop to run the store's awaitables on, and a raw
// connection of its own to look at (or tamper with) the file the way another program would.
class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "store-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ / store::STORE_FILE;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  store::Store open() { return run(store::Store::open(path_)); }

  std::vector<Row> rows(std::string_view query) {
    auto connection = store::sqlite::Connection::open(path_.string());
    return connection.fetch(query);
  }
  void exec(std::string_view script) {
    auto connection = store::sqlite::Connection::open(path_.string());
    connection.exec(script);
  }
  Value one(std::string_view query) {
    const auto found = rows(query);
    return found.empty() ? Value(nullptr) : found.front().at(0);
  }
  void build_from_fixture(std::string_view name) {
    std::ifstream file(std::string(HALVANE_SOURCE_DIR) + "/tests/fixtures/store/" + std::string(name));
    ASSERT_TRUE(file) << name;
    std::stringstream script;
    script << file.rdbuf();
    exec(script.str());
  }

  halvane::async::Loop io_;
  halvane::test::RunOn run{io_};
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

// ---- A second process ----------------------------------------------------------------------------------

class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    args.insert(args.begin(), halvane::test::test_tools_dir() + "/store_writer");
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    out_ = pipe_ends[0];
    if (rc != 0) throw std::runtime_error("spawn failed");
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // The child's next line, waiting up to 30 s for it ("" when it ended first).
  std::string read_line() {
    std::string line;
    char c = 0;
    for (;;) {
      pollfd ready{out_, POLLIN, 0};
      if (::poll(&ready, 1, 30000) <= 0) return line;
      if (::read(out_, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// ---- The file ------------------------------------------------------------------------------------------

TEST_F(StoreTest, NewFileGetsTheWholeSchemaOwnerOnly) {
  const mode_t previous = ::umask(022);  // the files must not depend on the caller's umask
  auto opened = open();
  ::umask(previous);

  EXPECT_EQ(one("PRAGMA user_version"), I(4));
  EXPECT_EQ(one("PRAGMA journal_mode"), T("wal"));
  EXPECT_EQ(rows("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_autoindex%' ORDER BY name"),
            (std::vector<Row>{{T("table"), T("audio")},
                              {T("table"), T("journal")},
                              {T("index"), T("journal_unreported")},
                              {T("table"), T("kv")},
                              {T("table"), T("plan")},
                              {T("index"), T("plan_head")}}));
  EXPECT_THAT(std::get<std::string>(one("SELECT sql FROM sqlite_master WHERE name = 'journal_unreported'")),
              HasSubstr("ON journal (fire_at) WHERE reported IS NULL"));
  std::vector<Row> columns;
  for (const Row& column : rows("PRAGMA table_info(plan)"))
    columns.push_back({column[1], column[2], column[3], column[5]});
  EXPECT_EQ(columns, (std::vector<Row>{{T("enrolment"), T("TEXT"), I(1), I(1)},
                                       {T("revision"), T("INTEGER"), I(1), I(2)},
                                       {T("document"), T("TEXT"), I(1), I(0)},
                                       {T("fetched_at"), T("TEXT"), I(1), I(0)},
                                       {T("ack_order"), T("INTEGER"), I(0), I(0)},
                                       {T("handover_at"), T("TEXT"), I(0), I(0)},
                                       {T("confirmed"), T("INTEGER"), I(1), I(0)},
                                       {T("digest"), T("TEXT"), I(0), I(0)},
                                       {T("signature"), T("TEXT"), I(0), I(0)}}));
  EXPECT_EQ(opened.enrolment(), "");

  run(opened.set("written", 1));  // the log and its index exist once something was written
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const auto file = path_.string() + suffix;
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
  }
  run(opened.close());
}

TEST_F(StoreTest, OlderFilesAreBroughtToTheCurrentSchemaKeepingEveryRow) {
  const std::string doc7 = R"({"revision": 7, "entries": []})";
  const std::string doc8 = R"({"revision": 8, "entries": []})";
  const Row plan7{T(""), I(7),    T(doc7), T("2026-01-10T08:00:00Z"), I(1), T("2026-01-10T08:01:00Z"),
                  I(1),  nullptr, nullptr};
  struct Case {
    const char* fixture;
    Row plan8;
    std::string enrolment;
  } cases[] = {
      // Before confirmation was kept, every plan reads as confirmed.
      {"v1.sql", {T(""), I(8), T(doc8), T("2026-01-11T08:00:00Z"), nullptr, nullptr, I(1), nullptr, nullptr}, ""},
      {"v2.sql",
       {T(""), I(8), T(doc8), T("2026-01-11T08:00:00Z"), I(2), T("2026-01-11T08:02:00Z"), I(0), nullptr, nullptr},
       ""},
      // Only the last step runs on a file of version 3: its enrolments stay as they were.
      {"v3.sql",
       {T("hv_ag_0123ab"), I(8), T(doc8), T("2026-01-11T08:00:00Z"), I(2), T("2026-01-11T08:02:00Z"), I(0), nullptr,
        nullptr},
       "hv_ag_0123ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    std::filesystem::remove(path_);
    build_from_fixture(c.fixture);

    auto opened = open();
    EXPECT_EQ(opened.enrolment(), c.enrolment);
    run(opened.close());

    EXPECT_EQ(one("PRAGMA user_version"), I(4));
    EXPECT_EQ(rows("SELECT enrolment, revision, document, fetched_at, ack_order, handover_at, confirmed, digest, "
                   "signature FROM plan ORDER BY revision"),
              (std::vector<Row>{plan7, c.plan8}));
    EXPECT_EQ(one("SELECT count(*) FROM sqlite_master WHERE name = 'journal_unreported'"), I(1));
    EXPECT_EQ(rows("SELECT * FROM journal"),
              (std::vector<Row>{{T("6f1c2a52-8d1e-4c57-9a3b-2f0e5d7c9b11"), T("2026-01-10T09:00:00Z"), T("played"),
                                 I(1), T("[]"), T("2026-01-10T09:00:05Z"), T("accepted")}}));
    EXPECT_EQ(rows("SELECT * FROM audio"),
              (std::vector<Row>{{T("aa"), T("/var/cache/halvane/aa.mp3"), I(1200), T("2026-01-10T08:00:30Z")}}));
    EXPECT_EQ(one("SELECT value FROM kv WHERE key = 'serving_since'"), T("\"2026-01-10T08:01:00Z\""));
  }
}

TEST_F(StoreTest, NewerFileIsRefusedAndLeftAsItIs) {
  run(open().close());
  exec("INSERT INTO kv (key, value) VALUES ('kept', '1'); PRAGMA user_version = 5;");

  try {
    open();
    FAIL() << "a newer file was opened";
  } catch (const halvane::RuntimeError& error) {
    EXPECT_EQ(std::string(error.what()),
              path_.string() +
                  " was written by a newer hub (schema 5); install that version again, or move the "
                  "file aside to start afresh");
  }
  EXPECT_EQ(one("PRAGMA user_version"), I(5));
  EXPECT_EQ(rows("SELECT key, value FROM kv"), (std::vector<Row>{{T("kept"), T("1")}}));
  exec("BEGIN IMMEDIATE; COMMIT;");  // the refused opening holds nothing
}

// The engine opens a file its user may only read (restored from a backup, copied by root with its mode) read-only
// without a word, and every record written to it would wait in memory for ever: it is refused at opening with the
// file and the way out, and left as it is. The check judges the opening process's own user (root writes any file):
// the store is opened by an unprivileged user in a child.
TEST_F(StoreTest, AStoreItsUserMayNotWriteIsRefusedAndLeftAsItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "opening as another user needs root";
  const uid_t user = 65534;
  {
    auto store = open();
    run(store.set("kept", Json("yes")));
    run(store.close());
  }
  ASSERT_EQ(::chown(dir_.c_str(), user, user), 0);
  ASSERT_EQ(::chown(path_.c_str(), user, user), 0);
  const auto open_as_user = [&] {
    Child child({"open-as", std::to_string(user), path_.string()});
    const std::string answer = child.read_line();
    EXPECT_EQ(child.wait(), 0) << answer;
    return answer;
  };
  ::chmod(path_.c_str(), 0400);
  EXPECT_EQ(open_as_user(), "refused: " + path_.string() +
                                " cannot be written by the hub's user; make that user its owner, with read and "
                                "write (mode 0600), then start the hub again");
  struct stat seen {};
  ASSERT_EQ(::stat(path_.c_str(), &seen), 0);
  EXPECT_EQ(seen.st_mode & 07777, 0400u);
  EXPECT_EQ(one("SELECT value FROM kv WHERE key = 'kept'"), T("\"yes\""));

  ::chmod(path_.c_str(), 0600);
  EXPECT_EQ(open_as_user(), "opened");
}

// A new store in a directory its user may not write cannot be made, and the engine would say only that it cannot
// open the file: the directory is named with the way out, and nothing is made there.
TEST_F(StoreTest, ANewStoreInADirectoryItsUserMayNotWriteIsRefusedNamingTheDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "opening as another user needs root";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // root's, searchable by all
  Child child({"open-as", "65534", path_.string()});
  const std::string answer = child.read_line();
  EXPECT_EQ(child.wait(), 0) << answer;
  EXPECT_EQ(answer, "refused: " + dir_.string() +
                        " cannot be written by the hub's user; make that user its owner, with read, write and search "
                        "(mode 0700), then start the hub again");
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// The engine would take a very short file for an empty database and write a new store over it: whatever is not
// a database is refused with the way out, and left byte for byte.
TEST_F(StoreTest, AFileThatIsNoDatabaseIsRefusedAndLeftAsItIs) {
  for (const std::string content : {"x", "plans were kept here\n"}) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
    try {
      open();
      ADD_FAILURE() << "opened: " << content;
    } catch (const halvane::RuntimeError& error) {
      EXPECT_EQ(std::string(error.what()),
                path_.string() +
                    " is not a store of this hub; move the file aside and start the hub again: it "
                    "fetches its plans from the server again");
    }
    EXPECT_EQ(halvane::test::slurp(path_), content);
    EXPECT_FALSE(std::filesystem::exists(path_.string() + "-wal"));
  }
}

TEST_F(StoreTest, ADamagedPageIsLoggedAtOpeningAndWhatCanBeReadStillServes) {
  {
    auto store = open();
    run(store.set("kept", Json("yes")));
    for (int second = 0; second < 10; ++second) {
      run(store.start(RULE_A, at("2026-01-10T09:00:0" + std::to_string(second) + "Z")));
    }
    run(store.close());
  }
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const auto page_size = std::get<std::int64_t>(one("PRAGMA page_size"));
  const auto journal_page = std::get<std::int64_t>(one("SELECT rootpage FROM sqlite_master WHERE name = 'journal'"));
  {
    // A leaf page's header whose free-space figures point past the page.
    std::fstream file(path_, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp((journal_page - 1) * page_size);
    file.write("\x0d\x00\x00\x00\x05\xff\xff\xff", 8);
  }

  halvane::test::LogCapture logs;
  auto store = open();
  const auto damaged = logs.events("agent.store_damaged");
  ASSERT_EQ(damaged.size(), 1u) << testing::PrintToString(logs.lines());
  EXPECT_EQ(damaged[0]["level"], "error");
  EXPECT_EQ(damaged[0]["path"], path_.string());
  EXPECT_THAT(damaged[0]["problem"].get<std::string>(), HasSubstr("Page " + std::to_string(journal_page)));
  EXPECT_EQ(damaged[0]["next"],
            "move the file aside and start the hub again: it fetches its plans from the server again");
  EXPECT_EQ(run(store.get("kept")), "yes");
  run(store.close());

  // A whole file opens without a word.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_.string() + suffix);
  logs.clear();
  run(open().close());
  EXPECT_TRUE(logs.events("agent.store_damaged").empty());
}

// Damage that keeps the file from opening at all, met at whatever step of the opening: the owner is told which
// file and the way out, as for a damaged page, and the file is left byte for byte for whoever wants to look.
TEST_F(StoreTest, AStoreTooDamagedToOpenIsRefusedWithTheWayOutAndLeftAsItIs) {
  {
    auto store = open();
    run(store.set("kept", Json("yes")));
    for (int revision = 1; revision <= 40; ++revision) {
      run(store.save_plan(revision, Json{{"revision", revision}, {"pad", std::string(3000, 'p')}},
                          at("2026-01-10T09:00:00Z")));
    }
    run(store.close());
  }
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(path_.string() + suffix);
  const std::string whole = halvane::test::slurp(path_);
  const auto page_size = static_cast<std::size_t>(std::get<std::int64_t>(one("PRAGMA page_size")));
  ASSERT_GT(whole.size(), 8 * page_size);

  std::string flipped = whole;
  for (std::size_t at = 100; at < page_size; ++at) flipped[at] = static_cast<char>(~flipped[at]);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"cut to half its size", whole.substr(0, whole.size() / 2)},
      {"its first page flipped", flipped},
      {"its header only", whole.substr(0, 100)},
  };
  for (const auto& damaged : cases) {
    SCOPED_TRACE(damaged.name);
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << damaged.bytes;
    halvane::test::LogCapture logs;
    try {
      open();
      ADD_FAILURE() << "opened";
    } catch (const halvane::RuntimeError& error) {
      EXPECT_THAT(std::string(error.what()), testing::StartsWith(path_.string() + " is damaged ("));
      EXPECT_THAT(std::string(error.what()),
                  testing::EndsWith("); move the file aside and start the hub again: it fetches its plans from the "
                                    "server again"));
    }
    const auto said = logs.events("agent.store_damaged");
    ASSERT_EQ(said.size(), 1u) << testing::PrintToString(logs.lines());
    EXPECT_EQ(said[0]["level"], "error");
    EXPECT_EQ(said[0]["path"], path_.string());
    EXPECT_EQ(said[0]["next"],
              "move the file aside and start the hub again: it fetches its plans from the server again");
    EXPECT_TRUE(halvane::test::slurp(path_) == damaged.bytes) << "the file was changed";
  }
}

TEST_F(StoreTest, FailedMigrationStepKeepsTheOldVersionAndDataAndCanBeRetried) {
  build_from_fixture("v2.sql");
  exec("CREATE TABLE plan_by_enrolment (blocker TEXT);");  // makes the step to version 3 fail part-way
  const auto before = rows("SELECT * FROM plan ORDER BY revision");

  EXPECT_THROW(open(), store::DatabaseError);
  EXPECT_EQ(one("PRAGMA user_version"), I(2));
  EXPECT_EQ(rows("SELECT * FROM plan ORDER BY revision"), before);
  EXPECT_EQ(rows("SELECT name FROM pragma_table_info('plan_by_enrolment')"), (std::vector<Row>{{T("blocker")}}));

  exec("DROP TABLE plan_by_enrolment;");
  run(open().close());
  EXPECT_EQ(one("PRAGMA user_version"), I(4));
  EXPECT_EQ(one("SELECT count(*) FROM plan WHERE enrolment = ''"), I(2));
}

// A command that made the store and ends without a use for it removes it, but never from under another process
// that has it open: that one's writes would go to a file nobody opens again.
// A person waits at a prompt for a look at the store: it is read at the process's own weight, never as the running
// hub's background work, which gives way to every other program on the machine.
TEST_F(StoreTest, AStoreOpenedToReadRunsItsStatementsAtTheProcesssOwnWeight) {
  {
    auto store = open();
    run(store.set("kept", Json("yes")));
    run(store.close());
  }
  const halvane::test::Weight process = halvane::test::the_processs_weight();
  const halvane::test::StatementThreads threads;
  auto store = run(store::Store::open_to_read(path_));
  std::vector<std::string> keys = {"kept"};
  EXPECT_EQ(run(store.get_facts(std::move(keys))), std::vector<Json>{Json("yes")});
  run(store.close());
  const auto seen = halvane::test::StatementThreads::seen();
  ASSERT_FALSE(seen.empty());
  for (const auto& weight : seen) {
    EXPECT_EQ(weight, process) << "the thread that ran a statement, and the process";
  }
}

TEST_F(StoreTest, AStoreIsRemovedOnlyWhileNobodyHasItOpen) {
  run(open().close());
  {
    Child other({"start", path_.string(), RULE_A.text(), "2026-01-10T09:00:00Z"});
    ASSERT_EQ(other.read_line(), "started true");
    EXPECT_FALSE(store::remove_unused(path_));
    EXPECT_TRUE(std::filesystem::exists(path_));
    other.kill();
  }
  EXPECT_EQ(one("SELECT status FROM journal"), T("started"));

  EXPECT_TRUE(store::remove_unused(path_));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_FALSE(std::filesystem::exists(path_.string() + suffix)) << suffix;
  }
  EXPECT_FALSE(store::remove_unused(path_)) << "nothing there";
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// ---- The runner ----------------------------------------------------------------------------------------

TEST_F(StoreTest, ManyTasksAtOnceShareTheOneConnection) {
  auto opened = open();
  std::vector<std::future<void>> done;
  for (int i = 0; i < 48; ++i) {
    done.push_back(boost::asio::co_spawn(
        io_,
        [&opened, i]() -> Awaitable<void> {
          const Instant moment = at("2026-03-01T10:00:00Z") + std::chrono::seconds(i);
          EXPECT_TRUE(co_await opened.start(RULE_A, moment));
          co_await opened.set("fact-" + std::to_string(i % 4), i);
          co_await opened.retry(RULE_A, moment);
        },
        boost::asio::use_future));
  }
  io_.restart();
  io_.run();
  for (auto& task : done) task.get();
  EXPECT_EQ(one("SELECT count(*) FROM journal WHERE attempts = 2"), I(48));
  EXPECT_EQ(one("SELECT count(*) FROM kv"), I(4));
  run(opened.close());
}

TEST_F(StoreTest, FailingTransactionLeavesNothingOfIt) {
  auto opened = open();
  run(opened.save_plan(1, Json::object(), at("2026-03-01T10:00:00Z")));
  run(opened.set("serving_since", "2026-03-01T10:00:00Z"));
  // The last statement of the enrolment's transaction fails, after the plans and the fact were deleted.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON kv WHEN NEW.key = 'enrolment' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");

  try {
    run(opened.begin_enrolment("hv_ag_9f8e7d", {"serving_since"}));
    FAIL() << "the enrolment was begun";
  } catch (const store::DatabaseError& error) {
    EXPECT_STREQ(error.what(), "refused by the test");
    EXPECT_EQ(error.code(), SQLITE_CONSTRAINT);
  }
  EXPECT_EQ(one("SELECT count(*) FROM plan"), I(1));
  EXPECT_EQ(one("SELECT value FROM kv WHERE key = 'serving_since'"), T("\"2026-03-01T10:00:00Z\""));
  EXPECT_EQ(opened.enrolment(), "");
  run(opened.set("after", true));  // no transaction was left open
  run(opened.close());
}

TEST_F(StoreTest, CloseWaitsForTheStatementInFlightAndLaterStatementsFail) {
  auto opened = open();
  // Another connection holds the write lock, so the store's next write waits inside its statement.
  auto holder = store::sqlite::Connection::open(path_.string());
  holder.exec("BEGIN IMMEDIATE");
  std::thread release([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    holder.exec("COMMIT");
  });

  // Closing while the write waits: had the connection gone from under it, the write would fail.
  auto writing = boost::asio::co_spawn(
      io_, [&]() -> Awaitable<void> { co_await opened.set("in_flight", 1); }, boost::asio::use_future);
  auto closing = boost::asio::co_spawn(
      io_,
      [&]() -> Awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(400));
        co_await timer.async_wait(boost::asio::use_awaitable);
        co_await opened.close();
      },
      boost::asio::use_future);
  io_.restart();
  io_.run();
  release.join();
  EXPECT_NO_THROW(writing.get());
  EXPECT_NO_THROW(closing.get());
  EXPECT_EQ(one("SELECT value FROM kv WHERE key = 'in_flight'"), T("1"));

  try {
    run(opened.set("late", 1));
    FAIL() << "a statement ran after close";
  } catch (const store::DatabaseError& error) {
    EXPECT_EQ(error.code(), SQLITE_MISUSE);
  }
  EXPECT_THROW(run(opened.entry(RULE_A, at("2026-03-01T10:00:00Z"))), store::DatabaseError);
  EXPECT_EQ(one("SELECT count(*) FROM kv WHERE key = 'late'"), I(0));
  run(opened.close());  // closing again does nothing
}

TEST_F(StoreTest, CancelledAwaiterLeavesTheStatementToFinish) {
  auto opened = open();
  auto holder = store::sqlite::Connection::open(path_.string());
  holder.exec("BEGIN IMMEDIATE");
  std::thread release([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    holder.exec("COMMIT");
  });

  std::exception_ptr ended;
  auto enrol = [&]() -> Awaitable<void> { co_await opened.begin_enrolment("hv_ag_444444", {}); };
  auto body = [&]() -> Awaitable<void> {
    auto task = halvane::async::Task::spawn(co_await boost::asio::this_coro::executor, "enrol", enrol);
    co_await halvane::async::sleep(0.1);  // the enrolment now waits for the other connection's lock
    task.cancel();
    ended = co_await task.join();
  };
  run(body());
  release.join();

  ASSERT_TRUE(ended);
  EXPECT_THROW(std::rethrow_exception(ended), halvane::async::Cancelled);
  // The transaction ran to its commit, and the store holds what the file says.
  EXPECT_EQ(one("SELECT value FROM kv WHERE key = 'enrolment'"), T("\"hv_ag_444444\""));
  EXPECT_EQ(opened.enrolment(), "hv_ag_444444");
  run(opened.close());
}

// ---- Two processes -------------------------------------------------------------------------------------

// The texts the journal stores and the server reads: each is fixed, whatever becomes of the enums' order.
TEST(StoreTexts, EachStatusAndReportMarkHasItsStoredText) {
  using enum store::Status;
  const std::pair<store::Status, std::string_view> statuses[] = {{STARTED, "started"},
                                                                 {PLAYED, "played"},
                                                                 {PARTIAL, "partial"},
                                                                 {FAILED, "failed"},
                                                                 {NO_SPEAKERS, "no_speakers"},
                                                                 {MISSED, "missed"},
                                                                 {SKIPPED_QUIET, "skipped_quiet"},
                                                                 {SKIPPED_AWAY, "skipped_away"},
                                                                 {SKIPPED_DND, "skipped_dnd"}};
  for (const auto& [status, text] : statuses) EXPECT_EQ(store::to_text(status), text);
  using enum store::Reported;
  const std::pair<store::Reported, std::string_view> marks[] = {
      {accepted, "accepted"}, {duplicate, "duplicate"}, {refused, "refused"}};
  for (const auto& [how, text] : marks) EXPECT_EQ(store::to_text(how), text);
}

TEST_F(StoreTest, StartedMomentSurvivesTheProcessBeingKilled) {
  Child writer({"start", path_.string(), RULE_A.text(), "2026-03-01T10:00:00Z"});
  ASSERT_EQ(writer.read_line(), "started true");
  writer.kill();

  auto opened = open();
  const auto row = run(opened.entry(RULE_A, at("2026-03-01T10:00:00Z")));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, store::to_text(store::Status::STARTED));
  EXPECT_EQ(row->attempts, 1);
  EXPECT_FALSE(run(opened.start(RULE_A, at("2026-03-01T10:00:00Z"))));  // never a second play
  run(opened.close());
}

// A due moment's synced start adds to the write-ahead log, one sync, whatever the background wrote before it: the
// background's writes alone copy a long log into the file, and the log they copy whole they start again themselves,
// since the write that starts it syncs the log's new header as well as its commit. A start of the log is seen by its
// header's checkpoint count and salts, which change with each.
TEST_F(StoreTest, ADueMomentsStartNeverStartsTheLogAgain) {
  const auto log_start = [this] {
    std::ifstream log(path_.string() + "-wal", std::ios::binary);
    std::string header(24, '\0');
    log.read(header.data(), static_cast<std::streamsize>(header.size()));
    return header.substr(12);
  };
  const Instant day = at("2026-03-01T10:00:00Z");
  // A long log first: a fact larger than the engine's automatic checkpoint's length of log.
  const std::string long_fact(5 * 1024 * 1024, 'p');
  const auto small = [](store::Store& db) { return db.set("small", Json(1)); };
  const struct {
    const char* name;
    // The background's write after the long log, and whether it starts the log again.
    std::function<Awaitable<void>(store::Store&)> then;
    bool starts_log;
    bool once_before = false;  // the log was long, copied and started again once already
  } cases[] = {
      {"right after the long write", {}, false},
      {"after a write that copies the log", small, true},
      {"after a write of nothing that copies the log",
       [day](store::Store& db) -> Awaitable<void> { co_await db.prune_plans(day); }, true},
      {"after a write that copies the log a second time", small, true, true},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    auto opened = open();
    if (each.once_before) {
      run(opened.set("earlier", Json(long_fact)));
      run(opened.set("small", Json(0)));
    }
    run(opened.set("long", Json(long_fact)));
    const std::string before = log_start();
    if (each.then) run(each.then(opened));
    const std::string written = log_start();
    EXPECT_EQ(written != before, each.starts_log);
    store::Store::Way way = opened.make_way();
    EXPECT_TRUE(run(opened.start(RULE_A, day, way)));
    way.release();
    EXPECT_EQ(log_start(), written) << "the moment's start started the log again";
    run(opened.close());
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_.string() + suffix);
  }
}

// A copy of the log that a reader elsewhere cuts short (it still reads the log's first part) is no copy of the
// whole: after it, a background write of nothing leaves the log as it was, rather than start it again by a write that
// no reader lets start it.
TEST_F(StoreTest, ACopyOfPartOfTheLogIsNoCopyOfTheWhole) {
  const std::string long_fact(5 * 1024 * 1024, 'p');
  const auto log_bytes = [this] { return std::filesystem::file_size(path_.string() + "-wal"); };
  auto opened = open();
  run(opened.set("long", Json(long_fact)));
  store::sqlite::Connection reader = store::sqlite::Connection::open(path_.string(), false);
  reader.exec("BEGIN");
  reader.fetch("SELECT count(*) FROM kv");  // it reads the log as it is now, until it ends
  run(opened.set("longer", Json(long_fact)));  // copies the log the reader reads, and adds to it
  const auto before = log_bytes();
  run(opened.prune_plans(at("2026-03-01T10:00:00Z")));  // copies what the reader lets it, and writes nothing
  EXPECT_EQ(log_bytes(), before);
  reader.exec("COMMIT");
  reader.close();
  run(opened.close());
}

// A way made to come into force later holds nothing back until then; one made for now holds the background back
// until it is let go.
TEST_F(StoreTest, AWayHoldsTheBackgroundBackFromItsInstantOfForce) {
  auto opened = open();
  for (const double in_s : {60.0, 0.0, -5.0}) {
    SCOPED_TRACE(in_s);
    store::Store::Way way = opened.make_way(in_s);
    halvane::test::BesideTheMoment beside(opened);
    // A read takes milliseconds; one held back waits up to WAY_HELD_S.
    const bool waits = in_s <= 0;
    EXPECT_EQ(beside.ended_within(waits ? 0.3 : store::WAY_HELD_S / 2), !waits);
    way.release();
    EXPECT_TRUE(beside.ended_within(5.0));
  }
  run(opened.close());
}

// On a slow storage card (every sync a quarter of a second) a due moment's synced start is the moment's own sync
// away: a background write that would copy the long log first (four syncs) and so still be under way at the moment's
// second does not begin ahead of the moment's way, which is in force WAY_AHEAD_S before that second; it goes once the
// way is let go. The store learns how long its syncs take from its own writes.
TEST_F(StoreTest, ABackgroundWriteThatWouldOutlastAMomentsSecondWaitsForTheMoment) {
  const halvane::test::SlowSyncs slow(std::chrono::milliseconds(250));
  auto opened = open();
  run(opened.set("long", Json(std::string(5 * 1024 * 1024, 'p'))));  // a long log, and the syncs measured
  const auto made = std::chrono::steady_clock::now();
  store::Store::Way way = opened.make_way(0.1);
  halvane::test::BesideTheMoment background([&opened]() { return opened.set("small", Json(1)); });
  std::this_thread::sleep_until(made + std::chrono::milliseconds(400));
  const int syncs_before = halvane::test::SlowSyncs::syncs();
  EXPECT_TRUE(run(opened.start(RULE_A, at("2026-03-01T10:00:00Z"), way)));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(halvane::test::SlowSyncs::syncs() - syncs_before, 1) << "the moment's own sync alone";
  way.release();
  EXPECT_TRUE(background.ended_within(10.0));
  const auto ended = background.ended_at();
  EXPECT_TRUE(ended && *ended > started) << "the background's write went before the moment's start";
  run(opened.close());
}

// A hub starting while another process has the file to itself for a moment (as SQLite does when the last
// connection closes) waits for it rather than failing its start.
TEST_F(StoreTest, OpeningWaitsForAnotherProcessHoldingTheWholeFile) {
  run(open().close());
  Child holder({"lock", path_.string(), "1000"});
  ASSERT_EQ(holder.read_line(), "held");
  auto opened = open();
  EXPECT_EQ(run(opened.get("held")), Json(true));
  EXPECT_EQ(std::get<std::string>(one("PRAGMA journal_mode")), "wal");
  run(opened.close());
  EXPECT_EQ(holder.wait(), 0);
}

TEST_F(StoreTest, AWriterInAnotherProcessIsWaitedForUpToTheBusyTimeout) {
  auto opened = open();
  {
    Child holder({"hold", path_.string(), "1500"});
    ASSERT_EQ(holder.read_line(), "held");
    run(opened.set("waited", 1));  // waits for the other process's commit
    EXPECT_EQ(holder.wait(), 0);
  }
  EXPECT_EQ(run(opened.get("held")), Json(true));
  EXPECT_EQ(run(opened.get("waited")), Json(1));

  {
    Child holder({"hold", path_.string(), "8000"});
    ASSERT_EQ(holder.read_line(), "held");
    try {
      run(opened.set("gave_up", 1));
      FAIL() << "the write did not wait out the busy timeout";
    } catch (const store::DatabaseError& error) {
      EXPECT_EQ(error.code(), SQLITE_BUSY);
    }
    holder.kill();  // its transaction dies with it
  }
  run(opened.set("after", 1));
  EXPECT_EQ(run(opened.get("gave_up")), Json(nullptr));
  run(opened.close());
}

TEST_F(StoreTest, EnrolmentBegunByAnotherProcessIsTakenOnReload) {
  auto opened = open();
  run(opened.begin_enrolment("hv_ag_111111", {}));
  run(opened.save_plan(3, Json::object(), at("2026-03-01T10:00:00Z")));

  Child command({"enrol", path_.string(), "hv_ag_222222"});
  ASSERT_EQ(command.read_line(), "enrolled");
  EXPECT_EQ(command.wait(), 0);

  EXPECT_EQ(opened.enrolment(), "hv_ag_111111");
  EXPECT_TRUE(run(opened.reload_enrolment()));
  EXPECT_EQ(opened.enrolment(), "hv_ag_222222");
  EXPECT_FALSE(run(opened.reload_enrolment()));
  EXPECT_EQ(run(opened.latest_plan()), std::nullopt);
  run(opened.close());
}

// ---- Facts and enrolments ------------------------------------------------------------------------------

TEST_F(StoreTest, FactsAreKeptInThePythonDefaultJsonForm) {
  auto opened = open();
  EXPECT_EQ(run(opened.get("never")), Json(nullptr));
  const struct {
    Json value;
    const char* stored;
  } cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {-12, "-12"},
      {2.5, "2.5"},
      {"Küche", R"("K\u00fcche")"},
      {Json::parse(R"({"b": [1, null, "x"], "a": {"c": 1.0}})"), R"({"b": [1, null, "x"], "a": {"c": 1.0}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    run(opened.set("fact", c.value));
    EXPECT_EQ(rows("SELECT value FROM kv WHERE key = 'fact'"), (std::vector<Row>{{T(c.stored)}}));
    EXPECT_EQ(run(opened.get("fact")), c.value);
  }

  // A value no JSON reader takes back is refused before anything is written.
  EXPECT_THROW(run(opened.set("skew", std::numeric_limits<double>::quiet_NaN())), halvane::ValueError);
  EXPECT_THROW(run(opened.set("skew", Json::array({1, std::numeric_limits<double>::infinity()}))), halvane::ValueError);
  EXPECT_EQ(one("SELECT count(*) FROM kv WHERE key = 'skew'"), I(0));

  exec("INSERT INTO kv (key, value) VALUES ('broken', '{not json');");
  EXPECT_THROW(run(opened.get("broken")), halvane::ValueError);
  run(opened.close());
}

TEST_F(StoreTest, LastSyncIsStoredInItsFixedFormAndReadBack) {
  auto opened = open();
  EXPECT_EQ(run(opened.last_sync()), std::nullopt);
  const struct {
    const char* wall;
    const char* stored;
  } cases[] = {
      {"2026-03-01T10:00:00.250Z",
       R"({"wall": "2026-03-01T10:00:00.250000+00:00", "boot_id": "b0", "skew_s": -0.75, "monotonic_s": 1234.5})"},
      {"2026-03-01T10:00:00Z",
       R"({"wall": "2026-03-01T10:00:00+00:00", "boot_id": "b0", "skew_s": -0.75, "monotonic_s": 1234.5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wall);
    const store::LastSync sync{.wall = at(c.wall), .boot_id = "b0", .skew_s = -0.75, .monotonic_s = 1234.5};
    run(opened.set_last_sync(sync));
    EXPECT_EQ(one("SELECT value FROM kv WHERE key = 'last_sync'"), T(c.stored));
    EXPECT_EQ(run(opened.last_sync()), sync);
  }

  exec(R"(UPDATE kv SET value = '{"wall": "2026-03-01T11:00:00+01:00", "boot_id": "b1", "skew_s": 3, )"
       R"("monotonic_s": 7}' WHERE key = 'last_sync';)");
  EXPECT_EQ(run(opened.last_sync()),
            (store::LastSync{.wall = at("2026-03-01T10:00:00Z"), .boot_id = "b1", .skew_s = 3.0, .monotonic_s = 7.0}));

  exec(R"(UPDATE kv SET value = '{"wall": "2026-03-01T10:00:00+00:00", "skew_s": 3, "monotonic_s": 7}' )"
       R"(WHERE key = 'last_sync';)");
  EXPECT_THROW(run(opened.last_sync()), halvane::KeyError);
  exec(R"(UPDATE kv SET value = '{"wall": "2026-03-01T10:00:00", "boot_id": "b1", "skew_s": 3, )"
       R"("monotonic_s": 7}' WHERE key = 'last_sync';)");
  EXPECT_THROW(run(opened.last_sync()), halvane::ValueError);
  run(opened.close());
}

TEST_F(StoreTest, NewEnrolmentDropsPlansAndNamedFactsOnly) {
  auto opened = open();
  EXPECT_FALSE(run(opened.reload_enrolment()));
  run(opened.save_plan(4, Json::object(), at("2026-03-01T10:00:00Z")));
  exec(
      "INSERT INTO plan (enrolment, revision, document, fetched_at) VALUES ('hv_ag_qqqqqq', 5, '{}', "
      "'2026-03-01T10:00:00Z');");
  for (const char* key : {"a", "b", "c"}) run(opened.set(key, key));
  run(opened.start(RULE_A, at("2026-03-01T10:00:00Z")));
  run(opened.put_audio("aa", "/cache/aa.mp3", 10, at("2026-03-01T10:00:00Z")));
  const auto journal = rows("SELECT * FROM journal");
  const auto audio = rows("SELECT * FROM audio");

  run(opened.begin_enrolment("hv_ag_0123ab", {"a", "b"}));

  EXPECT_EQ(opened.enrolment(), "hv_ag_0123ab");
  EXPECT_EQ(one("SELECT count(*) FROM plan"), I(0));
  EXPECT_EQ(rows("SELECT key, value FROM kv ORDER BY key"),
            (std::vector<Row>{{T("c"), T("\"c\"")}, {T("enrolment"), T("\"hv_ag_0123ab\"")}}));
  EXPECT_EQ(rows("SELECT * FROM journal"), journal);
  EXPECT_EQ(rows("SELECT * FROM audio"), audio);
  run(opened.close());

  auto reopened = open();
  EXPECT_EQ(reopened.enrolment(), "hv_ag_0123ab");
  EXPECT_FALSE(run(reopened.reload_enrolment()));
  run(reopened.close());
}

// ---- Journal -------------------------------------------------------------------------------------------

TEST_F(StoreTest, MomentIsStartedOnceRetriedAndFinishedOnce) {
  auto opened = open();
  const Instant moment = at("2026-03-01T10:00:00Z");
  EXPECT_TRUE(run(opened.start(RULE_A, moment)));
  EXPECT_FALSE(run(opened.start(RULE_A, moment + std::chrono::milliseconds(400))));  // same second, same moment
  EXPECT_EQ(run(opened.entry(RULE_A, moment)),
            (store::JournalRow{RULE_A, moment, "started", 1, Json::array(), std::nullopt, std::nullopt}));

  EXPECT_EQ(run(opened.retry(RULE_A, moment)), 2);
  EXPECT_EQ(run(opened.retry(RULE_A, moment)), 3);

  // The same UTC second written with a fraction and another offset finds the row.
  const Json results = Json::parse(R"([{"speaker": "Küche", "ok": true}])");
  run(opened.finish(RULE_A, at("2026-03-01T11:00:00.600+01:00"), "played", results, at("2026-03-01T10:00:04.9Z")));
  EXPECT_EQ(run(opened.entry(RULE_A, moment)),
            (store::JournalRow{RULE_A, moment, "played", 3, results, at("2026-03-01T10:00:04Z"), std::nullopt}));

  EXPECT_EQ(run(opened.retry(RULE_A, moment)), 0);
  EXPECT_EQ(run(opened.retry(RULE_B, moment)), 0);
  EXPECT_EQ(one("SELECT attempts FROM journal"), I(3));
  EXPECT_EQ(one("SELECT count(*) FROM journal"), I(1));
  run(opened.close());
}

TEST_F(StoreTest, MomentRecordedWithoutAPlayIsBornFinal) {
  auto opened = open();
  const Instant moment = at("2026-03-01T10:00:00Z");
  const Json results = Json::array({Json{{"speaker", "k"}, {"status", "skipped"}}});
  EXPECT_TRUE(run(opened.record(RULE_A, moment, "quiet_hours", results, at("2026-03-01T09:59:00Z"))));
  EXPECT_FALSE(run(opened.record(RULE_A, moment, "other", Json::array(), moment)));
  EXPECT_FALSE(run(opened.start(RULE_A, moment)));
  EXPECT_EQ(run(opened.entry(RULE_A, moment)),
            (store::JournalRow{RULE_A, moment, "quiet_hours", 0, results, at("2026-03-01T09:59:00Z"), std::nullopt}));

  run(opened.start(RULE_B, moment));
  EXPECT_FALSE(run(opened.record(RULE_B, moment, "quiet_hours", Json::array(), moment)));
  EXPECT_EQ(run(opened.entry(RULE_B, moment))->status, "started");
  EXPECT_EQ(run(opened.entry(RULE_B, moment + std::chrono::seconds(1))), std::nullopt);
  run(opened.close());
}

TEST_F(StoreTest, FinishRefusesWhatIsNotAStartedMomentsOutcome) {
  auto opened = open();
  const Instant moment = at("2026-03-01T10:00:00Z");
  run(opened.start(RULE_A, moment));
  run(opened.record(RULE_B, moment, "missed", Json::array(), moment));
  const Uuid unknown = rule("ffffffff-0000-4000-8000-000000000001");
  const std::string prefix = "no started moment for rule ";

  const struct {
    Uuid rule;
    const char* status;
    std::string message;
  } cases[] = {
      {RULE_A, "started", "a moment is finished with its outcome, not with started"},
      {RULE_B, "played", prefix + RULE_B.text() + " at 2026-03-01T10:00:00Z"},   // recorded, not started
      {unknown, "played", prefix + unknown.text() + " at 2026-03-01T10:00:00Z"},  // no row
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      run(opened.finish(c.rule, moment, c.status, Json::array(), moment));
      ADD_FAILURE() << "finished";
    } catch (const halvane::Error& error) {
      EXPECT_EQ(error.what(), c.message);
      EXPECT_EQ(error.kind(), std::string_view(c.status) == "started" ? "ValueError" : "KeyError");
    }
  }
  EXPECT_EQ(run(opened.entry(RULE_A, moment))->status, "started");
  EXPECT_EQ(run(opened.entry(RULE_B, moment))->status, "missed");

  run(opened.finish(RULE_A, moment, "played", Json::array(), moment));
  EXPECT_THROW(run(opened.finish(RULE_A, moment, "failed", Json::array(), moment)), halvane::KeyError);
  EXPECT_EQ(run(opened.entry(RULE_A, moment))->status, "played");  // the first outcome stays
  run(opened.close());
}

TEST_F(StoreTest, UnfinishedAndUnreportedListTheRightRowsInOrder) {
  auto opened = open();
  const Instant t1 = at("2026-03-01T10:00:00Z");
  const Instant t2 = at("2026-03-01T11:00:00Z");
  const Instant t3 = at("2026-03-01T12:00:00Z");
  run(opened.start(RULE_A, t3));  // still started: never reported
  run(opened.start(RULE_B, t2));
  run(opened.record(RULE_B, t1, "played", Json::array(), t1));
  run(opened.record(RULE_A, t1, "played", Json::array(), t1));
  run(opened.record(RULE_A, t2, "played", Json::array(), t2));
  const auto moments = [](const std::vector<store::JournalRow>& found) {
    std::vector<store::Moment> out;
    for (const auto& row : found) out.push_back({row.rule_id, row.fire_at});
    return out;
  };

  EXPECT_EQ(moments(run(opened.unfinished())), (std::vector<store::Moment>{{RULE_B, t2}, {RULE_A, t3}}));
  EXPECT_EQ(moments(run(opened.unreported())),
            (std::vector<store::Moment>{{RULE_A, t1}, {RULE_B, t1}, {RULE_A, t2}}));  // same instant: by rule text
  EXPECT_EQ(moments(run(opened.unreported(2))), (std::vector<store::Moment>{{RULE_A, t1}, {RULE_B, t1}}));
  EXPECT_TRUE(run(opened.unreported(0)).empty());

  run(opened.mark_reported({{RULE_A, t1}, {RULE_A, t2}, {RULE_B, at("2030-01-01T00:00:00Z")}},
                           store::Reported::accepted));
  run(opened.mark_reported({{RULE_A, t1}}, store::Reported::duplicate));
  run(opened.mark_reported({}, store::Reported::refused));
  EXPECT_EQ(moments(run(opened.unreported())), (std::vector<store::Moment>{{RULE_B, t1}}));
  EXPECT_EQ(run(opened.entry(RULE_A, t1))->reported, "duplicate");
  EXPECT_EQ(run(opened.entry(RULE_A, t2))->reported, "accepted");
  EXPECT_EQ(one("SELECT count(*) FROM journal"), I(5));
  run(opened.close());
}

TEST_F(StoreTest, RowsAreReadStrictly) {
  auto opened = open();
  // Another offset is converted to UTC; a NULL that may be none is none.
  exec(
      "INSERT INTO journal VALUES ('0A3F1C52-8D1E-4C57-9A3B-2F0E5D7C9B11', '2026-03-01T12:00:00+02:00', 'played', "
      "'2', '[]', NULL, NULL);");
  EXPECT_EQ(run(opened.unreported()), (std::vector<store::JournalRow>{{RULE_A, at("2026-03-01T10:00:00Z"), "played", 2,
                                                                       Json::array(), std::nullopt, std::nullopt}}));

  const char* broken[] = {
      "INSERT INTO journal VALUES ('not-a-rule', '2026-03-01T10:00:00Z', 'played', 1, '[]', NULL, NULL);",
      "INSERT INTO journal VALUES ('7b9e0d44-1c2a-4e6f-8a5b-3d4c5e6f7a8b', '2026-03-01T10:00:00', 'played', 1, "
      "'[]', NULL, NULL);",
      "INSERT INTO journal VALUES ('7b9e0d44-1c2a-4e6f-8a5b-3d4c5e6f7a8b', '2026-03-01T10:00:00Z', 'played', 1, "
      "'[]', '', NULL);",
      "INSERT INTO journal VALUES ('7b9e0d44-1c2a-4e6f-8a5b-3d4c5e6f7a8b', '2026-03-01T10:00:00Z', 'played', 'x', "
      "'[]', NULL, NULL);",
      "INSERT INTO journal VALUES ('7b9e0d44-1c2a-4e6f-8a5b-3d4c5e6f7a8b', '2026-03-01T10:00:00Z', 'played', 1, "
      "'[', NULL, NULL);",
  };
  for (const char* insert : broken) {
    SCOPED_TRACE(insert);
    exec(insert);
    EXPECT_THROW(run(opened.unreported()), halvane::Error);  // no partial list
    exec("DELETE FROM journal WHERE rowid = (SELECT max(rowid) FROM journal);");
  }
  run(opened.close());
}

// ---- Audio records -------------------------------------------------------------------------------------

TEST_F(StoreTest, AudioRecordsAreKeptTouchedForgottenAndListedByLastUse) {
  auto opened = open();
  EXPECT_EQ(run(opened.audio("aa")), std::nullopt);
  run(opened.put_audio("aa", "cache/old.mp3", 1, at("2026-03-01T09:00:00Z")));
  run(opened.put_audio("aa", "/cache/aa.mp3", 5000000000, at("2026-03-01T11:59:59.999Z")));
  run(opened.put_audio("bb", "/cache/bb.mp3", 20, at("2026-03-01T12:00:00Z")));
  run(opened.put_audio("cc", "/cache/cc.mp3", 30, at("2026-03-01T08:00:00Z")));
  EXPECT_EQ(run(opened.audio("aa")), (store::AudioFile{"aa", "/cache/aa.mp3", 5000000000, at("2026-03-01T11:59:59Z")}));

  // Strictly before the cutoff, at whole seconds.
  const auto unused = [&](const char* cutoff) {
    std::vector<std::string> names;
    for (const auto& file : run(opened.audio_unused_since(at(cutoff)))) names.push_back(file.sha256);
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(unused("2026-03-01T12:00:00.7Z"), (std::vector<std::string>{"aa", "cc"}));

  run(opened.touch_audio({"cc", "zz"}, at("2026-03-01T12:30:00.5Z")));
  EXPECT_EQ(run(opened.audio("cc"))->last_used, at("2026-03-01T12:30:00Z"));
  EXPECT_EQ(run(opened.audio("bb"))->last_used, at("2026-03-01T12:00:00Z"));
  EXPECT_EQ(unused("2026-03-01T12:00:00.7Z"), (std::vector<std::string>{"aa"}));

  run(opened.forget_audio("aa"));
  run(opened.forget_audio("aa"));
  EXPECT_EQ(run(opened.audio("aa")), std::nullopt);
  EXPECT_EQ(one("SELECT count(*) FROM audio"), I(2));

  // Several records at once: one answer per digest asked, in the order asked, none for one not kept.
  const auto found = run(opened.audio_files({"cc", "aa", "bb", "cc"}));
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0], run(opened.audio("cc")));
  EXPECT_EQ(found[1], std::nullopt);
  EXPECT_EQ(found[2], run(opened.audio("bb")));
  EXPECT_EQ(found[3], found[0]);
  run(opened.close());
}

}  // namespace
