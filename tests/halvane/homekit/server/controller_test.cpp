// Our accessory server against a real HomeKit controller (the hap-controller package, driven by
// tests/peers/hap_controller.js) inside the test namespace: discovery over mDNS, the refusals before and
// during pairing, pairing with the code, the encrypted session's reads, writes and events, the pairings
// list kept by admins only, unpairing, and a pairing that outlives a restart.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>

#include "halvane/homekit/running_bridge.h"

namespace halvane::test {
namespace {

using nlohmann::json;

std::string id_of(int aid, int iid) { return std::to_string(aid) + "." + std::to_string(iid); }

std::string error_of(const json& answer) { return answer.value("error", std::string()); }

TEST(HapController, PairsServesAndUnpairs) {
  TempDir dir;
  RunningBridge bridge(dir.path() / "homekit.state");
  const int on = SERVICE_CHARACTERISTIC_IID;
  const std::string scene = id_of(2, on);
  const std::string button = id_of(3, on);
  const std::string sensor = id_of(4, on);
  const json answers = run_controller(
      bridge, dir,
      json::array({
          {{"do", "discover"}, {"sf", 1}},
          {{"do", "raw"}, {"method", "GET"}, {"path", "/accessories"}},
          {{"do", "raw"}, {"method", "GET"}, {"path", "/characteristics?id=2.9"}},
          {{"do", "identify"}},
          {{"do", "pair"}, {"code", "314-15-927"}},
          {{"do", "busy"}},
          {{"do", "pair"}},
          {{"do", "discover"}, {"sf", 0}},
          {{"do", "accessories"}},
          {{"do", "write"}, {"values", {{scene, true}}}},
          {{"do", "read"}, {"ids", {scene, button, sensor}}},
          {{"do", "subscribe_and_write"}, {"ids", {button, sensor}}, {"values", {{scene, false}}}, {"expect", 2}},
          {{"do", "add_pairing"}, {"admin", false}},
          {{"do", "other_reads"}, {"ids", {scene}}},
          {{"do", "other_removes_owner"}},
          {{"do", "remove_other"}},
          {{"do", "other_reads"}, {"ids", {scene}}},
          {{"do", "list"}},
          {{"do", "unpair"}},
          {{"do", "discover"}, {"sf", 1}},
      }));
  // Discovery: an unpaired bridge.
  EXPECT_EQ(answers[0].value("ci", 0), 2) << answers[0];
  EXPECT_EQ(answers[0].value("port", 0), bridge.port());
  EXPECT_EQ(answers[0].value("pv", ""), "1.1");
  // Nothing but pairing and identify answers before pair-verify.
  EXPECT_EQ(answers[1].value("status", 0), 470) << answers[1];
  EXPECT_EQ(answers[2].value("status", 0), 470) << answers[2];
  EXPECT_EQ(error_of(answers[3]), "") << answers[3];
  // A wrong code; a second controller while the first is pairing; a pair-setup once paired.
  EXPECT_EQ(error_of(answers[4]), "M4: Error: 2") << answers[4];
  EXPECT_EQ(error_of(answers[5]), "") << answers[5];
  EXPECT_EQ(answers[5]["second"].value("error", ""), "M2: Error: 7") << answers[5];
  EXPECT_EQ(error_of(answers[6]), "M2: Error: 6") << answers[6];
  EXPECT_EQ(answers[7].value("sf", -1), 0) << answers[7];

  // The database: the bridge with its protocol information, then the three accessories.
  ASSERT_TRUE(answers[8].contains("accessories")) << answers[8];
  const auto& accessories = answers[8]["accessories"];
  ASSERT_EQ(accessories.size(), 4u);
  EXPECT_EQ(accessories[0]["aid"], 1);
  EXPECT_EQ(accessories[0]["services"].size(), 2u);
  EXPECT_EQ(accessories[1]["services"][1]["characteristics"][0]["iid"], on);
  EXPECT_EQ(accessories[1]["services"][1]["characteristics"][0]["perms"], json({"pr", "pw", "ev"}));

  // A write reaches the program; reads show the values it set (a button reads null).
  EXPECT_EQ(error_of(answers[9]), "") << answers[9];
  ASSERT_TRUE(answers[10].contains("characteristics")) << answers[10];
  const auto& read = answers[10]["characteristics"];
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0]["value"], true);
  EXPECT_TRUE(read[1]["value"].is_null());
  EXPECT_EQ(read[2]["value"], 1);

  // The subscriber hears the writer's effects: the button press and the sensor going back to 0.
  const auto& events = answers[11]["events"];
  ASSERT_EQ(events.size(), 2u) << answers[11];
  EXPECT_EQ(events[0], json({{"aid", 3}, {"iid", on}, {"value", 0}}));
  EXPECT_EQ(events[1], json({{"aid", 4}, {"iid", on}, {"value", 0}}));
  EXPECT_EQ(bridge.switch_writes(), (std::vector<homekit::Value>{true, false}));

  // An added controller verifies and reads, but cannot manage pairings; once removed it cannot verify.
  EXPECT_EQ(error_of(answers[12]), "") << answers[12];
  EXPECT_EQ(error_of(answers[13]), "") << answers[13];
  EXPECT_EQ(error_of(answers[14]), "M2: Error: 2") << answers[14];
  EXPECT_EQ(error_of(answers[15]), "") << answers[15];
  EXPECT_NE(error_of(answers[16]), "") << answers[16];
  EXPECT_EQ(error_of(answers[17]), "") << answers[17];
  // Removing the last admin unpairs the bridge, which says so in its announcement.
  EXPECT_EQ(error_of(answers[18]), "") << answers[18];
  EXPECT_EQ(answers[19].value("sf", -1), 1) << answers[19];
  EXPECT_FALSE(bridge.driver().state().paired());

