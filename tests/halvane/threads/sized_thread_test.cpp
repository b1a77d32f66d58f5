#include "halvane/threads/sized_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

namespace halvane::threads {
namespace {

using namespace std::chrono_literals;

// A thread joined is waited for to its end; one let go runs on to its end unjoined, and neither is joinable after.
TEST(SizedThreadTest, JoinWaitsForTheEndAndDetachLetsTheThreadRunOn) {
  std::atomic<bool> ran{false};
  SizedThread joined(64 * 1024, [&] {
    std::this_thread::sleep_for(20ms);
    ran = true;
  });
  ASSERT_TRUE(joined.joinable());
  joined.join();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(joined.joinable());

  std::promise<void> go;
  const auto finish = std::make_shared<std::promise<void>>();  // the thread's as much as the test's
  std::future<void> finished = finish->get_future();
  SizedThread let_go(64 * 1024, [started = go.get_future().share(), finish] {
    started.wait();
    finish->set_value();
  });
  let_go.detach();
  EXPECT_FALSE(let_go.joinable());
  go.set_value();  // only once it is let go, so that it cannot have ended unjoined by chance
  EXPECT_EQ(finished.wait_for(10s), std::future_status::ready);
}

TEST(SizedThreadTest, NoThreadToJoinOrLetGoRaises) {
  SizedThread none;
  EXPECT_FALSE(none.joinable());
  EXPECT_THROW(none.join(), std::system_error);
  EXPECT_THROW(none.detach(), std::system_error);
}

}  // namespace
}  // namespace halvane::threads
