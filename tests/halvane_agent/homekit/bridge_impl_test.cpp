// The two hand-offs between the bridge's loop and the agent's, each by the rule it is given: what a call to the
// bridge's loop meets when there is no loop, a closed one, one that never turns or one that runs, what a stop
// does with the tasks the bridge's side handed the agent's loop, and the rule the lock-out marker's write is handed
// under.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "halvane_agent/homekit/bridge_impl.h"
#include "support/hub_process.h"
#include "support/log_capture.h"

namespace halvane_agent::homekit {
namespace {

class BridgeHandOffTest : public ::testing::Test {
 protected:
  BridgeHandOffTest() {
    BridgeOptions options;
    options.timings.press_wait_s = 0.2;
    core = std::make_shared<AgentBridge::Core>(config, store, client, std::move(options));
  }
  ~BridgeHandOffTest() override { run(client.aclose()); }

  template <class T>
  T run(async::Awaitable<T> work) {
    return async::run_until_complete(io, std::move(work));
  }
  // Turns the agent's loop until `done` holds, at most a few seconds.
  void until(const std::function<bool()>& done) {
    run([&]() -> async::Awaitable<void> {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!done() && std::chrono::steady_clock::now() < limit) co_await async::sleep(0.002);
    }());
    EXPECT_TRUE(done());
  }

