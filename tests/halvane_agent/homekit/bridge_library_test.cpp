// The hub's bridge on our HAP library against a real HomeKit controller (the hap-controller package, driven by
// tests/peers/hap_controller.js) inside the test namespace: a plan with a HomeKit block brings the bridge up and
// announced, the controller pairs with the plan's code, a scene switch it writes reaches the server, a press and
// the Prayer Time sensor reach it as events, and wrong codes lock pairing.
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "halvane_agent/homekit.h"
#include "halvane_agent/homekit/library_driver.h"
#include "support/async_test.h"
#include "support/fake_agent_server.h"
#include "support/fake_clock.h"
#include "support/hub_process.h"

namespace halvane_agent::homekit {
namespace {

namespace async = halvane::async;
using halvane::test::Answer;
using halvane::test::FakeAgentServer;
using halvane::time::parse_instant;

const std::string LIBRARY_TOKEN = "hv_ag_" + std::string(64, 'a');
const Uuid LIBRARY_HOME = *Uuid::parse("123e4567-e89b-12d3-a456-426614174000");
const Uuid LIBRARY_RULE = *Uuid::parse("11111111-2222-3333-4444-555555555555");
const std::string LIBRARY_CODE = "314-15-926";
const std::string LIBRARY_ADDRESS = "198.18.0.1";

// The HAP types of the bridged characteristics, as the database names them.
const std::string LIBRARY_ON = "00000025-0000-1000-8000-0026BB765291";
const std::string LIBRARY_SWITCH_EVENT = "00000073-0000-1000-8000-0026BB765291";
const std::string LIBRARY_OCCUPANCY = "00000071-0000-1000-8000-0026BB765291";

Json library_accessory(std::int64_t aid, std::string_view kind, std::string name, Json scene = nullptr,
                       Json rule = nullptr) {
  return {{"id", "0123456789abcdef0123456789abcdef"}, {"aid", aid}, {"kind", kind}, {"name", std::move(name)},
          {"scene", std::move(scene)}, {"room_id", nullptr}, {"rule_id", std::move(rule)}};
}

Json plan() {
  Json accessories = Json::array({library_accessory(2, "rule_event", "Fajr", nullptr, LIBRARY_RULE.text()),
                                  library_accessory(3, "prayer_occupancy", "Prayer Time"),
                                  library_accessory(4, "dnd_switch", "Halvane Quiet Mode"),
                                  library_accessory(5, "scene_switch", "Evening", "Evening")});
  Json windows = Json::array({{{"start", "2026-03-01T10:00:00Z"}, {"end", "2026-03-01T11:00:00Z"}}});
  return {{"format", 2},
          {"home", {{"home_id", LIBRARY_HOME.text()}, {"dnd_until", nullptr}}},
          {"homekit",
           {{"pairing_code", LIBRARY_CODE}, {"setup_id", "HLV1"}, {"accessories", accessories}, {"prayer_windows", windows},
            {"reset_token", nullptr}}}};
}

// A port free on the test address now (shards share the namespace).
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, LIBRARY_ADDRESS.c_str(), &address.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string id_of(std::int64_t aid, std::int64_t iid) { return std::to_string(aid) + "." + std::to_string(iid); }

class BridgeLibraryTest : public ::testing::Test {
 protected:
  BridgeLibraryTest()
      : client(server.url(), std::make_shared<const credential::Credential>(LIBRARY_TOKEN, LIBRARY_HOME, "Home",
                                                                             parse_instant("2026-01-01T00:00:00Z"))),
        clock(parse_instant("2026-03-01T09:00:00Z")) {
    config.state_dir = dir.path();
    config.publish_ip = LIBRARY_ADDRESS;
    config.homekit_port = free_port();
    run(open_store());
  }
  ~BridgeLibraryTest() override {
    if (bridge) {
      duty.cancel();
      run(duty.join());
      run(bridge->stop());
      bridge.reset();
    }
    run(client.aclose());
    run(store.close());
  }

  async::Awaitable<void> open_store() { store = co_await store::Store::open(dir.path() / store::STORE_FILE); }
  async::Awaitable<void> acknowledge_plan(Json document) {
    co_await store.save_plan(1, std::move(document), clock.now());
    co_await store.acknowledge(1, clock.now());
  }

  template <class T>
  T run(async::Awaitable<T> work) {
    return async::run_until_complete(io, std::move(work));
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
    options.driver_factory = library_driver_factory();
    options.clock = &clock;
    options.timings.watch_s = 0.05;
    bridge = std::make_unique<AgentBridge>(config, store, client, std::move(options));
    duty = async::Task::spawn(io.get_executor(), "bridge", [this] { return bridge->run(); });
    until([&] { return bridge->state() == BridgeState::RUNNING && bridge->status().has_value(); }, "running");
    std::ifstream state_file(dir.path() / std::string(STATE_FILE));
    device_id = Json::parse(state_file).value("device_id", "");
  }

