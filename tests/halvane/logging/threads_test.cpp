// The context bound outside tasks, on threads that come and go: the program the Windows stage runs under wine
// takes this file too, since thread storage there is emulated and freed before thread_local destructors run.
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "halvane/logging.h"

namespace halvane::logging {
namespace {

// Threads that bind a key and log, some clearing it and some ending with it bound, beside threads that bind
// nothing: each sees only its own key, and none leaves anything behind when it ends (the leak check sees a lost
// context; under wine, a context kept in thread storage with a destructor hung or corrupted the program here).
TEST(LoggingThreadContext, EachThreadSeesItsOwnAndEndsClean) {
  constexpr int THREADS = 16;
  const Logger log = get_logger("halvane.test");
  for (int round = 0; round < 40; ++round) {
    std::vector<std::vector<std::pair<std::string, std::string>>> seen(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
      threads.emplace_back([i, &log, &seen] {
        if (i % 2 == 0) bind_request_id("req_" + std::to_string(i));
        log.debug("thread.context");
        seen[i] = bound_context();
        if (i % 4 == 0) clear_context();  // the others end with their key still bound
      });
    }
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < THREADS; ++i) {
      using Context = std::vector<std::pair<std::string, std::string>>;
      const Context expected = i % 2 == 0 ? Context{{"request_id", "req_" + std::to_string(i)}} : Context{};
      EXPECT_EQ(seen[i], expected) << "thread " << i;
    }
  }
  EXPECT_TRUE(bound_context().empty());
}

}  // namespace
}  // namespace halvane::logging
