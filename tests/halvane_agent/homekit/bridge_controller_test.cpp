// The hub's bridge on our HAP library against a real HomeKit controller (the hap-controller package, driven by
// tests/peers/hap_controller.js) inside the test namespace: a plan with a HomeKit block brings the bridge up and
// announced, the controller pairs with the plan's code, a scene switch it writes reaches the server, a press and
// the Prayer Time sensor reach it as events, a Quiet Mode write the server cannot take goes back, wrong codes lock
// pairing, and a pairing reset the server asks for forgets every Home app.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "halvane_agent/homekit.h"
#include "support/async_test.h"
#include "support/enrolment.h"
#include "support/fake_agent_server.h"
#include "support/fake_clock.h"
#include "support/hap_controller.h"
#include "support/hub_process.h"
#include "support/log_capture.h"
#include "support/ports.h"
#include "support/test_addresses.h"

namespace halvane_agent::homekit {
namespace {

using halvane::test::OWN_ADDRESS;
using halvane::test::TOKEN;

namespace async = halvane::async;
using halvane::test::Answer;
using halvane::test::FakeAgentServer;
using halvane::time::parse_instant;
using halvane::test::characteristic_id;
using halvane::test::HAP_ON;
using halvane::test::HAP_OCCUPANCY;
using halvane::test::HAP_SWITCH_EVENT;
using halvane::test::HapController;
using halvane::test::HapTarget;
using halvane::test::iid_in;

using halvane::test::BRIDGE_CODE;
using halvane::test::HOME_UUID;

const Uuid LIBRARY_RULE = *Uuid::parse(halvane::test::BRIDGE_RULE);
const std::string LIBRARY_ADDRESS = OWN_ADDRESS;

Json plan(Json reset_token = nullptr) {
  Json windows = Json::array({{{"start", "2026-03-01T10:00:00Z"}, {"end", "2026-03-01T11:00:00Z"}}});
  return {{"format", 2},
          {"home", {{"home_id", HOME_UUID.text()}, {"dnd_until", nullptr}}},
          {"homekit", halvane::test::bridge_block(halvane::test::bridge_accessories(), std::move(windows),
                                                  std::move(reset_token))}};
}

// Another program's listening socket on the bridge's port, held until it goes.
class TakenPort {
 public:
  explicit TakenPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, LIBRARY_ADDRESS.c_str(), &address.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
  }
  ~TakenPort() { ::close(fd_); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;

 private:
  int fd_;
};

class BridgeControllerTest : public ::testing::Test {
 protected:
  BridgeControllerTest()
      : client(server.url(), std::make_shared<const credential::Credential>(TOKEN, HOME_UUID, "Home",
                                                                            parse_instant("2026-01-01T00:00:00Z"))),
        clock(parse_instant("2026-03-01T09:00:00Z")) {
    config.state_dir = dir.path();
    config.publish_ip = LIBRARY_ADDRESS;
    config.homekit_port = halvane::test::unused_port(LIBRARY_ADDRESS);
    run(open_store());
  }
  ~BridgeControllerTest() override {
    if (bridge) {
      end_duty();
      bridge.reset();
    }
    run(client.aclose());
    run(store.close());
  }

  async::Awaitable<void> open_store() { store = co_await store::Store::open(dir.path() / store::STORE_FILE); }
  async::Awaitable<void> acknowledge_plan(Json document, std::int64_t revision = 1) {
    co_await store.save_plan(revision, std::move(document), clock.now());
    co_await store.acknowledge(revision, clock.now());
  }

  // Runs the test's loop (the hub's side of every hand-off) until `done` holds; fails the test after `limit_s`.
  void until(const std::function<bool()>& done, const char* what, double limit_s = 20.0) {
    run([&]() -> async::Awaitable<void> {
      auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
      while (!done()) {
        if (std::chrono::steady_clock::now() > limit) {
          ADD_FAILURE() << "never came: " << what;
          co_return;
        }
        co_await async::sleep(0.005);
      }
    }());
  }

