// The built hub serving the home's HomeKit bridge from a signed plan, with a real HomeKit controller (the
// hap-controller package) inside the test network: the controller finds the bridge by mDNS, pairs with the plan's
// code and writes a scene switch, which reaches the server as the scene's call; a rule's HomeKit moment in a newer
// plan reaches the subscribed controller as the rule's switch event; the beat reports the paired bridge and its last
// press, the code never reaches the hub's output, and a restarted hub keeps the pairing.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "halvane/time/instant.h"
#include "support/fake_agent_server.h"
#include "support/hap_controller.h"
#include "support/hub_process.h"
#include "support/ports.h"
#include "support/serving_hub.h"
#include "support/supervisor_fakes.h"
#include "support/test_addresses.h"

namespace homekit_e2e {
namespace {

using halvane::test::OWN_ADDRESS;

namespace fs = std::filesystem;
using halvane::json::Json;
using halvane::test::Answer;
using halvane::test::RecordedRequest;
using halvane::test::characteristic_id;
using halvane::test::HAP_ON;
using halvane::test::HAP_SWITCH_EVENT;
using halvane::test::HapController;
using halvane::test::HapTarget;
using halvane::test::iid_in;
using halvane::test::unused_port;
using halvane::test::eventually;
using halvane::test::events;
using halvane::test::wall_now;

// The hub's own address in the test network, where it serves HomeKit and announces the bridge.
constexpr const char* BRIDGE_ADDRESS = OWN_ADDRESS;
using halvane::test::BRIDGE_CODE;
using halvane::test::BRIDGE_RULE;
using halvane::test::RULE_EVENT_AID;
using halvane::test::SCENE_AID;

// The plan the server holds now, as its routes answer it: the long-poll names its revision (a hub that holds it is
// answered again after a short pause, so a newer plan is seen at once), and the acknowledgement takes it.
struct HeldByServer {
  std::mutex mutex;
  std::int64_t revision = 0;
  Json answer;

  std::int64_t current() {
    std::lock_guard lock(mutex);
    return revision;
  }
};

class HomeKitHub : public halvane::test::ServingHub {
 protected:
  void SetUp() override {
    if (!HALVANE_TEST_KEY_BUILT_IN) GTEST_SKIP() << "a hub without the test key trusts no plan, so shows no bridge";
    enrol_on_disk();
    server_.on("POST", "/agent/v1/status", Answer::json({{"accepts", Json::array()}}));
    server_.on("POST", "/agent/v1/homekit/scene", Answer::json({{"ok", true}}));
    server_.on("GET", "/media/a1.mp3", Answer::text(200, SOUND, "audio/mpeg"));
    plan_ = halvane::test::plan_with_served_sound(server_, SOUND);
    plan_["homekit"] = halvane::test::bridge_block();
    serve(5, plan_);
    server_.on("GET", "/agent/v1/wait", [held = held_](const RecordedRequest& request) {
      const std::int64_t revision = held->current();
      Answer answer = halvane::test::answered_wait(revision);
      if (request.query == "plan_revision=" + std::to_string(revision)) answer.after(0.3);
      return answer;
    });
    server_.on("GET", "/agent/v1/plan", [held = held_](const RecordedRequest&) {
      std::lock_guard lock(held->mutex);
      return Answer::json(held->answer);
    });
    server_.on("POST", "/agent/v1/plan/ack", [held = held_](const RecordedRequest&) {
      return halvane::test::acked_answer(held->current(), wall_now(), wall_now() - std::chrono::minutes(1));
    });
  }

  void serve(std::int64_t revision, const Json& plan) {
    std::lock_guard lock(held_->mutex);
    held_->revision = revision;
    held_->answer = halvane::test::signed_plan_answer(revision, plan);
  }

