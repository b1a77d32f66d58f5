/*
 * Tests logging from the level name to the bytes on standard output: key order, bound context,
 * exception fields, the call pipeline, library loggers and writing from several threads. Under the
 * LoggingTest fixture the clock is fixed, so whole lines can be compared as text. Lines are read
 * back either from a LogCapture or, after configure_logging, by putting a file or pipe on
 * descriptor 1. Clock, context and root logger outlive a test, which is why the fixture and
 * RootRestore put things back.
 */
#include "halvane/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "halvane/error_types.h"
#include "halvane/errors.h"
#include "support/log_capture.h"

namespace halvane::logging {
namespace {

using halvane::test::LogCapture;
using json::Json;
using std::chrono::system_clock;

system_clock::time_point at(int second, int micros) {
  using namespace std::chrono;
  return sys_days{year{2025} / March / 1} + hours{12} + minutes{34} + seconds{second} + microseconds{micros};
}
system_clock::time_point fixed_fraction() { return at(56, 789012); }
system_clock::time_point fixed_whole() { return at(56, 0); }

std::string source_place(int line) { return "tests/halvane/logging_test.cpp:" + std::to_string(line); }

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { set_wall_clock(fixed_fraction); }
  void TearDown() override {
    // The context stays with the thread, and the next test runs on the same one: an id left bound
    // would show up in its lines.
    clear_context();
    set_wall_clock(nullptr);
  }
};

TEST(LevelNameTest, KnownNamesAndRefusals) {
  // Case and surrounding space do not matter, and space includes U+00A0 and U+3000. The last
  // literal is split because the "e" of "error" would otherwise be read as one more hex digit
  // after \xA0.
  const std::vector<std::pair<std::string, int>> known = {
      {" Info ", LEVEL_INFO},
      {"INFO", LEVEL_INFO},
      {"info", LEVEL_INFO},
      {"warn", LEVEL_WARNING},
      {"Warning", LEVEL_WARNING},
      {"fatal", LEVEL_CRITICAL},
      {"critical", LEVEL_CRITICAL},
      {"ERROR", LEVEL_ERROR},
      {"debug\n", LEVEL_DEBUG},
      {"notset", LEVEL_NOTSET},
      {"\xC2\xA0"
       "error\xE3\x80\x80",
       LEVEL_ERROR},
  };
  for (const auto& [name, number] : known) EXPECT_EQ(numeric_level(name), number) << name;

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"verbose", "unknown log level: 'verbose'"},
      {"", "unknown log level: ''"},
      {"20", "unknown log level: '20'"},
      {"it's", "unknown log level: \"it's\""},
      {"a\"b'c", "unknown log level: 'a\"b\\'c'"},
      {"tab\t", "unknown log level: 'tab\\t'"},
      {"back\\slash", "unknown log level: 'back\\\\slash'"},
      {"\x01\x7f", "unknown log level: '\\x01\\x7f'"},
      {"caf\xC3\xA9", "unknown log level: 'caf\xC3\xA9'"},
      {"nb\xC2\xA0sp", "unknown log level: 'nb\\xa0sp'"},
      {"zw\xE2\x80\x8Bsp", "unknown log level: 'zw\\u200bsp'"},
      {"raw\xFF", "unknown log level: 'raw\\udcff'"},
  };
  for (const auto& [name, message] : refused) {
    try {
      numeric_level(name);
      ADD_FAILURE() << "accepted " << name;
    } catch (const ValueError& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
}

TEST_F(LoggingTest, RefusedLevelChangesNothing) {
  LogCapture capture("info");
  // A successful configuration refills the pipeline, so the step's survival shows that the level
  // was checked before the pipeline was touched.
  call_pipeline().insert(0, Step{"watcher", [](const Logger&, std::string_view, EventRecord&) {}});
  auto handlers = root_logger().handlers();
  EXPECT_THROW(configure_logging("verbose"), ValueError);
  EXPECT_TRUE(call_pipeline().contains("watcher"));
  EXPECT_EQ(root_logger().level(), LEVEL_INFO);
  EXPECT_EQ(root_logger().handlers(), handlers);
}

TEST_F(LoggingTest, LineKeysInOrderWithBoundContext) {
  LogCapture capture("debug");
  bind_request_id("req_0123456789ab");
  get_logger("halvane.test").warning("x.y", {{"error", "e"}, {"retry_in_s", 5}});
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0], R"({"error": "e", "retry_in_s": 5, "event": "x.y", "request_id": "req_0123456789ab", )"
                                R"("level": "warning", "timestamp": "2025-03-01T12:34:56.789012Z"})");

  // A field named like a bound key keeps the call's value and place; "level" and "timestamp" keep their place
  // and hold the level and the time; later bound keys follow in the order they were bound.
  capture.clear();
  bind_job_id("job-7");
  bind_request_id("req_ffffffffffff");  // rebinding keeps the key's place among the bound keys
  // The call's own fields come first, then the event, then what the pipeline adds. "level" was
  // passed first, so it stays first but gets the value "info"; the bound request id gives way to
  // "own"; job_id and timestamp are new keys and go to the end.
  get_logger("halvane.test").info("a.b", {{"level", "ignored"}, {"request_id", "own"}, {"n", nullptr}});
  auto record = capture.records().at(0);
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "request_id", "n", "event", "job_id", "timestamp"}));
  EXPECT_EQ(record["level"], "info");
  EXPECT_EQ(record["request_id"], "own");
  EXPECT_EQ(record["job_id"], "job-7");
}