  // The plan acknowledged, then the bridge on the library followed to running.
  void start_running() {
    run(acknowledge_plan(plan()));
    BridgeOptions options;
    options.driver_factory = halvane::homekit::make_driver;
    options.clock = &clock;
    options.timings.watch_s = 0.05;
    bridge = std::make_unique<AgentBridge>(config, store, client, std::move(options));
    duty = async::Task::spawn(io.get_executor(), "bridge", [this] { return bridge->run(); });
    until_running();
  }
  // Waits for a running bridge, then takes the device id it is known by.
  void until_running() {
    until([&] { return bridge->state() == BridgeState::RUNNING && bridge->status().has_value(); }, "running");
    std::ifstream state_file(dir.path() / std::string(STATE_FILE));
    device_id = Json::parse(state_file).value("device_id", "");
  }
  void end_duty() {
    duty.cancel();
    run(duty.join());
    run(bridge->stop());
  }

  // Runs the controller over `steps` while the test's loop keeps the hub's side going; `meanwhile` runs on the
  // test's thread once, when `ready_file` appears (if one is named).
  Json controller(const Json& steps, const std::function<void()>& meanwhile = {}) {
    HapTarget target{LIBRARY_ADDRESS, config.homekit_port, device_id, BRIDGE_CODE, dir.path() / "pairing.json"};
    HapController peer(target, steps, dir.path());
    if (meanwhile) {
      until([&] { return peer.finished() || std::filesystem::exists(ready_file()); }, "the controller ready");
      if (!peer.finished()) meanwhile();
    }
    until([&] { return peer.finished(); }, "the controller's answers", 120.0);
    return peer.answers();
  }
  std::filesystem::path ready_file() const { return dir.path() / "ready"; }

