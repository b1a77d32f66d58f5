// The bridge service end to end over a fake driver: a real store in a temporary directory, the real client against
// the fake agent server, and the bridge's own thread and loop. The duty runs as it does in the hub; the test
// acknowledges plans and watches states, log lines, the store and what the fake driver was asked.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvane_agent/homekit.h"
#include "support/async_test.h"
#include "support/enrolment.h"
#include "support/fake_agent_server.h"
#include "support/fake_clock.h"
#include "support/fake_driver.h"
#include "support/hub_process.h"
#include "support/log_capture.h"

namespace halvane_agent::homekit {
namespace {

namespace async = halvane::async;
using halvane::test::Answer;
using halvane::test::TOKEN;
using halvane::test::FakeAgentServer;
using halvane::time::parse_instant;
using halvane::test::FakeDriver;
using halvane::test::FakeDrivers;
using halvane::test::StartOutcome;
using halvane::homekit::Bytes;

using halvane::test::HOME_UUID;
const Uuid RULE = *Uuid::parse(halvane::test::BRIDGE_RULE);
const std::string& CODE = halvane::test::BRIDGE_CODE;

struct PlanShape {
  std::string code = CODE;
  Json accessories = halvane::test::bridge_accessories();
  Json windows = Json::array();
  Json reset_token = nullptr;
  Json dnd_until = nullptr;
  bool bridge = true;
};

Json plan_of(const PlanShape& shape) {
  Json plan = {{"format", 2}, {"home", {{"home_id", HOME_UUID.text()}, {"dnd_until", shape.dnd_until}}}};
  if (shape.bridge) {
    plan["homekit"] = halvane::test::bridge_block(shape.accessories, shape.windows, shape.reset_token, shape.code);
  } else {
    plan["homekit"] = nullptr;
  }
  return plan;
}

class AgentBridgeTest : public ::testing::Test {
 protected:
  AgentBridgeTest()
      : client(server.url(), std::make_shared<const credential::Credential>(TOKEN, HOME_UUID, "Home",
                                                                            parse_instant("2026-01-01T00:00:00Z"))),
        clock(parse_instant("2026-03-01T09:00:00.700Z")) {
    config.state_dir = dir.path();
    config.homekit_port = 51999;
    run(open_store());
    logs.clear();
  }
  ~AgentBridgeTest() override {
    end_bridge();
    run(client.aclose());
    run(store.close());
  }

  async::Awaitable<void> open_store() { store = co_await store::Store::open(dir.path() / store::STORE_FILE); }

  BridgeOptions options() {
    BridgeOptions given;
    given.driver_factory = drivers.factory();
    given.clock = &clock;
    given.timings.watch_s = 0.01;
    given.timings.start_wait_s = 3.0;
    given.timings.stop_wait_s = 3.0;
    given.timings.press_wait_s = 0.5;
    given.timings.server_wait_s = 3.0;
    return given;
  }

  // A fresh bridge whose duty runs on the test's loop.
  void start_bridge(BridgeOptions given) {
    bridge = std::make_unique<AgentBridge>(config, store, client, std::move(given));
    duty = async::Task::spawn(io.get_executor(), "bridge", [this] { return bridge->run(); });
  }
  void start_bridge() { start_bridge(options()); }
  void end_bridge() {
    if (!bridge) return;
    duty.cancel();
    run(duty.join());
    run(bridge->stop());
    bridge.reset();
  }

  void acknowledge(const PlanShape& shape) {
    ++revision;
    run(acknowledge_plan(revision, plan_of(shape)));
    if (bridge) bridge->plans_changed();
  }
  async::Awaitable<void> acknowledge_plan(std::int64_t number, Json plan) {
    co_await store.save_plan(number, std::move(plan), clock.now());
    co_await store.acknowledge(number, clock.now());
  }

  // Runs the test's loop until `done` holds; fails the test after a few seconds.
  void until(std::function<bool()> done, const char* what) {
    run([&]() -> async::Awaitable<void> {
      auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!done()) {
        if (std::chrono::steady_clock::now() > limit) {
          ADD_FAILURE() << "never came: " << what;
          co_return;
        }
        co_await async::sleep(0.002);
      }
    }());
  }
  void settle(double seconds = 0.05) { run(async::sleep(seconds)); }
  // Waits for the state, then lets the follow that made it finish.
  void until_state(BridgeState state) {
    until([&] { return bridge->state() == state; }, std::string(to_text(state)).c_str());
    if (state == BridgeState::RUNNING || state == BridgeState::MDNS_FAILED) {
      until([&] { return bridge->status().has_value(); }, "the block followed");
    }
    settle();
  }
  // Runs `call` on the bridge's loop and waits for it.
  void on_bridge_loop(FakeDriver& driver, std::function<void()> call) {
    std::atomic<bool> done{false};
    driver.on_loop([&] {
      call();
      done = true;
    });
    until([&] { return done.load(); }, "the bridge's loop");
  }
  Json fact(std::string_view key) { return run(store.get(std::string(key))); }
  std::size_t count(std::string_view event) { return logs.events(event).size(); }

