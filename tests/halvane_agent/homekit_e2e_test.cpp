// The built hub serving the home's HomeKit bridge from a signed plan, with a real HomeKit controller (the
// hap-controller package) inside the test network: the controller finds the bridge by mDNS, pairs with the plan's
// code and writes a scene switch, which reaches the server as the scene's call; the beat reports the paired bridge,
// the code never reaches the hub's output, and a restarted hub keeps the pairing.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "halvane/time/instant.h"
#include "halvane_agent/homekit/hap_peer.h"
#include "support/fake_agent_server.h"
#include "support/hub_process.h"
#include "support/serving_hub.h"
#include "support/supervisor_fakes.h"

namespace homekit_e2e {
namespace {

namespace fs = std::filesystem;
using halvane::json::Json;
using halvane::test::Answer;
using halvane::test::RecordedRequest;
using halvane_agent::homekit::testing::characteristic_id;
using halvane_agent::homekit::testing::HAP_ON;
using halvane_agent::homekit::testing::HapController;
using halvane_agent::homekit::testing::HapTarget;
using halvane_agent::homekit::testing::iid_in;
using halvane_agent::homekit::testing::unused_port;
using halvane_test::eventually;
using halvane_test::events;

// The hub's own address in the test network, where it serves HomeKit and announces the bridge.
constexpr const char* BRIDGE_ADDRESS = "198.18.0.1";
const std::string BRIDGE_CODE = "271-82-818";
constexpr std::int64_t SCENE_AID = 5;

halvane::time::Instant wall_now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

Json bridged(std::int64_t aid, std::string_view kind, std::string name, Json scene = nullptr) {
  return {{"id", "9b2e4c1d0a7f4e3b8c6d5a4f3e2d1c0b"}, {"aid", aid}, {"kind", kind}, {"name", std::move(name)},
          {"scene", std::move(scene)}, {"room_id", nullptr}, {"rule_id", nullptr}};
}

class HomeKitHub : public halvane_test::ServingHub {
 protected:
  void SetUp() override {
    if (!HALVANE_TEST_KEY_BUILT_IN) GTEST_SKIP() << "a hub without the test key trusts no plan, so shows no bridge";
    enrol_on_disk();
    server_.on("POST", "/agent/v1/status", Answer::json({{"accepts", Json::array()}}));
    server_.on("POST", "/agent/v1/homekit/scene", Answer::json({{"ok", true}}));
    server_.on("GET", "/media/a1.mp3", Answer::text(200, SOUND, "audio/mpeg"));
    Json plan = halvane_test::plan_with_served_sound(server_, SOUND);
    plan["homekit"] = {{"pairing_code", BRIDGE_CODE},
                       {"setup_id", "HV7Q"},
                       {"accessories", Json::array({bridged(3, "prayer_occupancy", "Prayer Time"),
                                                    bridged(4, "dnd_switch", "Halvane Quiet Mode"),
                                                    bridged(SCENE_AID, "scene_switch", "Evening", "Evening")})},
                       {"prayer_windows", Json::array()},
                       {"reset_token", nullptr}};
    const std::string current = "plan_revision=5";
    server_.on("GET", "/agent/v1/wait", [current](const RecordedRequest& request) {
      return request.query == current ? Answer::stalled() : halvane_test::answered_wait(5);
    });
    server_.on("GET", "/agent/v1/plan", Answer::json(halvane::test::signed_plan_answer(5, plan)));
    server_.on("POST", "/agent/v1/plan/ack",
               Answer::json({{"acked_revision", 5},
                             {"serving_since", halvane::time::utc_text(wall_now())},
                             {"handover_at", halvane::time::utc_text(wall_now() - std::chrono::minutes(1))}}));
  }

  std::unique_ptr<halvane_test::Hub> start_hub() const {
    halvane_test::Environment environment = env();
    environment["HALVANE_AGENT_PUBLISH_IP"] = BRIDGE_ADDRESS;
    environment["HALVANE_AGENT_HOMEKIT_PORT"] = std::to_string(homekit_port_);
    environment["HALVANE_AGENT_MEDIA_PORT"] = std::to_string(media_port_);
    return std::make_unique<halvane_test::Hub>(
        halvane_test::HubOptions{.args = {"run"}, .env = environment, .cwd = dir_.path()});
  }

  // The bridge's device id, once the hub has built the bridge and written its state file.
  std::optional<std::string> device_id(std::chrono::seconds limit) const {
    std::string found;
    eventually(
        [&] {
          std::ifstream file(state() / "homekit.state");
          const Json state_file = Json::parse(file, nullptr, false);
          if (state_file.is_object()) found = state_file.value("device_id", "");
          return !found.empty();
        },
        limit);
    return found.empty() ? std::nullopt : std::optional(found);
  }

  // The controller over `steps`, waited for.
  Json controller(const std::string& device, const Json& steps) const {
    HapTarget target{BRIDGE_ADDRESS, homekit_port_, device, BRIDGE_CODE, dir_.path() / "pairing.json"};
    HapController peer(target, steps, dir_.path());
    return peer.answers();
  }

