// The bridge's own loop: hand-offs run in order on the loop's thread, a failing call does not end the loop, and
// once closed the loop refuses hand-offs with the one error the hand-off paths expect and drops what was queued.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvane/homekit/loop.h"
#include "support/log_capture.h"

namespace halvane::homekit {
namespace {

TEST(BridgeLoopTest, HandOffsRunInOrderUntilTheLoopIsClosedThenAreRefused) {
  halvane::test::LogCapture logs;
  auto loop = std::make_shared<Loop>();
  std::vector<int> ran;
  std::thread::id ran_on;
  loop->post([&] { ran.push_back(1); });
  loop->post([] { throw std::runtime_error("one call fails"); });
  loop->post([&] {
    ran.push_back(2);
    ran_on = std::this_thread::get_id();
    loop->later(0.01, [&] {
      ran.push_back(3);
      loop->stop();
    });
    loop->later(60.0, [&] { ran.push_back(99); });  // dropped: the loop closes first
  });
  std::thread thread([&] { loop->run(); });
  const std::thread::id runner = thread.get_id();
  thread.join();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ran_on, runner);
  EXPECT_EQ(logs.events("homekit.loop_call_failed").size(), 1u);

  // Queued after the loop stopped running: dropped at the close, never run.
  loop->post([&] { ran.push_back(4); });
  loop->close();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  try {
    loop->post([&] { ran.push_back(5); });
    ADD_FAILURE() << "a closed loop took a call";
  } catch (const LoopClosed& error) {
    EXPECT_EQ(error.kind(), "RuntimeError");
  }
}

}  // namespace
}  // namespace halvane::homekit