  async::Loop io;
  config::AgentConfig config;
  store::Store store;
  client::Client client{"https://127.0.0.1:9"};
  std::shared_ptr<AgentBridge::Core> core;
};

TEST_F(BridgeHandOffTest, ACallToTheBridgesLoopIsDroppedOrAnsweredByItsRule) {
  enum class LoopIs { NONE, CLOSED, SILENT, RUNNING };
  struct Case {
    const char* what;
    LoopIs loop;
    bool work_fails;
    std::string answer;  // the answer's value, or "<kind>: <message>" of its error
  } cases[] = {
      {"no loop", LoopIs::NONE, false, "RuntimeError: the HomeKit bridge's loop is not running"},
      {"a closed loop", LoopIs::CLOSED, false, "RuntimeError: the HomeKit loop is closed"},
      {"a loop that never turns", LoopIs::SILENT, false,
       "TimeoutError: the HomeKit bridge's loop did not answer in time"},
      {"a running loop", LoopIs::RUNNING, false, "answered"},
      {"a running loop, the call failing", LoopIs::RUNNING, true, "ValueError: the call fails"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<BridgeLoop> loop;
    std::thread runner;
    if (c.loop != LoopIs::NONE) loop = std::make_shared<BridgeLoop>();
    if (c.loop == LoopIs::CLOSED) loop->close();
    if (c.loop == LoopIs::RUNNING) runner = std::thread([loop] { loop->run(); });
    core->loop_ = loop;

    std::atomic<bool> dropped_ran{false};
    EXPECT_NO_THROW(core->to_bridge<StopRule::DROP>([&] { dropped_ran = true; }));
    std::function<std::string()> work = [&c]() -> std::string {
      if (c.work_fails) throw halvane::ValueError("the call fails");
      return "answered";
    };
    std::string answer;
    try {
      answer = run(core->to_bridge<StopRule::ANSWER>(std::move(work)));
    } catch (const halvane::Error& error) {
      answer = std::string(error.kind()) + ": " + error.what();
    }
    EXPECT_EQ(answer, c.answer);
    // Calls run in the order handed over: a dropped call that was queued has run before the answer came.
    EXPECT_EQ(dropped_ran.load(), c.loop == LoopIs::RUNNING);

    core->loop_.reset();
    if (runner.joinable()) {
      loop->stop();
      runner.join();
    }
  }
}

TEST_F(BridgeHandOffTest, AStopCancelsWhatWasHandedUnderCancelAndWaitsOutWhatWasHandedUnderFinish) {
  struct Seen {
    std::atomic<int> started{0};
    std::atomic<bool> cancel_ended{false};
    std::atomic<bool> cancel_cancelled{false};
    std::atomic<bool> finish_ended{false};
  };
  auto seen = std::make_shared<Seen>();
  auto cancel_work = [seen]() -> async::Awaitable<void> {
    ++seen->started;
    try {
      co_await async::sleep(0.2);
    } catch (const async::Cancelled&) {
      seen->cancel_cancelled = true;
      throw;
    }
    seen->cancel_ended = true;
  };
  auto finish_work = [seen]() -> async::Awaitable<void> {
    ++seen->started;
    co_await async::sleep(0.2);
    seen->finish_ended = true;
  };

  // Before the bridge has run on the agent's loop there is nothing to hand a task to.
  EXPECT_FALSE(core->to_agent<StopRule::CANCEL>("cancelled", cancel_work));
  EXPECT_FALSE(core->to_agent<StopRule::FINISH>("finished", finish_work));

  core->remember_agent_loop(io.get_executor());
  bool handed_cancel = false;
  bool handed_finish = false;
  std::thread bridge_side([&] {
    handed_cancel = core->to_agent<StopRule::CANCEL>("cancelled", cancel_work);
    handed_finish = core->to_agent<StopRule::FINISH>("finished", finish_work);
  });
  bridge_side.join();
  EXPECT_TRUE(handed_cancel);
  EXPECT_TRUE(handed_finish);

  // Both are under way on the agent's loop when the stop comes.
  run([&]() -> async::Awaitable<void> {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (seen->started < 2 && std::chrono::steady_clock::now() < limit) co_await async::sleep(0.002);
  }());
  ASSERT_EQ(seen->started, 2);
  run(core->stop());
  EXPECT_TRUE(seen->cancel_cancelled);
  EXPECT_FALSE(seen->cancel_ended);
  EXPECT_TRUE(seen->finish_ended);
}

// A call from the bridge's loop that needs the agent's answer: answered in time it carries the value; one still
// running at its limit is cancelled there, and one the agent's loop had not started by then never runs, so that the
// server never gets a press nobody waits for.
TEST_F(BridgeHandOffTest, ACallToTheAgentsLoopIsAnsweredOrLeftForGoodAtItsLimit) {
  enum class AgentLoop { TURNS, HELD };
  struct Case {
    const char* what;
    AgentLoop agent;
    bool work_hangs;
    bool in_time;
    bool started;
  } cases[] = {
      {"answered in time", AgentLoop::TURNS, false, true, true},
      {"still running at the limit", AgentLoop::TURNS, true, false, true},
      {"not started by the limit", AgentLoop::HELD, false, false, false},
  };
  core->remember_agent_loop(io.get_executor());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct Seen {
      std::atomic<bool> started{false};
      std::atomic<bool> cancelled{false};
    };
    auto seen = std::make_shared<Seen>();
    std::function<async::Awaitable<bool>()> work = [seen, hangs = c.work_hangs]() -> async::Awaitable<bool> {
      seen->started = true;
      try {
        if (hangs) co_await async::sleep(30);
      } catch (const async::Cancelled&) {
        seen->cancelled = true;
        throw;
      }
      co_return true;
    };
    std::atomic<bool> answered{false};
    CallAnswer<bool> answer;
    auto door = [this](std::function<async::Awaitable<void>()> call) {
      return core->to_agent<StopRule::CANCEL>("homekit-scene", std::move(call));
    };
    std::thread bridge_side([&] {
      async::Loop bridge_loop;
      answer = async::run_until_complete(bridge_loop, core->call_on<StopRule::CANCEL>(door, work, 0.2));
      answered = true;
    });
    if (c.agent == AgentLoop::HELD) bridge_side.join();
    until([&] { return answered.load(); });
    if (bridge_side.joinable()) bridge_side.join();
    EXPECT_TRUE(answer.handed);
    EXPECT_EQ(answer.in_time, c.in_time);
    EXPECT_EQ(answer.value, c.in_time ? std::optional<bool>(true) : std::nullopt);
    // What the agent's loop does with it after the limit.
    if (c.work_hangs) until([&] { return seen->cancelled.load(); });
    run(async::sleep(0.05));
    EXPECT_EQ(seen->started.load(), c.started);
    EXPECT_EQ(seen->cancelled.load(), c.work_hangs);
  }
  run(core->stop());
}

// A task of the bridge's loop whose body fails is logged under its name and ends alone, the loop going on; one
// cancelled ends quietly, its cancellation no failure.
TEST_F(BridgeHandOffTest, ATaskOfTheBridgesLoopIsLoggedWhenItFailsAndNotWhenCancelled) {
  halvane::test::LogCapture logs("info");
  auto loop = std::make_shared<BridgeLoop>();
  std::thread runner([loop] { loop->run(); });
  const BridgeHooks hooks = AgentBridge::Core::loop_hooks(loop);
  auto ended = std::make_shared<std::atomic<int>>(0);
  loop->post([hooks, ended] {
    hooks.start([ended]() -> async::Awaitable<void> {
      ++*ended;
      throw async::Cancelled{};
      co_return;
    });
    hooks.start([ended]() -> async::Awaitable<void> {
      ++*ended;
      throw halvane::ValueError("the accessory's step failed");
      co_return;
    });
  });
  until([&] { return ended->load() == 2; });
  // Whatever a task does after its body has ended is done once a call queued after that has run.
  auto turned = std::make_shared<std::atomic<bool>>(false);
  loop->post([turned] { *turned = true; });
  until([&] { return turned->load(); });
  loop->stop();
  runner.join();

  const auto failed = logs.events("homekit.task_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["task"], "homekit-accessory");
  EXPECT_EQ(failed[0]["error"], "the accessory's step failed");
  EXPECT_EQ(failed[0]["next"], "the bridge goes on without it");
}

// The lock-out marker handed over just before a stop, which finds it not yet taken by the agent's loop: the stop is over
// only once the marker is written, so ten wrong codes just before a stop are never forgotten.
TEST(BridgeLockOut, AStopAsTheMarkerIsHandedOverEndsWithItWritten) {
  halvane::test::TempDir dir;
  async::Loop io;
  store::Store store;
  async::run_until_complete(io, [&]() -> async::Awaitable<void> {
    store = co_await store::Store::open(dir.path() / store::STORE_FILE);
  }());
  config::AgentConfig config;
  config.state_dir = dir.path();
  client::Client client{"https://127.0.0.1:9"};
  auto core = std::make_shared<AgentBridge::Core>(config, store, client, BridgeOptions{});
  core->remember_agent_loop(io.get_executor());
  async::run_until_complete(io, [&]() -> async::Awaitable<void> {
    core->pairing_locked(10);
    co_await core->stop();
  }());
  // Looked at from another loop, so that the agent's does not turn again first.
  async::Loop other;
  const Json marker = async::run_until_complete(other, store.get(std::string(LOCKED_KEY)));
  EXPECT_TRUE(marker.is_object() && marker.value("wrong_codes", 0) == 10) << marker.dump();
  async::run_until_complete(io, client.aclose());
  async::run_until_complete(io, store.close());
}

}  // namespace
}  // namespace halvane_agent::homekit