  // The beats' "bridge" documents so far, in order (beats without one left out).
  std::vector<Json> bridge_documents() const {
    std::vector<Json> found;
    for (const auto& beat : server_.requests("POST", "/agent/v1/status")) {
      const Json body = Json::parse(beat.body, nullptr, false);
      if (body.is_object() && body.contains("bridge")) found.push_back(body["bridge"]);
    }
    return found;
  }

  // Stops the hub and fails the test with its output.
  void fail_with_output(halvane_test::Hub& hub, const std::string& what) const {
    hub.signal(SIGTERM);
    FAIL() << what << "\n" << describe(hub.wait());
  }

  const std::string SOUND = std::string(1024, 'H');
  const int homekit_port_ = unused_port(BRIDGE_ADDRESS);
  const int media_port_ = unused_port(BRIDGE_ADDRESS, homekit_port_);
};

TEST_F(HomeKitHub, PairsWithThePlansCodeSendsASceneToTheServerReportsTheBridgeInTheBeatAndKeepsThePairing) {
  auto hub = start_hub();
  const std::optional<std::string> device = device_id(std::chrono::seconds(60));
  if (!device) return fail_with_output(*hub, "the bridge was never built");

  Json answers = controller(*device, Json::array({{{"do", "discover"}, {"sf", 1}, {"wait_ms", 45000}},
                                                  {{"do", "pair"}},
                                                  {{"do", "accessories"}}}));
  EXPECT_EQ(answers[0].value("port", 0), homekit_port_) << answers[0];
  EXPECT_EQ(answers[0].value("ci", 0), 2) << answers[0];
  EXPECT_EQ(answers[1], Json::object()) << answers[1];
  const std::int64_t scene = iid_in(answers[2], SCENE_AID, HAP_ON);
  if (scene <= 0) return fail_with_output(*hub, "no scene switch in the database: " + answers[2].dump());

  // The Home app's press of the scene switch is the server's scene call, sent with the hub's token.
  answers = controller(*device, Json::array({{{"do", "write"}, {"values", {{characteristic_id(SCENE_AID, scene), true}}}}}));
  EXPECT_EQ(answers[0].value("error", ""), "") << answers[0];
  if (!eventually([&] { return !server_.requests("POST", "/agent/v1/homekit/scene").empty(); },
                  std::chrono::seconds(30))) {
    return fail_with_output(*hub, "the scene call never came");
  }
  const RecordedRequest call = server_.requests("POST", "/agent/v1/homekit/scene").front();
  EXPECT_EQ(call.body, R"({"aid":5})");
  EXPECT_EQ(call.header("Authorization"), "Bearer " + halvane_test::TOKEN);

  // A beat made after the pairing reports the bridge paired and announced (beats come every 30 s).
  const auto paired_beat = [&] {
    for (const Json& document : bridge_documents()) {
      if (document.value("paired", false)) return true;
    }
    return false;
  };
  if (!eventually(paired_beat, std::chrono::seconds(75))) return fail_with_output(*hub, "no beat reported the pairing");
  for (const Json& document : bridge_documents()) {
    const bool paired = document.value("paired", false);
    EXPECT_EQ(document.dump(), std::string(R"({"paired":)") + (paired ? "true" : "false") +
                                   R"(,"advertising":true,"pairing_locked":false,"wrong_codes":0,"last_event_at":null})");
  }

  hub->signal(SIGTERM);
  const halvane_test::HubResult first = hub->wait();
  EXPECT_EQ(first.status, 0) << describe(first);
  EXPECT_EQ(events(first.out, "homekit.bridge_started").size(), 1u) << describe(first);
  EXPECT_EQ(events(first.out, "homekit.bridge_stopped").size(), 1u) << describe(first);
  // The pairing code is a secret of the household's: never in what the hub writes.
  EXPECT_EQ(first.out.find(BRIDGE_CODE), std::string::npos);
  EXPECT_EQ(first.err.find(BRIDGE_CODE), std::string::npos);

  // A restarted hub serves the same bridge, and the controller gets in with the keys it paired with.
  auto again = start_hub();
  answers = controller(*device, Json::array({{{"do", "discover"}, {"sf", 0}, {"wait_ms", 45000}},
                                             {{"do", "read"}, {"ids", {characteristic_id(SCENE_AID, scene)}}}}));
  again->signal(SIGTERM);
  const halvane_test::HubResult second = again->wait();
  EXPECT_EQ(second.status, 0) << describe(second);
  EXPECT_EQ(answers[0].value("sf", -1), 0) << answers[0] << "\n" << describe(second);
  EXPECT_EQ(answers[1]["characteristics"], Json::array({{{"aid", SCENE_AID}, {"iid", scene}, {"value", false}}}))
      << answers[1] << "\n" << describe(second);
}

}  // namespace
}  // namespace homekit_e2e
