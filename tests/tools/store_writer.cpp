// A second process on a store file, for the tests that need one: it journals a moment and then waits to be
// killed, holds the file's write lock for a while, begins an enrolment the way the command line does, or opens
// the store as another user.
// Each mode prints one line on stdout once its step has happened.
//
//   store_writer start <file> <rule id> <instant>   journal the moment's start, print "started true|false", wait
//   store_writer hold <file> <milliseconds>         hold a write transaction that long, print "held" when taken
//   store_writer lock <file> <milliseconds>         hold the whole file that long (exclusive locking), print "held"
//   store_writer enrol <file> <prefix>              begin an enrolment, print "enrolled"
//   store_writer open-as <uid> <file>               as that user (and group), open the store: print "opened", or
//                                                   "refused: " and why
#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "halvane/async/async.h"
#include "halvane/time/instant.h"
#include "halvane/time/uuid.h"
#include "halvane_agent/store.h"

namespace {

namespace store = halvane_agent::store;

void say(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

halvane::async::Awaitable<void> start(std::string file, halvane::time::Uuid rule, halvane::time::Instant fire_at) {
  store::Store opened = co_await store::Store::open(file);
  const bool written = co_await opened.start(rule, fire_at);
  say(written ? "started true" : "started false");
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // the test kills us here
}

halvane::async::Awaitable<void> enrol(std::string file, std::string prefix) {
  store::Store opened = co_await store::Store::open(file);
  co_await opened.begin_enrolment(prefix, {store::ENROLMENT_FACTS.begin(), store::ENROLMENT_FACTS.end()});
  co_await opened.close();
  say("enrolled");
}

halvane::async::Awaitable<void> open_only(std::string file) {
  std::string answer = "opened";
  try {
    store::Store opened = co_await store::Store::open(file);
    co_await opened.close();
  } catch (const halvane::Error& error) {
    answer = std::string("refused: ") + error.what();
  }
  say(answer.c_str());
}

void hold(const std::string& file, int milliseconds, bool whole_file) {
  auto connection = store::sqlite::Connection::open(file);
  connection.exec("PRAGMA busy_timeout=5000");
  // Exclusive locking keeps every other connection out of the file, even from reading, until this one closes.
  if (whole_file) connection.exec("PRAGMA locking_mode=EXCLUSIVE");
  store::sqlite::Transaction transaction(connection);
  connection.execute(
      "INSERT INTO kv (key, value) VALUES ('held', 'true') "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  say("held");
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  transaction.commit();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    halvane::async::Loop io;
    if (args.size() == 4 && args[0] == "start") {
      const auto rule = halvane::time::Uuid::parse(args[2]);
      if (!rule) throw std::invalid_argument("not a rule id");
      halvane::async::run_until_complete(
          io, start(args[1], *rule, halvane::time::parse_instant(std::string_view(args[3]))));
    } else if (args.size() == 3 && (args[0] == "hold" || args[0] == "lock")) {
      hold(args[1], std::stoi(args[2]), args[0] == "lock");
    } else if (args.size() == 3 && args[0] == "enrol") {
      halvane::async::run_until_complete(io, enrol(args[1], args[2]));
    } else if (args.size() == 3 && args[0] == "open-as") {
      // Before any thread: the whole process becomes that user.
      const auto id = static_cast<uid_t>(std::stoul(args[1]));
      if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) throw std::runtime_error("setuid");
      halvane::async::run_until_complete(io, open_only(args[2]));
    } else {
      std::fputs("usage: store_writer start|hold|lock|enrol|open-as ...\n", stderr);
      return 2;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "store_writer: %s\n", error.what());
    return 1;
  }
  return 0;
}