  halvane::test::TempDir dir;
  FakeAgentServer server;
  halvane::async::Loop io;
  halvane::test::RunOn run{io};
  client::Client client;
  halvane::test::FakeClock clock;
  config::AgentConfig config;
  store::Store store;
  FakeDrivers drivers;
  halvane::test::LogCapture logs{"info"};
  std::unique_ptr<AgentBridge> bridge;
  async::Task duty;
  std::int64_t revision = 0;
};

TEST_F(AgentBridgeTest, FollowsThePlansFromNothingToARunningBridgeAndBackToAbsent) {
  start_bridge();
  settle();
  EXPECT_EQ(bridge->state(), BridgeState::ABSENT);
  EXPECT_EQ(drivers.count(), 0u);
  EXPECT_EQ(bridge->status(), std::nullopt);
  EXPECT_TRUE(logs.lines().empty());

  // A state file an earlier run left readable by others is the owner's only after the build.
  std::ofstream(dir.path() / "homekit.state") << "{}";
  std::filesystem::permissions(dir.path() / "homekit.state", std::filesystem::perms(0644));
  acknowledge({});
  until_state(BridgeState::RUNNING);
  FakeDriver& driver = drivers.last();
  EXPECT_EQ(driver.options.listen_address, "0.0.0.0");
  EXPECT_EQ(driver.options.advertised_address, std::nullopt);
  EXPECT_EQ(driver.options.port, 51999);
  EXPECT_EQ(driver.options.state_file, (dir.path() / "homekit.state").string());
  EXPECT_EQ(driver.options.setup_code, Bytes(CODE.begin(), CODE.end()));
  EXPECT_EQ(driver.setup_id, halvane::test::BRIDGE_SETUP_ID);
  EXPECT_EQ(driver.bridge_name, "Halvane");
  EXPECT_EQ(driver.bridge->info, (std::vector<std::string>{"Halvane", "Bridge", HOME_UUID.text()}));
  EXPECT_TRUE(driver.bridge_added);
  EXPECT_EQ(std::filesystem::status(dir.path() / "homekit.state").permissions(), std::filesystem::perms(0600));
  EXPECT_EQ(bridge->status()->dump(),
            R"({"paired":false,"advertising":true,"pairing_locked":false,"wrong_codes":0,"last_event_at":null})");
  auto started = logs.events("homekit.bridge_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["port"], 51999);
  EXPECT_EQ(started[0]["paired"], false);
  EXPECT_EQ(started[0]["accessories"], 4);
  auto awaiting = logs.events("homekit.awaiting_pairing");
  ASSERT_EQ(awaiting.size(), 1u);
  EXPECT_EQ(awaiting[0]["home_id"], HOME_UUID.text());
  for (const std::string& line : logs.lines()) EXPECT_EQ(line.find(CODE), std::string::npos) << line;

  // The same plan again updates in place and hands nothing.
  bridge->plans_changed();
  settle();
  EXPECT_EQ(drivers.count(), 1u);

  PlanShape without;
  without.bridge = false;
  acknowledge(without);
  until_state(BridgeState::ABSENT);
  EXPECT_EQ(count("homekit.bridge_absent"), 1u);
  EXPECT_EQ(count("homekit.bridge_stopped"), 1u);
  EXPECT_EQ(bridge->status(), std::nullopt);
  EXPECT_EQ(bridge->accessories(), nullptr);

  acknowledge({});
  until_state(BridgeState::RUNNING);
  EXPECT_EQ(drivers.count(), 2u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "homekit.state")) << "a stop keeps the pairing state";
}

TEST_F(AgentBridgeTest, EachWayAStartEndsShowsInTheStateTheStatusAndThePress) {
  struct Case {
    const char* what;
    StartOutcome outcome;
    bool build_fails;
    BridgeState state;
    const char* event;
    std::optional<std::string> stage;
    std::optional<bool> advertising;  // none: no status at all
    std::string press;
  } cases[] = {
      {"serving",
       StartOutcome::SERVE,
       false,
       BridgeState::RUNNING,
       "homekit.bridge_started",
       {},
       true,
       "bridge_unpaired"},
      {"port taken",
       StartOutcome::LISTEN_FAILS,
       false,
       BridgeState::FAILED,
       "homekit.bridge_failed",
       "listen",
       {},
       "bridge_down"},
      {"not announced",
       StartOutcome::ANNOUNCE_FAILS,
       false,
       BridgeState::MDNS_FAILED,
       "homekit.mdns_failed",
       {},
       false,
       "bridge_unannounced"},
      {"build fails",
       StartOutcome::SERVE,
       true,
       BridgeState::FAILED,
       "homekit.bridge_failed",
       "build",
       {},
       "bridge_down"},
  };
  acknowledge({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    logs.clear();
    drivers.outcome = c.outcome;
    drivers.fail_build = c.build_fails;
    start_bridge();
    until([&] { return count(c.event) == 1; }, c.event);
    until_state(c.state);
    auto line = logs.events(c.event).at(0);
    if (c.stage) {
      EXPECT_EQ(line["stage"], *c.stage);
    }
    if (c.outcome == StartOutcome::ANNOUNCE_FAILS) {
      EXPECT_EQ(line["code"], "HOMEKIT_MDNS_FAILED");
      EXPECT_EQ(line["error"].get<std::string>().find("abc123secret"), std::string::npos) << line["error"];
    }
    if (c.stage == "listen") {
      EXPECT_EQ(line["port"], 51999);
    }
    auto status = bridge->status();
    EXPECT_EQ(status.has_value(), c.advertising.has_value());
    if (status && c.advertising) {
      EXPECT_EQ((*status)["advertising"], *c.advertising);
    }
    Json answer = run(bridge->press(RULE)).to_json();
    EXPECT_EQ(answer["status"], c.press);
    EXPECT_EQ(count("homekit.bridge_slow_start"), 0u);
    end_bridge();
    EXPECT_EQ(count("homekit.bridge_stopped"), 1u);
  }
  // A failed start stays failed through its stop; the others are stopped.
}

TEST_F(AgentBridgeTest, PressAnswersKeepTheirKeyOrderAndADeliveredPressIsInTheBeat) {
  acknowledge({});
  start_bridge();
  until_state(BridgeState::RUNNING);
  FakeDriver& driver = drivers.last();
  EXPECT_EQ(run(bridge->press(RULE)).to_json().dump(),
            R"({"target":"homekit_event","status":"bridge_unpaired","code":"HOMEKIT_UNPAIRED",)"
            R"("error":"the HomeKit bridge is not paired with a Home app yet"})");
  {
    std::lock_guard lock(*driver.mutex);
    driver.controllers = {"admin-1"};
  }
  EXPECT_EQ(run(bridge->press(*Uuid::parse("99999999-2222-3333-4444-555555555555"))).to_json().dump(),
            R"({"target":"homekit_event","status":"unmapped","error":"the rule has no HomeKit event accessory"})");
  EXPECT_EQ(logs.events("homekit.event_unmapped").at(0)["rule_id"], "99999999-2222-3333-4444-555555555555");
  EXPECT_EQ((*bridge->status())["last_event_at"], nullptr);

  EXPECT_EQ(run(bridge->press(RULE)).to_json().dump(), R"({"target":"homekit_event","status":"delivered"})");
  EXPECT_EQ(driver.accessory(2)->characteristic->events(), (std::vector<Json>{0}));
  EXPECT_EQ(count("homekit.event_published"), 1u);
  EXPECT_EQ((*bridge->status())["last_event_at"], "2026-03-01T09:00:00Z");
  EXPECT_EQ((*bridge->status())["paired"], true);

  // A bridge loop that does not answer in time: the press fails with a time-out, and the late press still lands.
  std::atomic<bool> release{false};
  driver.on_loop([&] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  std::string kind;
  try {
    run(bridge->press(RULE));
  } catch (const halvane::Error& error) {
    kind = error.kind();
  }
  release = true;
  EXPECT_EQ(kind, "TimeoutError");
  until([&] { return driver.accessory(2)->characteristic->events().size() == 2; }, "the late press");

  // The beat keeps the last delivered press through a stop and a new start of the bridge.
  run(bridge->stop());
  bridge->plans_changed();
  until_state(BridgeState::RUNNING);
  EXPECT_EQ(drivers.count(), 2u);
  EXPECT_EQ((*bridge->status())["last_event_at"], "2026-03-01T09:00:00Z");
}

TEST_F(AgentBridgeTest, ANewerPlanChangesTheRunningBridgeInPlace) {
  run(store.set(std::string(LOCKED_KEY), Json::object()));  // any marker but null locks pairing at the start
  acknowledge({});
  start_bridge();
  until_state(BridgeState::RUNNING);
  FakeDriver& driver = drivers.last();
  EXPECT_EQ((*bridge->status())["pairing_locked"], true);

  PlanShape new_code;
  new_code.code = "271-82-818";
  acknowledge(new_code);
  until([&] { return count("homekit.code_changed") == 1; }, "the new code");
  EXPECT_EQ(driver.code(), Bytes(new_code.code.begin(), new_code.code.end()));
  // The code reaches the bridge's loop and the lock-out's marker is cleared in the store side by side.
  until([&] { return fact(LOCKED_KEY).is_null(); }, "the lock-out marker cleared");
  EXPECT_EQ((*bridge->status())["pairing_locked"], false);
  EXPECT_EQ(driver.config_changes.load(), 0);

  PlanShape renamed = new_code;
  renamed.accessories[3]["name"] = "Night";
  acknowledge(renamed);
  until([&] { return count("homekit.accessories_changed") == 1; }, "the renamed accessory");
  EXPECT_EQ(logs.events("homekit.accessories_changed").at(0)["accessories"], 4);
  until([&] { return driver.config_changes.load() == 1; }, "the configuration change");
  {
    std::lock_guard lock(*driver.mutex);
    EXPECT_NE(driver.stored_hash.find("5Night"), std::string::npos);
  }
  EXPECT_EQ(driver.accessory(5)->name, "Night");

  PlanShape reordered = renamed;
  std::reverse(reordered.accessories.begin(), reordered.accessories.end());
  acknowledge(reordered);
  settle();
  EXPECT_EQ(count("homekit.accessories_changed"), 1u);
  EXPECT_EQ(driver.config_changes.load(), 1);
  EXPECT_EQ(count("homekit.code_changed"), 1u);
  EXPECT_EQ(drivers.count(), 1u);

  // A plan whose block cannot be read is logged once, and the bridge keeps what it showed.
  PlanShape broken = reordered;
  broken.accessories[0].erase("scene");
  acknowledge(broken);
  until([&] { return count("homekit.plan_unreadable") == 1; }, "the unreadable plan");
  auto unreadable = logs.events("homekit.plan_unreadable").at(0);
  EXPECT_EQ(unreadable["revision"], revision);
  EXPECT_EQ(unreadable["error"], "KeyError");
  EXPECT_EQ(unreadable["next"], "the bridge keeps what it showed until a later plan");
  EXPECT_EQ(bridge->state(), BridgeState::RUNNING);
  EXPECT_TRUE(bridge->status().has_value());
  EXPECT_EQ(drivers.count(), 1u);
}

// A plan whose acknowledgement the server answered while the store could not take its record is shown from
// memory; one held without its plan's head, and the memory emptied once the store took the record, show the newest
// the store holds. A refused plan whose withdrawal waits in memory shows no more, though the store still holds it
// acknowledged without confirmation: the plan acknowledged before shows, until a later call leaves the withdrawal
// out.
TEST_F(AgentBridgeTest, WhatIsHeldInMemoryIsLaidOverTheStoredPlans) {
  acknowledge({});
  start_bridge();
  until_state(BridgeState::RUNNING);
  FakeDriver& driver = drivers.last();

  PlanShape new_code;
  new_code.code = "271-82-818";
  store::HeldPlan held;
  held.revision = revision + 1;
  held.plan = plan_of(new_code);
  held.handover_at = clock.now();
  store::HeldPlan unanswered;
  unanswered.revision = revision + 2;
  unanswered.confirmed = false;
  bridge->acknowledged_in_memory({.plans = {held, unanswered}, .withdrawn = {}});
  until([&] { return count("homekit.code_changed") == 1; }, "the code of the plan held in memory");
  EXPECT_EQ(driver.code(), Bytes(new_code.code.begin(), new_code.code.end()));
  EXPECT_EQ(count("homekit.bridge_absent"), 0u);

  bridge->acknowledged_in_memory({});
  until([&] { return count("homekit.code_changed") == 2; }, "the code of the newest stored plan");
  EXPECT_EQ(driver.code(), Bytes(CODE.begin(), CODE.end()));

  const std::int64_t refused = revision + 3;
  run([&]() -> async::Awaitable<void> {
    co_await store.save_plan(refused, plan_of(new_code), clock.now());
    co_await store.acknowledge(refused, clock.now(), false);
  }());
  bridge->plans_changed();
  until([&] { return count("homekit.code_changed") == 3; }, "the code of the plan held unconfirmed");
  EXPECT_EQ(driver.code(), Bytes(new_code.code.begin(), new_code.code.end()));
  bridge->acknowledged_in_memory({.plans = {}, .withdrawn = {refused}});
  until([&] { return count("homekit.code_changed") == 4; }, "the code of the plan acknowledged before");
  EXPECT_EQ(driver.code(), Bytes(CODE.begin(), CODE.end()));
  bridge->acknowledged_in_memory({});
  until([&] { return count("homekit.code_changed") == 5; }, "the code of the plan the store holds again");
  EXPECT_EQ(driver.code(), Bytes(new_code.code.begin(), new_code.code.end()));
  EXPECT_EQ(drivers.count(), 1u);
}

TEST_F(AgentBridgeTest, ADriverWhoseStopFailsStillEndsItsLoop) {
  acknowledge({});
  start_bridge();
  until_state(BridgeState::RUNNING);
  FakeDriver& driver = drivers.last();
  driver.stop_fails = true;
  duty.cancel();
  run(duty.join());
  run(bridge->stop());
  EXPECT_EQ(count("homekit.stop_failed"), 1u);
  EXPECT_EQ(driver.server_stops.load(), 1);
  EXPECT_EQ(count("homekit.bridge_stop_slow"), 0u);
  EXPECT_EQ(count("homekit.bridge_stopped"), 1u);
  EXPECT_EQ(bridge->state(), BridgeState::STOPPED);
  run(bridge->stop());
  EXPECT_EQ(count("homekit.bridge_stopped"), 1u) << "a second stop finds nothing to stop";
}

TEST_F(AgentBridgeTest, TheWatchShowsPrayerTimeAndQuietModeAsTheClockPasses) {
  PlanShape shape;
  shape.windows = Json::array({{{"start", "2026-03-01T10:00:00Z"}, {"end", "2026-03-01T11:00:00Z"}}});
  shape.dnd_until = "2026-03-01T09:30:00Z";
  acknowledge(shape);
  start_bridge();
  until_state(BridgeState::RUNNING);
  FakeDriver& driver = drivers.last();
  auto occupancy = [&] { return driver.accessory(3)->characteristic->events(); };
  auto quiet = [&] { return driver.accessory(4)->characteristic->events(); };
  settle();
  EXPECT_EQ(occupancy(), (std::vector<Json>{0})) << "right after the start nothing is handed again";
  EXPECT_EQ(quiet(), (std::vector<Json>{true}));

  clock.set_now(parse_instant("2026-03-01T09:30:00Z"));
  until([&] { return quiet().size() == 2; }, "Quiet Mode ending");
  EXPECT_EQ(quiet().back(), false);
  clock.set_now(parse_instant("2026-03-01T10:00:00Z"));
  until([&] { return occupancy().size() == 2; }, "Prayer Time starting");
  EXPECT_EQ(occupancy().back(), 1);
  clock.set_now(parse_instant("2026-03-01T11:00:00Z"));
  until([&] { return occupancy().size() == 3; }, "Prayer Time ending");
  EXPECT_EQ(occupancy().back(), 0);
  settle();
  EXPECT_EQ(occupancy().size(), 3u);
  EXPECT_EQ(quiet().size(), 2u);
}

// Between two looks the follower waits until what it shows is due to change (the end of Quiet Mode, a window's
// start or end), and never more than 5 s, so that a change shows within 5 s however the wall clock moved.
TEST_F(AgentBridgeTest, TheWatchWaitsUntilWhatItShowsIsDueToChangeAtMostFiveSeconds) {
  PlanShape shape;
  shape.windows = Json::array({{{"start", "2026-03-01T09:00:03Z"}, {"end", "2026-03-01T09:00:04.500Z"}},
                               {{"start", "2026-03-01T09:01:00Z"}, {"end", "2026-03-01T09:02:00Z"}}});
  shape.dnd_until = "2026-03-01T09:00:02Z";
  acknowledge(shape);
  auto waits = std::make_shared<std::vector<double>>();
  BridgeOptions given = options();
  given.timings.watch_s = BridgeTimings{}.watch_s;
  given.sleep = [waits](double seconds) -> async::Awaitable<void> {
    waits->push_back(seconds);
    co_await async::sleep(0.001);
  };
  start_bridge(std::move(given));
  until_state(BridgeState::RUNNING);
  const std::pair<const char*, double> steps[] = {
      {"2026-03-01T09:00:00.700Z", 1.3},  // to the end of Quiet Mode
      {"2026-03-01T09:00:02Z", 1.0},      // to the first window's start
      {"2026-03-01T09:00:03.500Z", 1.0},  // to its end
      {"2026-03-01T09:00:04.500Z", 5.0},  // the next window is further off than the longest wait
      {"2026-03-01T09:02:00Z", 5.0},      // nothing more to come
  };
  for (const auto& [now, wait_s] : steps) {
    clock.set_now(parse_instant(now));
    until([&] { return !waits->empty() && std::abs(waits->back() - wait_s) < 1e-6; }, now);
  }
}

// A Quiet Mode the server takes wakes the follower, which measures its wait again to the new end. Its waits here end
// only when the test's clock passes them, never by themselves: without the wake the follower would still be in the
// wait it measured before the press, and the end of Quiet Mode would not show at its instant.
TEST_F(AgentBridgeTest, ATakenQuietModeWakesTheFollowerToShowItsEndAtItsInstant) {
  acknowledge({});
  auto waits = std::make_shared<std::vector<double>>();
  BridgeOptions given = options();
  given.timings.watch_s = BridgeTimings{}.watch_s;
  given.sleep = [this, waits](double seconds) -> async::Awaitable<void> {
    waits->push_back(seconds);
    const auto end = clock.now() + halvane::time::seconds_span(seconds);
    while (clock.now() < end) co_await async::sleep(0.002);
  };
  start_bridge(std::move(given));
  until_state(BridgeState::RUNNING);
  until([&] { return waits->size() == 1; }, "the follower waiting");
  FakeDriver& driver = drivers.last();
  auto& quiet_switch = *driver.accessory(4)->characteristic;
  server.on("POST", "/agent/v1/homekit/quiet", Answer::json({{"ok", true}, {"dnd_until", "2026-03-01T09:00:02Z"}}));
  on_bridge_loop(driver, [&] { quiet_switch.write(true); });
  until([&] { return waits->size() == 2; }, "the follower woken by the taken Quiet Mode");
  EXPECT_NEAR(waits->back(), 1.3, 1e-6) << "measured to the new end of Quiet Mode";
  EXPECT_EQ(quiet_switch.value(), true);
  clock.set_now(parse_instant("2026-03-01T09:00:02Z"));
  until([&] { return quiet_switch.value() == false; }, "Quiet Mode over at its end");
}

TEST_F(AgentBridgeTest, QuietModeWritesGoToTheServerAndGoBackWhenItDoesNotTakeThem) {
  static constexpr std::string_view SECRET = "tok3n-0f-the-server-5ecret";
  acknowledge({});
  BridgeOptions given = options();
  given.timings.server_wait_s = 0.5;
  start_bridge(std::move(given));
  until_state(BridgeState::RUNNING);
  FakeDriver& driver = drivers.last();
  auto& quiet_switch = *driver.accessory(4)->characteristic;
  struct Case {
    const char* what;
    Answer answer;
    const char* event;  // "" for none
    bool stays_on;
  } cases[] = {
      {"taken", Answer::json({{"ok", true}, {"dnd_until", "2026-03-01T10:00:00+00:00"}}), "", true},
      {"not taken", Answer::json({{"ok", false}}), "homekit.press_failed", false},
      {"ok not a boolean", Answer::json({{"ok", 1}}), "homekit.press_failed", false},
      // A server's message is shown in the log line with what it carries of a secret masked.
      {"offline", Answer::error(503, "SERVICE_BUSY", "busy, Bearer " + std::string(SECRET)), "homekit.press_offline",
       false},
      {"refused", Answer::error(403, "FORBIDDEN", "no, Bearer " + std::string(SECRET)), "homekit.press_refused", false},
      {"malformed end", Answer::json({{"ok", true}, {"dnd_until", "2026-03-01T10:00:00"}}), "homekit.press_offline",
       false},
      {"no answer", Answer::stalled(), "homekit.press_failed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    on_bridge_loop(driver, [&] { quiet_switch.set_value(false); });
    logs.clear();
    server.clear_requests();
    server.on("POST", "/agent/v1/homekit/quiet", c.answer);
    std::size_t shown_before = quiet_switch.events().size();
    on_bridge_loop(driver, [&] { quiet_switch.write(true); });
    until([&] { return !server.requests().empty(); }, "the server call");
    EXPECT_EQ(server.requests().at(0).body, R"({"on":true})");
    if (c.stays_on) {
      settle(0.2);
      EXPECT_EQ(quiet_switch.value(), true);
      for (const char* event : {"homekit.press_failed", "homekit.press_offline", "homekit.press_refused"}) {
        EXPECT_EQ(count(event), 0u) << event;
      }
    } else {
      until([&] { return quiet_switch.events().size() > shown_before; }, "the switch going back");
      EXPECT_EQ(quiet_switch.value(), false);
      auto lines = logs.events(c.event);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0]["scene"], "dnd_on");
      EXPECT_EQ(lines[0]["aid"], 4);
      EXPECT_EQ(lines[0].value("error", "").find(SECRET), std::string::npos) << lines[0].dump();
      if (std::string(c.what) == "no answer") {
        EXPECT_EQ(lines[0]["error"], "no answer in time");
      }
      if (std::string(c.what) == "not taken") {
        EXPECT_EQ(lines[0]["next"], "the server's homekit.scene_failed line says why");
      }
    }
  }
  // The taken end drives the watch: once it passes, the switch shows off. The call is waited for, not a while: on a
  // slow machine it could otherwise reach the server after the scene's call below is looked for.
  on_bridge_loop(driver, [&] { quiet_switch.set_value(false); });
  server.clear_requests();
  server.on("POST", "/agent/v1/homekit/quiet", Answer::json({{"ok", true}, {"dnd_until", "2026-03-01T10:00:00Z"}}));
  on_bridge_loop(driver, [&] { quiet_switch.write(true); });
  until([&] { return !server.requests().empty(); }, "the server call");
  settle(0.3);
  clock.set_now(parse_instant("2026-03-01T10:00:00Z"));
  until([&] { return quiet_switch.value() == false; }, "Quiet Mode over at its end");

  // A scene switch names only its aid, and shows off again half a second after the write.
  server.clear_requests();
  server.on("POST", "/agent/v1/homekit/scene", Answer::json({{"ok", true}}));
  auto& scene_switch = *driver.accessory(5)->characteristic;
  on_bridge_loop(driver, [&] { scene_switch.write(true); });
  until([&] { return !server.requests().empty(); }, "the server call");
  EXPECT_EQ(server.requests().at(0).path, "/agent/v1/homekit/scene");
  EXPECT_EQ(server.requests().at(0).body, R"({"aid":5})");
  until([&] { return scene_switch.value() == false; }, "the scene switch back off");
}

TEST_F(AgentBridgeTest, TenWrongCodesLockPairingAndALockOutSurvivesARestart) {
  acknowledge({});
  start_bridge();
  until_state(BridgeState::RUNNING);
  FakeDriver& driver = drivers.last();
  for (int i = 0; i < 10; ++i) {
    on_bridge_loop(driver, [&] { EXPECT_EQ(driver.try_code("111-22-333"), std::nullopt); });
  }
  on_bridge_loop(driver, [&] { EXPECT_EQ(driver.try_code(CODE), std::nullopt) << "the right code is refused too"; });
  until([&] { return !fact(LOCKED_KEY).is_null(); }, "the lock-out marker");
  EXPECT_EQ(fact(LOCKED_KEY).dump(), R"({"locked_at":"2026-03-01T09:00:00Z","wrong_codes":10})");
  auto locked = logs.events("homekit.pairing_locked");
  ASSERT_EQ(locked.size(), 1u);
  EXPECT_EQ(locked[0]["wrong_codes"], 10);
  EXPECT_EQ(locked[0]["level"], "error");
  EXPECT_EQ((*bridge->status())["pairing_locked"], true);
  EXPECT_EQ((*bridge->status())["wrong_codes"], 10);

  end_bridge();
  start_bridge();
  until_state(BridgeState::RUNNING);
  EXPECT_EQ((*bridge->status())["pairing_locked"], true);
  EXPECT_EQ((*bridge->status())["wrong_codes"], 0);
}

// A lock-out that begins as the bridge stops reaches the store all the same: the stop waits for its marker.
TEST_F(AgentBridgeTest, ALockOutAsTheBridgeStopsIsStored) {
  acknowledge({});
  start_bridge();
  until_state(BridgeState::RUNNING);
  FakeDriver& driver = drivers.last();
  std::atomic<bool> locked_out{false};
  driver.while_stopping = [&] {
    // The agent's loop is held while this side locks out and ends, so the marker's hand-off reaches it
    // together with the end of the stop's wait, or after it when the bridge had ended before the stop began
    // to wait (a shared processor may run the whole stop on the bridge's side first).
    boost::asio::post(io, [&] {
      while (!locked_out) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    for (int i = 0; i < 10; ++i) driver.try_code("111-22-333");
    locked_out = true;
  };
  end_bridge();
  EXPECT_EQ(fact(LOCKED_KEY).dump(), R"({"locked_at":"2026-03-01T09:00:00Z","wrong_codes":10})");
}

// A stop that comes while a scene's call waits for the server cancels the call rather than waiting it out: waited out,
// the call would end only at the client's own limit, and say the server was out of reach.
TEST_F(AgentBridgeTest, AStopDuringASceneCallCancelsItRatherThanWaitingItOut) {
  acknowledge({});
  start_bridge();
  until_state(BridgeState::RUNNING);
  FakeDriver& driver = drivers.last();
  server.on("POST", "/agent/v1/homekit/scene", Answer::stalled());
  auto& scene_switch = *driver.accessory(5)->characteristic;
  on_bridge_loop(driver, [&] { scene_switch.write(true); });
  until([&] { return !server.requests().empty(); }, "the scene's call");
  end_bridge();
  EXPECT_EQ(count("homekit.press_offline"), 0u);
  EXPECT_EQ(count("homekit.press_failed"), 0u);
}

TEST_F(AgentBridgeTest, AResetForgetsEveryPairingOnceAndIsReportedInTheBeat) {
  drivers.controllers = {"admin-1", "c2"};  // removing the last admin takes the other with it
  PlanShape shape;
  shape.reset_token = "r1";
  start_bridge();
  acknowledge(shape);
  until([&] { return count("homekit.reset_done") == 1; }, "the reset");
  FakeDriver& driver = drivers.last();
  EXPECT_EQ(driver.removals, (std::vector<std::string>{"admin-1"}));
  EXPECT_EQ(driver.connections_closed.load(), 1);
  EXPECT_EQ(driver.persists.load(), 1);
  EXPECT_EQ(driver.advert_updates.load(), 1);
  EXPECT_EQ(fact(RESET_DONE_KEY), "r1");
  EXPECT_EQ(fact(LOCKED_KEY), nullptr);
  EXPECT_EQ(bridge->status()->dump(),
            R"({"paired":false,"advertising":true,"pairing_locked":false,"wrong_codes":0,"last_event_at":null,)"
            R"("reset_done":"r1"})");

  // The same token again, in this run or after a restart, does nothing.
  bridge->plans_changed();
  settle();
  end_bridge();
  start_bridge();
  until_state(BridgeState::RUNNING);
  settle();
  EXPECT_EQ(count("homekit.reset_done"), 1u);
  EXPECT_EQ(drivers.last().removals.size(), 0u);

  // A plan without a token: no reset_done in the beat any more, once the bridge has read it (a busy processor can
  // keep it from doing so within a fixed pause).
  acknowledge({});
  until([&] { return !bridge->status()->contains("reset_done"); }, "the beat without reset_done");
}

TEST_F(AgentBridgeTest, AResetWhileNoBridgeRunsDeletesTheStateFile) {
  struct Case {
    const char* token;
    bool fail_build;
    double linger_s;  // a failed listen whose thread ends only after the start has settled
  };
  const Case cases[] = {{"r2", true, 0.0}, {"r2b", false, 0.3}};
  std::size_t done = 0;
  for (const Case& given : cases) {
    SCOPED_TRACE(given.token);
    std::ofstream(dir.path() / "homekit.state") << "{\"pairings\": 2}";
    drivers.fail_build = given.fail_build;
    drivers.outcome = StartOutcome::LISTEN_FAILS;
    drivers.linger_s = given.linger_s;
    PlanShape shape;
    shape.reset_token = given.token;
    acknowledge(shape);
    start_bridge();
    until([&] { return count("homekit.reset_done") == done + 1; }, "the reset");
    ++done;
    EXPECT_EQ(bridge->state(), BridgeState::FAILED);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "homekit.state"));
    EXPECT_EQ(fact(RESET_DONE_KEY), given.token);
    end_bridge();
  }
}

TEST_F(AgentBridgeTest, AThreadThatOutlivesItsStopNeverClobbersTheNextAttempt) {
  drivers.outcome = StartOutcome::HANG;
  BridgeOptions given = options();
  given.timings.start_wait_s = 0.1;
  given.timings.stop_wait_s = 0.1;
  PlanShape shape;
  shape.reset_token = "r3";
  acknowledge(shape);
  start_bridge(given);
  // The start is slow; a reset cannot delete the file under the live driver, so the duty fails and nothing is stored.
  run(duty.join());
  EXPECT_EQ(count("homekit.bridge_slow_start"), 1u);
  EXPECT_EQ(bridge->state(), BridgeState::STARTING);
  EXPECT_EQ(fact(RESET_DONE_KEY), nullptr);
  EXPECT_EQ(count("homekit.reset_done"), 0u);

  run(bridge->stop());
  EXPECT_EQ(count("homekit.bridge_stop_slow"), 1u);
  EXPECT_EQ(bridge->state(), BridgeState::STOPPED);
  FakeDriver& hung = drivers.last();

  // While the old thread lives, no new one starts.
  duty = async::Task::spawn(io.get_executor(), "bridge", [this] { return bridge->run(); });
  std::exception_ptr failed = run(duty.join());
  EXPECT_TRUE(halvane::test::holds<halvane::RuntimeError>(failed));
  EXPECT_EQ(drivers.count(), 1u);

  // The old thread ends after its start: it never serves, and its end changes nothing of this side.
  drivers.outcome = StartOutcome::SERVE;
  hung.released = true;
  until([&] { return hung.stops.load() >= 1; }, "the late start stopped");
  settle();
  EXPECT_EQ(bridge->state(), BridgeState::STOPPED);
  EXPECT_EQ(count("homekit.bridge_started"), 0u);

  duty = async::Task::spawn(io.get_executor(), "bridge", [this] { return bridge->run(); });
  until([&] { return count("homekit.reset_done") == 1; }, "the reset on the new bridge");
  EXPECT_EQ(bridge->state(), BridgeState::RUNNING);
  EXPECT_EQ(drivers.count(), 2u);
  EXPECT_EQ(fact(RESET_DONE_KEY), "r3");
}

// A start that fails is settled as it fails, though its thread may take a while yet to end: the duty goes on at
// once, and no slow start is told.
TEST_F(AgentBridgeTest, AFailedStartSettlesAsItFails) {
  struct Case {
    const char* what;
    bool build_fails;
  } cases[] = {{"the build fails", true}, {"the listen fails, its thread lingering past the start's wait", false}};
  acknowledge({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    logs.clear();
    drivers.fail_build = c.build_fails;
    drivers.outcome = StartOutcome::LISTEN_FAILS;
    drivers.linger_s = 2.0;
    BridgeOptions given = options();
    given.timings.start_wait_s = 1.0;
    start_bridge(given);
    until_state(BridgeState::FAILED);
    // Past the start's wait, which began before this one.
    settle(1.2);
    EXPECT_EQ(count("homekit.bridge_slow_start"), 0u);
    end_bridge();
  }
}

// A stop at any point of the bridge's start leaves nothing of it behind once the bridge is gone: a start still
// waiting on the bridge's loop when that loop closes goes with the loop instead of keeping it.
// Blocks the calling thread until `done` holds, at most a few seconds; whether it came.
bool wait_until(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return done();
}

TEST_F(AgentBridgeTest, AStopAtAnyPointOfTheStartLeavesNothingBehind) {
  // BETWEEN_STOP_STEPS: the build is let go inside the stop, and the start given every step it takes before the stop
  // goes on: the stop's two first steps fall on either side of the start handing its loop over.
  enum class HeldAt { BUILD, LISTEN, ANNOUNCE, BETWEEN_STOP_STEPS };
  struct Case {
    const char* what;
    HeldAt at;
    StartOutcome outcome;
  } cases[] = {
      {"building the driver", HeldAt::BUILD, StartOutcome::SERVE},
      {"listening, the thread held", HeldAt::LISTEN, StartOutcome::HANG},
      {"announcing, the start waiting on the loop", HeldAt::ANNOUNCE, StartOutcome::SUSPEND},
      {"built and started between the stop's steps", HeldAt::BETWEEN_STOP_STEPS, StartOutcome::SERVE},
  };
  acknowledge({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t built = drivers.count();
    const bool build_held = c.at == HeldAt::BUILD || c.at == HeldAt::BETWEEN_STOP_STEPS;
    drivers.hold_build = build_held;
    drivers.build_released = false;
    drivers.building = false;
    drivers.outcome = c.outcome;
    BridgeOptions given = options();
    given.timings.start_wait_s = 0.1;
    given.timings.stop_wait_s = 0.1;
    auto let_go = std::make_shared<std::atomic<bool>>(c.at == HeldAt::BETWEEN_STOP_STEPS);
    given.inside_stop = [this, built, let_go] {
      if (!let_go->exchange(false)) return;
      drivers.build_released = true;
      ASSERT_TRUE(wait_until([&] { return drivers.count() > built; }));
      FakeDriver& driver = drivers.last();
      // Either the start never serves, its loop closed, or it serves: then every step it takes on its loop is done
      // once a call queued there after its start has run.
      ASSERT_TRUE(wait_until([&] { return driver.announced.load() || driver.options.loop->closed(); }));
      auto turned = std::make_shared<std::atomic<bool>>(false);
      driver.on_loop([turned] { *turned = true; });
      ASSERT_TRUE(wait_until([&] { return turned->load() || driver.options.loop->closed(); }));
    };
    start_bridge(given);
    FakeDriver* held = nullptr;
    if (build_held) {
      until([&] { return drivers.building.load(); }, "the build");
    } else {
      until([&] { return drivers.count() > built; }, "the driver");
      held = &drivers.last();
      until([&] { return c.at == HeldAt::LISTEN ? held->starts.load() > 0 : held->suspended.load(); }, "the start");
    }
    end_bridge();
    // What held the start lets go only after the stop.
    drivers.build_released = true;
    // A held thread keeps its driver until let go; a driver whose start waits on the loop may be gone already.
    if (c.at == HeldAt::LISTEN) held->released = true;
    until([&] { return drivers.loops_gone(); }, "the bridge's loop and what waited on it gone");
    EXPECT_EQ(count("homekit.bridge_started"), 0u);
  }
}

}  // namespace
}  // namespace halvane_agent::homekit