TEST_F(LoggingTest, ContextBelongsToOneThreadUntilCleared) {
  LogCapture capture("info");
  const Logger log = get_logger("halvane.test");
  bind_request_id("req_aaaaaaaaaaaa");
  // The id is still bound on the test's thread while this one logs, and the join comes before the
  // clearing, so its line lacks the id because of the thread alone.
  std::thread other([&] { log.info("other.thread"); });
  other.join();
  clear_context();
  log.info("after.clear");
  for (const auto& record : capture.records()) {
    EXPECT_FALSE(record.contains("request_id")) << record.dump();
    EXPECT_FALSE(record.contains("job_id")) << record.dump();
  }
  // Without this the loop would also pass if nothing had been logged.
  EXPECT_EQ(capture.records().size(), 2u);
}

TEST_F(LoggingTest, TimestampForm) {
  set_wall_clock(fixed_whole);
  LogCapture capture("info");
  get_logger("halvane.test").info("tick");
  EXPECT_EQ(capture.records().at(0)["timestamp"], "2025-03-01T12:34:56Z");

  using namespace std::chrono;
  // A time before 1970 rounds down to its second: half a second before the epoch is 23:59:59 plus
  // 500000 microseconds. Anything under a microsecond is dropped, and a fraction that is then zero
  // is not written, as with the 999 nanoseconds.
  const std::vector<std::pair<system_clock::time_point, std::string>> cases = {
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {sys_days{year{2024} / February / 29} + hours{23} + minutes{59} + seconds{59} + microseconds{1},
       "2024-02-29T23:59:59.000001Z"},
      {system_clock::time_point{} - milliseconds{500}, "1969-12-31T23:59:59.500000Z"},
      {sys_days{year{2000} / January / 1} + nanoseconds{999}, "2000-01-01T00:00:00Z"},
  };
  for (const auto& [moment, text] : cases) EXPECT_EQ(timestamp_text(moment), text);
}