  halvane::test::TempDir dir;
  FakeAgentServer server;
  halvane::async::Loop io;
  halvane::test::RunOn run{io};
  client::Client client;
  halvane::test::FakeClock clock;
  config::AgentConfig config;
  store::Store store;
  std::unique_ptr<AgentBridge> bridge;
  async::Task duty;
  std::string device_id;
};

TEST_F(BridgeControllerTest, PairsWithThePlansCodeRunsScenesAndSendsPressesAndPrayerTimeAsEvents) {
  start_running();
  EXPECT_EQ((*bridge->status())["paired"], false);
  server.on("POST", "/agent/v1/homekit/scene", Answer::json({{"ok", true}}));

  Json answers = controller(Json::array({
      {{"do", "discover"}, {"sf", 1}},
      {{"do", "pair"}},
      {{"do", "discover"}, {"sf", 0}},
      {{"do", "accessories"}},
  }));
  EXPECT_EQ(answers[0].value("port", 0), config.homekit_port) << answers[0];
  EXPECT_EQ(answers[0].value("ci", 0), 2);
  EXPECT_EQ(answers[1], Json::object()) << answers[1];
  EXPECT_EQ(answers[2].value("sf", -1), 0) << answers[2];
  EXPECT_EQ((*bridge->status())["paired"], true);
  const Json& database = answers[3];
  const std::int64_t scene = iid_in(database, 5, HAP_ON);
  const std::int64_t press = iid_in(database, 2, HAP_SWITCH_EVENT);
  const std::int64_t prayer = iid_in(database, 3, HAP_OCCUPANCY);
  ASSERT_GT(scene, 0) << database;
  ASSERT_GT(press, 0);
  ASSERT_GT(prayer, 0);

  // A scene switch written by the Home app is the server's scene call.
  answers = controller(Json::array({{{"do", "write"}, {"values", {{characteristic_id(5, scene), true}}}}}));
  EXPECT_EQ(answers[0].value("error", ""), "") << answers[0];
  until([&] { return !server.requests("POST", "/agent/v1/homekit/scene").empty(); }, "the scene call");
  const auto scene_calls = server.requests("POST", "/agent/v1/homekit/scene");
  ASSERT_EQ(scene_calls.size(), 1u);
  EXPECT_EQ(Json::parse(scene_calls[0].body).value("aid", 0), 5) << scene_calls[0].body;

  // With a controller subscribed: a press of the rule's switch and prayer time beginning reach it as events.
  answers = controller(Json::array({{{"do", "subscribe_until"},
                                     {"ids", {characteristic_id(2, press), characteristic_id(3, prayer)}},
                                     {"ready_file", ready_file().string()},
                                     {"expect", 2}}}),
                       [&] {
                         EXPECT_EQ(run(bridge->press(LIBRARY_RULE)).to_json().dump(),
                                   R"({"target":"homekit_event","status":"delivered"})");
                         clock.set_now(parse_instant("2026-03-01T10:00:01Z"));
                         bridge->watch();
                       });
  EXPECT_EQ(answers[0]["events"],
            Json::array({{{"aid", 2}, {"iid", press}, {"value", 0}}, {{"aid", 3}, {"iid", prayer}, {"value", 1}}}))
      << answers[0];
  EXPECT_NE((*bridge->status())["last_event_at"], nullptr);
}

TEST_F(BridgeControllerTest, AQuietModeWriteTheServerCannotTakeGoesBackForEveryController) {
  halvane::test::LogCapture logs("info");
  start_running();
  // The server is out of reach: the Quiet Mode call is answered as by a server that is down.
  server.on("POST", "/agent/v1/homekit/quiet", Answer::error(503, "SERVICE_UNAVAILABLE", "down for maintenance"));
  Json answers = controller(Json::array({{{"do", "pair"}}, {{"do", "accessories"}}}));
  ASSERT_EQ(answers[0], Json::object()) << answers[0];
  const std::int64_t quiet = iid_in(answers[1], 4, HAP_ON);
  ASSERT_GT(quiet, 0) << answers[1];
  const std::string id = characteristic_id(4, quiet);

  // A subscribed controller sees another's write, then the switch going back; a read afterwards finds it off.
  answers = controller(Json::array(
      {{{"do", "subscribe_and_write"}, {"ids", {id}}, {"values", {{id, true}}}, {"expect", 2}, {"wait_ms", 20000}},
       {{"do", "read"}, {"ids", {id}}}}));
  EXPECT_EQ(answers[0]["events"], Json::array({{{"aid", 4}, {"iid", quiet}, {"value", true}},
                                               {{"aid", 4}, {"iid", quiet}, {"value", false}}}))
      << answers[0];
  EXPECT_EQ(answers[1]["characteristics"], Json::array({{{"aid", 4}, {"iid", quiet}, {"value", false}}})) << answers[1];
  const auto calls = server.requests("POST", "/agent/v1/homekit/quiet");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, R"({"on":true})");
  const auto offline = logs.events("homekit.press_offline");
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_EQ(offline[0]["scene"], "dnd_on");
  EXPECT_EQ(offline[0]["aid"], 4);
  EXPECT_TRUE(logs.events("homekit.press_failed").empty());
}

TEST_F(BridgeControllerTest, APairingResetTheServerAsksForForgetsEveryHomeAppAndTheCodePairsAnew) {
  start_running();
  Json answers = controller(Json::array({{{"do", "pair"}}, {{"do", "add_pairing"}}, {{"do", "accessories"}}}));
  ASSERT_EQ(answers[0], Json::object()) << answers[0];
  ASSERT_EQ(answers[1].value("error", ""), "") << answers[1];
  const std::int64_t prayer = iid_in(answers[2], 3, HAP_OCCUPANCY);
  ASSERT_GT(prayer, 0) << answers[2];
  const Json prayer_ids = Json::array({characteristic_id(3, prayer)});
  EXPECT_EQ((*bridge->status())["paired"], true);

  // The household asked for a reset: the next plan carries its token.
  run(acknowledge_plan(plan("reset-7"), 2));
  bridge->plans_changed();
  until([&] { return bridge->status().value_or(Json::object()).contains("reset_done"); }, "the reset reported");
  EXPECT_EQ(bridge->status()->dump(),
            R"({"paired":false,"advertising":true,"pairing_locked":false,"wrong_codes":0,"last_event_at":null,)"
            R"("reset_done":"reset-7"})");
  EXPECT_EQ(run(store.get(std::string(RESET_DONE_KEY))), "reset-7");
  EXPECT_TRUE(run(store.get(std::string(LOCKED_KEY))).is_null());
  // The forgotten pairings are gone from the state file too, so a restart cannot bring them back.
  std::ifstream state_file(dir.path() / std::string(STATE_FILE));
  EXPECT_EQ(Json::parse(state_file).value("controllers", Json()), Json::object());

  // Neither Home app gets in any more; the bridge announces itself unpaired and the plan's code pairs anew.
  answers = controller(Json::array({{{"do", "read"}, {"ids", prayer_ids}},
                                    {{"do", "other_reads"}, {"ids", prayer_ids}},
                                    {{"do", "discover"}, {"sf", 1}},
                                    {{"do", "pair"}},
                                    {{"do", "read"}, {"ids", prayer_ids}}}));
  EXPECT_NE(answers[0].value("error", ""), "") << answers[0];
  EXPECT_NE(answers[1].value("error", ""), "") << answers[1];
  EXPECT_EQ(answers[2].value("sf", -1), 1) << answers[2];
  EXPECT_EQ(answers[3], Json::object()) << answers[3];
  EXPECT_EQ(answers[4]["characteristics"], Json::array({{{"aid", 3}, {"iid", prayer}, {"value", 0}}})) << answers[4];
  EXPECT_EQ((*bridge->status())["paired"], true);
}

TEST_F(BridgeControllerTest, AResetWhileTheBridgeCannotListenDeletesTheStateFileAndTheNextStartPairsAnew) {
  halvane::test::LogCapture logs("info");
  start_running();
  const std::string first_device = device_id;
  Json answers = controller(Json::array({{{"do", "pair"}}}));
  ASSERT_EQ(answers[0], Json::object()) << answers[0];
  end_duty();

  {
    // Serving again, the bridge finds its port taken and fails; the reset the plan asks for deletes the state file.
    TakenPort taken(config.homekit_port);
    run(acknowledge_plan(plan("reset-9"), 2));
    duty = async::Task::spawn(io.get_executor(), "bridge", [this] { return bridge->run(); });
    until([&] { return logs.events("homekit.reset_done").size() == 1; }, "the reset");
    EXPECT_EQ(bridge->state(), BridgeState::FAILED);
    EXPECT_FALSE(bridge->status());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / std::string(STATE_FILE)));
    EXPECT_EQ(run(store.get(std::string(RESET_DONE_KEY))), "reset-9");
  }

  // With the port free, the next plan starts the bridge afresh: a new identity with no Home app paired, which the
  // plan's code pairs with.
  run(acknowledge_plan(plan("reset-9"), 3));
  bridge->plans_changed();
  until_running();
  EXPECT_NE(device_id, first_device);
  EXPECT_EQ(bridge->status()->dump(),
            R"({"paired":false,"advertising":true,"pairing_locked":false,"wrong_codes":0,"last_event_at":null,)"
            R"("reset_done":"reset-9"})");
  answers = controller(Json::array({{{"do", "discover"}, {"sf", 1}}, {{"do", "pair"}}}));
  EXPECT_EQ(answers[0].value("sf", -1), 1) << answers[0];
  EXPECT_EQ(answers[1], Json::object()) << answers[1];
  EXPECT_EQ((*bridge->status())["paired"], true);
  EXPECT_EQ(logs.events("homekit.reset_done").size(), 1u);
}

TEST_F(BridgeControllerTest, TenWrongCodesLockPairingEvenForTheRightCode) {
  start_running();
  Json steps = Json::array();
  for (int wrong = 0; wrong < 10; ++wrong) steps.push_back({{"do", "pair"}, {"code", "111-22-333"}});
  steps.push_back({{"do", "pair"}});
  const Json answers = controller(steps);
  for (int wrong = 0; wrong < 10; ++wrong) EXPECT_NE(answers[wrong].value("error", ""), "") << answers[wrong];
  EXPECT_NE(answers[10].value("error", ""), "") << "the right code got through the lock-out";
  const Json status = *bridge->status();
  EXPECT_EQ(status["pairing_locked"], true);
  EXPECT_EQ(status["paired"], false);
  // The lock-out outlives the run.
  Json marker;
  for (int look = 0; look < 500 && marker.is_null(); ++look) {
    marker = run(store.get(std::string(LOCKED_KEY)));
    if (marker.is_null()) run(async::sleep(0.01));
  }
  EXPECT_FALSE(marker.is_null()) << "the lock-out was not stored";
}

}  // namespace
}  // namespace halvane_agent::homekit