  std::unique_ptr<halvane::test::Hub> start_hub() const {
    halvane::test::Environment environment = env();
    environment["HALVANE_AGENT_PUBLISH_IP"] = BRIDGE_ADDRESS;
    environment["HALVANE_AGENT_HOMEKIT_PORT"] = std::to_string(homekit_port_);
    environment["HALVANE_AGENT_MEDIA_PORT"] = std::to_string(media_port_);
    return std::make_unique<halvane::test::Hub>(
        halvane::test::HubOptions{.args = {"run"}, .env = environment, .cwd = dir_.path()});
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

  HapTarget target(const std::string& device) const {
    return {BRIDGE_ADDRESS, homekit_port_, device, BRIDGE_CODE, dir_.path() / "pairing.json"};
  }
  // The controller over `steps`, waited for.
  Json controller(const std::string& device, const Json& steps) const {
    HapController peer(target(device), steps, dir_.path());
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
  void fail_with_output(halvane::test::Hub& hub, const std::string& what) const {
    hub.signal(SIGTERM);
    FAIL() << what << "\n" << describe(hub.wait());
  }

  const std::string SOUND = std::string(1024, 'H');
  Json plan_;
  std::shared_ptr<HeldByServer> held_ = std::make_shared<HeldByServer>();
  const int homekit_port_ = unused_port(BRIDGE_ADDRESS);
  const int media_port_ = unused_port(BRIDGE_ADDRESS, homekit_port_);
};

TEST_F(HomeKitHub, PairsWithThePlansCodeSendsScenesAndPressesReportsThemInTheBeatAndKeepsThePairing) {
  auto hub = start_hub();
  const std::optional<std::string> device = device_id(std::chrono::seconds(60));
  if (!device) return fail_with_output(*hub, "the bridge was never built");

  Json answers = controller(
      *device,
      Json::array({{{"do", "discover"}, {"sf", 1}, {"wait_ms", 45000}}, {{"do", "pair"}}, {{"do", "accessories"}}}));
  EXPECT_EQ(answers[0].value("port", 0), homekit_port_) << answers[0];
  EXPECT_EQ(answers[0].value("ci", 0), 2) << answers[0];
  EXPECT_EQ(answers[1], Json::object()) << answers[1];
  const std::int64_t scene = iid_in(answers[2], SCENE_AID, HAP_ON);
  const std::int64_t press = iid_in(answers[2], RULE_EVENT_AID, HAP_SWITCH_EVENT);
  if (scene <= 0 || press <= 0)
    return fail_with_output(*hub, "switches missing from the database: " + answers[2].dump());

  // The Home app's press of the scene switch is the server's scene call, sent with the hub's token.
  answers =
      controller(*device, Json::array({{{"do", "write"}, {"values", {{characteristic_id(SCENE_AID, scene), true}}}}}));
  EXPECT_EQ(answers[0].value("error", ""), "") << answers[0];
  if (!eventually([&] { return !server_.requests("POST", "/agent/v1/homekit/scene").empty(); },
                  std::chrono::seconds(30))) {
    return fail_with_output(*hub, "the scene call never came");
  }
  const RecordedRequest call = server_.requests("POST", "/agent/v1/homekit/scene").front();
  EXPECT_EQ(call.body, R"({"aid":5})");
  EXPECT_EQ(call.header("Authorization"), "Bearer " + halvane::test::TOKEN);

  // A newer plan has a moment of the rule's HomeKit event: the firer presses its switch then, and the subscribed
  // Home app hears it.
  const std::string ready = (dir_.path() / "subscribed").string();
  HapController listener(target(*device),
                         Json::array({{{"do", "subscribe_until"},
                                       {"ids", {characteristic_id(RULE_EVENT_AID, press)}},
                                       {"ready_file", ready},
                                       {"expect", 1},
                                       {"wait_ms", 60000}}}),
                         dir_.path());
  if (!eventually([&] { return listener.finished() || fs::exists(ready); }, std::chrono::seconds(60))) {
    return fail_with_output(*hub, "the controller never subscribed");
  }
  const auto moment = std::chrono::floor<std::chrono::seconds>(wall_now() + std::chrono::seconds(10));
  Json newer = plan_;
  newer["revision"] = 6;
  newer["entries"].push_back(
      {{"rule_id", BRIDGE_RULE}, {"fire_at", halvane::time::utc_text(moment)}, {"action", "homekit_event"}});
  serve(6, newer);
  answers = listener.answers();
  EXPECT_EQ(answers[0]["events"], Json::array({{{"aid", RULE_EVENT_AID}, {"iid", press}, {"value", 0}}})) << answers[0];

  // A beat made after the press reports the bridge paired, announced and the press's second (beats come every 30 s).
  const auto pressed_beat = [&] {
    for (const Json& document : bridge_documents()) {
      if (!document.value("last_event_at", Json()).is_null()) return true;
    }
    return false;
  };
  if (!eventually(pressed_beat, std::chrono::seconds(75))) return fail_with_output(*hub, "no beat reported the press");
  for (const Json& document : bridge_documents()) {
    const Json pressed_at = document.value("last_event_at", Json());
    if (pressed_at.is_null()) continue;
    const auto at = halvane::time::parse_instant(pressed_at.get<std::string>());
    EXPECT_TRUE(at >= moment && at < moment + std::chrono::seconds(10)) << document;
    EXPECT_EQ(document.dump(), R"({"paired":true,"advertising":true,"pairing_locked":false,"wrong_codes":0,)"
                               R"("last_event_at":")" +
                                   pressed_at.get<std::string>() + R"("})");
  }

  // A beat may come right after the press, before the firer has finished the moment's row and logged it.
  hub->printed("agent.moment_fired");
  hub->signal(SIGTERM);
  const halvane::test::HubResult first = hub->wait();
  EXPECT_EQ(first.status, 0) << describe(first);
  EXPECT_EQ(events(first.out, "homekit.bridge_started").size(), 1u) << describe(first);
  EXPECT_EQ(events(first.out, "homekit.bridge_stopped").size(), 1u) << describe(first);
  const auto fired = events(first.out, "agent.moment_fired");
  ASSERT_EQ(fired.size(), 1u) << describe(first);
  EXPECT_EQ(fired[0]["rule_id"], BRIDGE_RULE);
  EXPECT_EQ(fired[0]["status"], "played");
  // The pairing code is a secret of the household's: never in what the hub writes.
  EXPECT_EQ(first.out.find(BRIDGE_CODE), std::string::npos);
  EXPECT_EQ(first.err.find(BRIDGE_CODE), std::string::npos);

  // A restarted hub serves the same bridge, and the controller gets in with the keys it paired with.
  auto again = start_hub();
  answers = controller(*device, Json::array({{{"do", "discover"}, {"sf", 0}, {"wait_ms", 45000}},
                                             {{"do", "read"}, {"ids", {characteristic_id(SCENE_AID, scene)}}}}));
  again->signal(SIGTERM);
  const halvane::test::HubResult second = again->wait();
  EXPECT_EQ(second.status, 0) << describe(second);
  EXPECT_EQ(answers[0].value("sf", -1), 0) << answers[0] << "\n" << describe(second);
  EXPECT_EQ(answers[1]["characteristics"], Json::array({{{"aid", SCENE_AID}, {"iid", scene}, {"value", false}}}))
      << answers[1] << "\n"
      << describe(second);
}

}  // namespace
}  // namespace homekit_e2e