TEST_F(LoggingTest, ExceptionFieldNamesKindRedactedTextAndPlace) {
  LogCapture capture("info");
  const Logger log = get_logger("halvane.test");
  int raised_line = 0;
  int logged_line = 0;
  try {
    // The throw must stay on the very next line. ValueError knows where it was raised, so its
    // field names the line of the throw and not that of the log call.
    raised_line = __LINE__ + 1;
    throw ValueError("bad value");
  } catch (const std::exception&) {
    log.exception("op.failed", {{"code", ErrorCode::SPEAKER_TIMEOUT}});
    log.error("op.error");  // an error call carries no exception
  }
  try {
    throw std::runtime_error("GET /x?token=abc failed");
  } catch (const std::exception&) {
    // std::runtime_error carries no place, so the line of the log call is shown instead; that call
    // must directly follow.
    logged_line = __LINE__ + 1;
    log.exception("op.crashed");
  }
  std::exception_ptr kept;
  try {
    throw KeyError("");
  } catch (...) {
    kept = std::current_exception();
  }
  log.exception("op.later", {}, kept);  // outside the handler, as after a coroutine left its catch block
  log.exception("op.nothing");          // nothing being handled: no exception to show

  auto records = capture.records();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0]["level"], "error");
  EXPECT_EQ(records[0]["code"], "SPEAKER_TIMEOUT");
  EXPECT_EQ(records[0].items().begin().key(), "code");
  EXPECT_EQ((--records[0].end()).key(), "exception");
  EXPECT_EQ(records[0]["exception"], "ValueError: bad value (raised at " + source_place(raised_line) + ")");
  EXPECT_FALSE(records[1].contains("exception"));
  EXPECT_EQ(records[2]["exception"],
            "std::runtime_error: GET /x?[redacted] failed (logged at " + source_place(logged_line) + ")");
  EXPECT_THAT(records[3]["exception"].get<std::string>(), ::testing::StartsWith("KeyError (raised at "));
  EXPECT_EQ(records[4]["level"], "error");
  EXPECT_FALSE(records[4].contains("exception"));
}

TEST_F(LoggingTest, HeadStepSeesEveryCallBeforeTheLevelDecides) {
  LogCapture capture("info");
  const Logger made_before = get_logger("halvane.early");
  std::vector<std::string> seen;
  // At the head of the pipeline the record holds just the call's fields and the event; context,
  // level and timestamp come from later steps. The step refers to the local `seen`, and the new
  // configuration at the end takes it out again.
  auto watcher = [&](const Logger& logger, std::string_view method, EventRecord& record) {
    std::string keys;
    for (const auto& field : record.fields()) keys += field.key + ",";
    seen.push_back(logger.name() + " " + std::string(method) + " " + keys);
  };
  ASSERT_FALSE(call_pipeline().contains("watcher"));
  call_pipeline().insert(0, Step{"watcher", watcher});
  EXPECT_TRUE(call_pipeline().contains("watcher"));

  made_before.debug("quiet", {{"a", 1}});
  made_before.exception("loud");
  EXPECT_EQ(seen, (std::vector<std::string>{"halvane.early debug a,event,", "halvane.early exception event,"}));
  ASSERT_EQ(capture.records().size(), 1u);  // the debug line is not written at "info"
  EXPECT_EQ(capture.records()[0]["event"], "loud");

  // Library records never pass the call pipeline.
  standard_logger("somelib").warning("from a library");
  EXPECT_EQ(seen.size(), 2u);

  // A new configuration refills the pipeline: the inserted step is gone.
  configure_logging("info");
  EXPECT_FALSE(call_pipeline().contains("watcher"));
  EXPECT_EQ(call_pipeline().names(),
            (std::vector<std::string>{"merge_context", "add_level", "add_timestamp", "hand_over"}));
}

TEST_F(LoggingTest, LibraryRecords) {
  {
    // Of the five records in this scope two get through. The HTTP client loggers let a warning
    // pass although the root is at error, but not info; "somelib" follows the root and loses its
    // warning; the access logger drops even a critical record.
    LogCapture capture("error");
    bind_request_id("req_0123456789ab");
    standard_logger(HTTP_CLIENT_LOGGERS[0]).warning("HTTP Request: GET https://h/x?token=1 \"HTTP/1.1 200 OK\"");
    standard_logger(HTTP_CLIENT_LOGGERS[1]).info("connection opened");
    standard_logger("somelib").warning("below the root's level");
    standard_logger(ACCESS_LOGGER).critical("GET / 200");
    try {
      throw std::runtime_error("lost");
    } catch (...) {
      standard_logger("somelib.part").log(LEVEL_ERROR, "callback failed", std::current_exception());
    }
    ASSERT_EQ(capture.lines().size(), 2u);
    EXPECT_EQ(capture.lines()[0],
              R"({"event": "HTTP Request: GET https://h/x?[redacted] \"HTTP/1.1 200 OK\"", )"
              R"("request_id": "req_0123456789ab", "level": "warning", "timestamp": "2025-03-01T12:34:56.789012Z"})");
    auto failed = capture.records()[1];
    EXPECT_EQ(failed["level"], "error");
    EXPECT_THAT(failed["exception"].get<std::string>(), ::testing::StartsWith("std::runtime_error: lost (logged at"));
  }
  {
    // Lowering the root to debug does not open the client or access loggers; only "somelib", which
    // follows the root, is written.
    LogCapture capture("debug");
    for (auto name : HTTP_CLIENT_LOGGERS) standard_logger(name).debug("noise");
    standard_logger(ACCESS_LOGGER).critical("GET / 200");
    standard_logger("somelib").debug("library detail");
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.records()[0]["event"], "library detail");
    EXPECT_EQ(capture.records()[0]["level"], "debug");
  }
}