  // Runs the controller over `steps` on a thread of its own while the test's loop keeps the hub's side going;
  // `meanwhile` runs on the test's thread once, when `ready_file` appears (if one is named).
  Json controller(const Json& steps, const std::function<void()>& meanwhile = {}) {
    const auto scenario_file = dir.path() / "scenario.json";
    Json scenario = {{"address", LIBRARY_ADDRESS},         {"port", config.homekit_port},
                     {"device_id", device_id},     {"code", LIBRARY_CODE},
                     {"pairing_file", (dir.path() / "pairing.json").string()}, {"steps", steps}};
    std::ofstream(scenario_file) << scenario.dump();
    std::atomic<bool> finished{false};
    std::string output;
    int exit_status = -1;
    std::thread peer([&] {
      const std::string command = "node " + std::string(HALVANE_SOURCE_DIR) + "/tests/peers/hap_controller.js " +
                                  scenario_file.string() + " 2>/dev/null";
      if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t read = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, read);
        exit_status = ::pclose(pipe);
      }
      finished = true;
    });
    if (meanwhile) {
      until([&] { return finished.load() || std::filesystem::exists(ready_file()); }, "the controller ready");
      if (!finished.load()) meanwhile();
    }
    until([&] { return finished.load(); }, "the controller's answers", 120.0);
    peer.join();
    EXPECT_EQ(exit_status, 0) << "the controller peer failed (is tests/peers/node_modules there?)";
    Json answers = Json::parse(output, nullptr, false);
    EXPECT_TRUE(answers.is_array() && answers.size() == steps.size()) << output;
    return answers.is_array() && answers.size() == steps.size() ? answers : Json(steps.size(), Json::object());
  }
  std::filesystem::path ready_file() const { return dir.path() / "ready"; }

  halvane_test::TempDir dir;
  FakeAgentServer server;
  boost::asio::io_context io;
  client::Client client;
  halvane::tests::FakeClock clock;
  config::AgentConfig config;
  store::Store store;
  std::unique_ptr<AgentBridge> bridge;
  async::Task duty;
  std::string device_id;
};

// The iid of the characteristic of HAP type `type` on accessory `aid` in an "accessories" answer, or -1.
std::int64_t iid_in(const Json& answer, std::int64_t aid, const std::string& type) {
  for (const Json& entry : answer.value("accessories", Json::array())) {
    if (entry.value("aid", 0) != aid) continue;
    for (const Json& service : entry["services"]) {
      for (const Json& characteristic : service["characteristics"]) {
        if (characteristic.value("type", "") == type) return characteristic.value("iid", -1);
      }
    }
  }
  return -1;
}

TEST_F(BridgeLibraryTest, PairsWithThePlansCodeRunsScenesAndSendsPressesAndPrayerTimeAsEvents) {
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
  const std::int64_t scene = iid_in(database, 5, LIBRARY_ON);
  const std::int64_t press = iid_in(database, 2, LIBRARY_SWITCH_EVENT);
  const std::int64_t prayer = iid_in(database, 3, LIBRARY_OCCUPANCY);
  ASSERT_GT(scene, 0) << database;
  ASSERT_GT(press, 0);
  ASSERT_GT(prayer, 0);

  // A scene switch written by the Home app is the server's scene call.
  answers = controller(Json::array({{{"do", "write"}, {"values", {{id_of(5, scene), true}}}}}));
  EXPECT_EQ(answers[0].value("error", ""), "") << answers[0];
  until([&] { return !server.requests("POST", "/agent/v1/homekit/scene").empty(); }, "the scene call");
  const auto scene_calls = server.requests("POST", "/agent/v1/homekit/scene");
  ASSERT_EQ(scene_calls.size(), 1u);
  EXPECT_EQ(Json::parse(scene_calls[0].body).value("aid", 0), 5) << scene_calls[0].body;

  // With a controller subscribed: a press of the rule's switch and prayer time beginning reach it as events.
  answers = controller(Json::array({{{"do", "subscribe_until"},
                                     {"ids", {id_of(2, press), id_of(3, prayer)}},
                                     {"ready_file", ready_file().string()},
                                     {"expect", 2}}}),
                       [&] {
                         EXPECT_EQ(run(bridge->press(LIBRARY_RULE)).dump(), R"({"target":"homekit_event","status":"delivered"})");
                         clock.set_now(parse_instant("2026-03-01T10:00:01Z"));
                         bridge->watch();
                       });
  EXPECT_EQ(answers[0]["events"], Json::array({{{"aid", 2}, {"iid", press}, {"value", 0}},
                                              {{"aid", 3}, {"iid", prayer}, {"value", 1}}}))
      << answers[0];
  EXPECT_NE((*bridge->status())["last_event_at"], nullptr);
}

TEST_F(BridgeLibraryTest, TenWrongCodesLockPairingEvenForTheRightCode) {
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
