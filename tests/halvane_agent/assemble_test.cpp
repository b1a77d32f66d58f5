#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "halvane_agent/assemble.h"
#include "support/async_test.h"
#include "support/fake_clock.h"
#include "support/fake_agent_server.h"
#include "support/fake_platform.h"
#include "support/hub_process.h"
#include "support/supervisor_fakes.h"

namespace halvane_agent::assemble {
namespace {

namespace async = halvane::async;
using async::Awaitable;
using halvane::test::Answer;
using halvane::test::FakeAgentServer;

TEST(AssembledClose, ReleasesEveryPartAndPassesOnTheFirstFailure) {
  std::vector<std::string> released;
  Assembled agent;
  const auto part = [&](std::string name, bool fails) {
    return Closing{name, [&released, name, fails]() -> Awaitable<void> {
                     released.push_back(name);
                     if (fails) throw halvane::RuntimeError(name + " would not close");
                     co_return;
                   }};
  };
  agent.closings = {part("audio", true), part("media", false), part("other", true)};
  try {
    halvane::test::run_async(agent.close());
    ADD_FAILURE() << "close succeeded";
  } catch (const halvane::RuntimeError& error) {
    EXPECT_STREQ(error.what(), "audio would not close");
  }
  EXPECT_EQ(released, (std::vector<std::string>{"audio", "media", "other"}));

  Assembled nothing;  // no part to release: nothing to fail
  EXPECT_NO_THROW(halvane::test::run_async(nothing.close()));
}

class PlainBridge : public supervisor::Bridge {
 public:
  std::optional<halvane::json::Json> status() override { return std::nullopt; }
  Awaitable<void> stop() override {
    ++stops;
    co_return;
  }
  int stops = 0;
};

// A hub's settings against a fake server that takes every beat, in a state directory of its own.
class Assemble : public ::testing::Test {
 protected:
  Assemble() {
    server.on("POST", "/agent/v1/status", Answer::json({{"accepts", halvane::json::Json::array()}}));
    config.server = server.url();
    config.state_dir = dir.path();
    config.cliairplay_path = "/nonexistent/cliairplay";
  }

  // Serves with `options` and every wait of the parts recorded (then waited) until `enough` of them were asked or
  // `seconds` have passed; answers the waits asked.
  std::vector<double> waits_asked(AssembleOptions options,
                                  const std::function<bool(const std::vector<double>&)>& enough, double seconds) {
    auto asked = std::make_shared<std::vector<double>>();
    options.sleep = [asked](double wait) -> Awaitable<void> {
      asked->push_back(wait);
      co_await async::sleep(wait);
    };
    halvane::test::run_async([&]() -> Awaitable<void> {
      auto store = co_await store::Store::open(dir.path() / "agent.sqlite3");
      client::Client client(server.url(),
                            std::make_shared<const credential::Credential>(halvane::test::test_credential()));
      Assembled agent = assemble(config, platform, store, client, options);
      const auto executor = co_await boost::asio::this_coro::executor;
      async::Task running = async::Task::spawn(executor, "serve", [&] { return agent.supervisor->run(); });
      for (int i = 0; i < seconds * 100 && !enough(*asked); ++i) co_await async::sleep(0.01);
      agent.supervisor->stop();
      EXPECT_FALSE(co_await running.join());
      co_await agent.close();
      co_await client.aclose();
      co_await store.close();
    });
    return *asked;
  }