TEST(StandardLoggerTest, LevelsAndPropagationFollowTheTree) {
  // Made child first: a parent made later still becomes its ancestor.
  StandardLogger& child = standard_logger("treetest.a.b");
  StandardLogger& parent = standard_logger("treetest.a");
  int saved_root = root_logger().level();
  root_logger().set_level(LEVEL_WARNING);
  EXPECT_EQ(child.effective_level(), LEVEL_WARNING);
  parent.set_level(LEVEL_DEBUG);
  EXPECT_EQ(child.effective_level(), LEVEL_DEBUG);
  child.set_level(LEVEL_ERROR);
  EXPECT_EQ(child.effective_level(), LEVEL_ERROR);
  child.set_level(LEVEL_NOTSET);

  struct Counter : Handler {
    int count = 0;
    void handle(const LogRecord&) override { ++count; }
  };
  auto at_parent = std::make_shared<Counter>();
  auto at_child = std::make_shared<Counter>();
  parent.set_handlers({at_parent});
  child.set_handlers({at_child});
  parent.set_propagate(false);  // keeps these records away from the root's handlers
  // The first record counts once at each of the two; with propagation off the second stops at the
  // child, giving 2 and 1.
  child.info("to both");
  child.set_propagate(false);
  child.info("to the child only");
  EXPECT_EQ(at_child->count, 2);
  EXPECT_EQ(at_parent->count, 1);
  root_logger().set_level(saved_root);
}

// Puts `fd` on file descriptor 1 for the scope (the test framework's own output resumes afterwards).
class StdoutSwap {
 public:
  explicit StdoutSwap(int fd) {
    // Text still in stdio's buffer belongs to the old output; unflushed, it could end up in the
    // new one.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
    } else {
      ::close(STDOUT_FILENO);
    }
  }
  // Putting the saved copy back also closes whatever stood on descriptor 1, which is how a pipe's
  // last writing end can go away here.
  ~StdoutSwap() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Restores the root's handlers and level after a test that configures logging for standard output.
class RootRestore {
 public:
  // Takes its copy on construction, so it must be declared before the test changes the root; the
  // shared pointers keep the old handlers alive meanwhile.
  RootRestore() : handlers_(root_logger().handlers()), level_(root_logger().level()) {}
  ~RootRestore() {
    root_logger().set_handlers(handlers_);
    root_logger().set_level(level_);
  }

 private:
  std::vector<std::shared_ptr<Handler>> handlers_;
  int level_;
};