  // The state file is owner-only and holds no pairing code.
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "homekit.state").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::stringstream text;
  text << std::ifstream(dir.path() / "homekit.state").rdbuf();
  // The code itself, written either way; its first digits alone also turn up by chance in the file's hex keys.
  EXPECT_EQ(text.str().find(TEST_CODE), std::string::npos);
  EXPECT_EQ(text.str().find("31415926"), std::string::npos);
}

// A write nested deeper than any JSON text is read gets the answer of a body that is not JSON; the bridge goes on
// serving the same controller.
TEST(HapController, ADeeplyNestedWriteIsRefusedAndTheBridgeGoesOn) {
  TempDir dir;
  RunningBridge bridge(dir.path() / "homekit.state");
  const std::string scene = id_of(2, SERVICE_CHARACTERISTIC_IID);
  json nested = true;
  for (int depth = 0; depth < 200; ++depth) nested = json::array({nested});
  const json answers = run_controller(bridge, dir,
                                      json::array({
                                          {{"do", "pair"}},
                                          {{"do", "write"}, {"values", {{scene, nested}}}},
                                          {{"do", "write"}, {"values", {{scene, true}}}},
                                          {{"do", "read"}, {"ids", {scene}}},
                                      }));
  EXPECT_EQ(error_of(answers[0]), "") << answers[0];
  EXPECT_EQ(error_of(answers[1]), "Set failed with status 400") << answers[1];
  EXPECT_EQ(error_of(answers[2]), "") << answers[2];
  EXPECT_EQ(answers[3]["characteristics"][0]["value"], true) << answers[3];
  EXPECT_EQ(bridge.switch_writes(), (std::vector<homekit::Value>{true}));
}

// An id past the range the bridge numbers its accessories in names nothing, for that entry alone: cut down to an
// int, each of these would name the scene switch (2.9) or another accessory and write there.
TEST(HapController, IdsBeyondTheBridgesRangeNameNoCharacteristic) {
  const int found = 0;
  const int not_found = -70409;
  // "aid.iid" as sent, and the status its entry must get.
  const std::map<std::string, int> rows = {
      {id_of(2, SERVICE_CHARACTERISTIC_IID), found},
      {"4294967298.9", not_found},            // 2^32 + 2
      {"2.4294967305", not_found},            // 2^32 + 9
      {"-4294967294.9", not_found},           // -2^32 + 2
      {"2147483650.9", not_found},            // 2^31 + 2
      {"2.2147483657", not_found},            // 2^31 + 9
      {"9223372036854775810.9", not_found},   // 2^63 + 2, past a signed 64-bit number
      {"18446744073709551618.9", not_found},  // 2^64 + 2, past any 64-bit number
  };
  json values = json::object();
  for (const auto& [id, status] : rows) values[id] = status == found;
  TempDir dir;
  RunningBridge bridge(dir.path() / "homekit.state");
  const json answers =
      run_controller(bridge, dir, json::array({{{"do", "pair"}}, {{"do", "write"}, {"values", values}}}));
  EXPECT_EQ(error_of(answers[0]), "") << answers[0];
  ASSERT_EQ(error_of(answers[1]), "") << answers[1];
  // Each entry names its ids as they were sent (the controller reads numbers too long for a double as text).
  const auto text = [](const json& id) { return id.is_string() ? id.get<std::string>() : id.dump(); };
  std::map<std::string, int> statuses;
  for (const auto& entry : answers[1]["answer"]["characteristics"]) {
    statuses[text(entry["aid"]) + "." + text(entry["iid"])] = entry.value("status", 1);
  }
  EXPECT_EQ(statuses, rows) << answers[1];
  EXPECT_EQ(bridge.switch_writes(), (std::vector<homekit::Value>{true}));
}

// Holds every worker of the shared pool (it has fewer than HELD) until it goes, with more of its jobs queued behind
// them: a job handed to the pool meanwhile waits, as it may on a busy machine.
class HeldWorkers {
 public:
  static constexpr int HELD = 16;
  HeldWorkers() : holders_(async::WorkerPool::shared, HELD) {
    for (int at = 0; at < HELD; ++at) holders_.post([gate = gate_] { gate.wait(); });
  }
  ~HeldWorkers() {
    open_.set_value();
    holders_.close(true);
  }

 private:
  std::promise<void> open_;
  std::shared_future<void> gate_ = open_.get_future().share();
  async::JobQueue holders_;
};

TEST(HapController, PairingSurvivesARestart) {
  TempDir dir;
  std::string device_id;
  {
    // The first bridge, once started, pairs and stops before any worker could save the pairing.
    std::optional<HeldWorkers> held;
    RunningBridge bridge(dir.path() / "homekit.state");
    held.emplace();
    device_id = bridge.device_id();
    const json answers = run_controller(bridge, dir, json::array({{{"do", "pair"}}}));
    EXPECT_EQ(error_of(answers[0]), "") << answers[0];
  }
  RunningBridge bridge(dir.path() / "homekit.state");
  EXPECT_EQ(bridge.device_id(), device_id);
  EXPECT_TRUE(bridge.driver().state().paired());
  const json answers = run_controller(
      bridge, dir, json::array({{{"do", "read"}, {"ids", {id_of(4, SERVICE_CHARACTERISTIC_IID)}}}, {{"do", "pair"}}}));
  ASSERT_TRUE(answers[0].contains("characteristics")) << answers[0];
  EXPECT_EQ(answers[0]["characteristics"][0]["value"], 0) << answers[0];
  EXPECT_EQ(error_of(answers[1]), "M2: Error: 6") << answers[1];
}

}  // namespace
}  // namespace halvane::test