  FakeAgentServer server;
  halvane::test::TempDir dir;
  halvane::test::FakePlatform platform;
  config::AgentConfig config;
};

TEST_F(Assemble, AFollowingBridgeIsADutyAndEveryBridgeIsStoppedWithServing) {
  server.on("GET", "/agent/v1/wait", Answer::stalled());

  halvane::test::Trace trace;
  halvane::test::RecordingBridge following(trace);
  PlainBridge plain;
  for (supervisor::Bridge* bridge : std::vector<supervisor::Bridge*>{&following, &plain}) {
    server.clear_requests();
    halvane::test::run_async([&]() -> Awaitable<void> {
      auto store = co_await store::Store::open(dir.path() / "agent.sqlite3");
      client::Client client(server.url(),
                            std::make_shared<const credential::Credential>(halvane::test::test_credential()));
      Assembled agent = assemble(config, platform, store, client, {.bridge = bridge});
      std::vector<std::string> parts;
      for (const Closing& closing : agent.closings) parts.push_back(closing.part);
      EXPECT_EQ(parts, (std::vector<std::string>{"orders", "audio", "media"}));
      EXPECT_TRUE(agent.media);
      const auto executor = co_await boost::asio::this_coro::executor;
      async::Task running = async::Task::spawn(executor, "serve", [&] { return agent.supervisor->run(); });
      for (int i = 0; i < 400 && server.requests("GET", "/agent/v1/wait").empty(); ++i) co_await async::sleep(0.01);
      agent.supervisor->stop();
      const std::exception_ptr ended = co_await running.join();
      EXPECT_FALSE(ended);
      EXPECT_TRUE(agent.capabilities);
      co_await agent.close();
      co_await client.aclose();
      co_await store.close();
    });
  }
  EXPECT_EQ(trace, (halvane::test::Trace{"bridge.run cancelled", "bridge.stop"}));
  EXPECT_EQ(plain.stops, 1);
}

// Every wait of the assembled duties reaches the loop's sleep as the duty asks it, never moved to a whole second: a
// retry after an unreachable server (here the server's fractional Retry-After), the beat's 30 s, the reconciler's
// 10 s and the capabilities' 600 s. Only the firer's tick keeps to whole seconds.
TEST_F(Assemble, EveryDutyWaitsExactlyWhatItAsks) {
  server.on("GET", "/agent/v1/wait",
            {Answer::error(503, "SERVICE_BUSY", "busy").header("Retry-After", "2.5"), Answer::stalled()});

  const std::vector<double> stated = {2.5, supervisor::BEAT_EVERY_S, reconcile::REPORT_EVERY_S,
                                      capabilities::REMEASURE_EVERY_S};
  const auto all_asked = [&](const std::vector<double>& asked) {
    for (const double seconds : stated) {
      if (std::find(asked.begin(), asked.end(), seconds) == asked.end()) return false;
    }
    return true;
  };
  const std::vector<double> asked = waits_asked({}, all_asked, 30.0);
  for (const double seconds : stated) EXPECT_THAT(asked, testing::Contains(seconds)) << seconds << " s, as such";
}

// The firer's tick, as assembled, ends on the next whole second of the parts' wall clock, however late in its
// second it begins and whatever the monotonic clock's phase: a moment is a wall-clock instant, and the tick is
// when it starts.
TEST_F(Assemble, TheFirersTickEndsOnTheWallClocksWholeSecond) {
  server.on("GET", "/agent/v1/wait", Answer::stalled());
  struct Case {
    std::chrono::microseconds into_the_second;  // the wall clock's
    double monotonic;
    double tick_lasts;
  };
  const Case cases[] = {{std::chrono::microseconds(250'000), 1000.0, 0.75},
                        {std::chrono::microseconds(600'000), 1000.37, 0.4},
                        {std::chrono::microseconds(0), 1000.5, 1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.into_the_second.count() << " us into the wall clock's second");
    halvane::test::FakeClock clock(halvane::time::parse_instant("2026-03-01T06:00:00Z") + c.into_the_second,
                                   c.monotonic);
    const auto ticked = [&](const std::vector<double>& asked) {
      return std::ranges::any_of(asked, [&](double seconds) { return std::fabs(seconds - c.tick_lasts) < 1e-9; });
    };
    const std::vector<double> asked = waits_asked({.clock = &clock}, ticked, 5.0);
    EXPECT_THAT(asked, testing::Contains(testing::DoubleNear(c.tick_lasts, 1e-9)));
  }
}

}  // namespace
}  // namespace halvane_agent::assemble