std::string read_file(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST_F(LoggingTest, OneStdoutHandlerBehindOthers) {
  RootRestore restore;
  struct Foreign : Handler {
    void handle(const LogRecord&) override {}
  };
  auto foreign = std::make_shared<Foreign>();
  root_logger().set_handlers({foreign});
  configure_logging("info");
  configure_logging("info");
  auto handlers = root_logger().handlers();
  ASSERT_EQ(handlers.size(), 2u);
  EXPECT_EQ(handlers[0], foreign);
  EXPECT_NE(dynamic_cast<StdoutHandler*>(handlers[1].get()), nullptr);
}

TEST_F(LoggingTest, LinesFollowStandardOutputAndSurviveItsLoss) {
  RootRestore restore;
  configure_logging("info");
  const Logger log = get_logger("halvane.test");
  char first_path[] = "/tmp/halvane_log_a_XXXXXX";
  char second_path[] = "/tmp/halvane_log_b_XXXXXX";
  int first = ::mkstemp(first_path);
  int second = ::mkstemp(second_path);
  {
    // The handler was set up before the swap, so the line reaches this file only if it is written
    // to whatever descriptor 1 stands for at that moment.
    StdoutSwap swap(first);
    log.info("to.first");
  }
  {
    StdoutSwap swap(second);
    log.info("to.second");
    EXPECT_TRUE(write_stdout("result line\n"));
  }
  const std::string tail = R"(, "level": "info", "timestamp": "2025-03-01T12:34:56.789012Z"})";
  EXPECT_EQ(read_file(first_path), R"({"event": "to.first")" + tail + "\n");
  EXPECT_EQ(read_file(second_path), R"({"event": "to.second")" + tail + "\nresult line\n");
  ::close(first);
  ::close(second);
  ::unlink(first_path);
  ::unlink(second_path);

  {
    // With no standard output the log call must return quietly, while write_stdout reports the
    // loss as false.
    StdoutSwap closed(-1);
    log.info("into.nothing");
    EXPECT_FALSE(write_stdout("lost\n"));
  }
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  {
    // No reader is left, so a write fails with EPIPE and raises SIGPIPE, which by default ends the
    // process; getting past this point shows that it does not.
    StdoutSwap broken(ends[1]);
    log.warning("into.broken.pipe");
    EXPECT_FALSE(write_stdout("lost\n"));
  }
  ::close(ends[1]);
}

TEST_F(LoggingTest, LinesFromManyThreadsStayWhole) {
  RootRestore restore;
  configure_logging("info");
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::string received;
  // Must read while the writers run: 1600 lines of over 300 bytes make more than 480000 bytes, far
  // beyond what a pipe usually holds, and a full pipe blocks its writers.
  std::thread reader([&] {
    char buffer[65536];
    ssize_t got;
    while ((got = ::read(ends[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(got));
  });
  constexpr int threads = 8;
  constexpr int lines_each = 200;
  {
    // Once the original end is closed, descriptor 1 is the only writing end. Leaving the scope
    // closes that too, so the reader gets 0 and ends; the join has to come after the scope, or it
    // would wait forever.
    StdoutSwap swap(ends[1]);
    ::close(ends[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([t] {
        const Logger log = get_logger("halvane.test");
        for (int i = 0; i < lines_each; ++i)
          log.info("many", {{"thread", t}, {"i", i}, {"pad", std::string(300, 'x')}});
      });
    }
    for (auto& writer : writers) writer.join();
  }
  reader.join();
  ::close(ends[0]);
  std::istringstream lines(received);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    // Two lines mixed together would not parse, and the final count of 8 * 200 = 1600 shows that
    // none was lost.
    auto record = Json::parse(line);
    EXPECT_EQ(record["event"], "many");
    ++count;
  }
  EXPECT_EQ(count, threads * lines_each);
}

TEST_F(LoggingTest, LinesAreAscii) {
  LogCapture capture("info");
  // The note is U+1F3B5, above 16 bits, so it is written as a surrogate pair: taking off 0x10000
  // leaves 0xF3B5, which gives d83c and dfb5. The stray byte must not make the call fail.
  get_logger("halvane.test").info("text", {{"name", "caf\xC3\xA9 \xF0\x9F\x8E\xB5"}, {"bad", "raw\xFF"}});
  ASSERT_EQ(capture.lines().size(), 1u);
  const std::string line = capture.lines()[0];
  EXPECT_THAT(line, ::testing::HasSubstr(R"("name": "caf\u00e9 \ud83c\udfb5")"));
  EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) << line;
}

TEST(RequestIdTest, FreshIdsHaveTheirShape) {
  std::string first = new_request_id();
  std::string second = new_request_id();
  EXPECT_NE(first, second);
  // The pattern has to match the whole id, so a thirteenth digit or an uppercase letter fails.
  for (const auto& id : {first, second}) EXPECT_THAT(id, ::testing::MatchesRegex("req_[0-9a-f]{12}"));
}

}  // namespace
}  // namespace halvane::logging
