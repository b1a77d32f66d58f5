// A real HomeKit controller for the bridge's tests: the hap-controller package, driven by
// tests/peers/hap_controller.js, runs one scenario of steps against a bridge and answers one JSON object per step.
// It runs as a child process while the test goes on, so that a test may keep its own loop going (the hub's side of
// the bridge) while the controller works, or simply wait for it. Also the few facts about HAP accessory databases
// the tests look up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/node_peer.h"

namespace halvane::test {

using PeerJson = nlohmann::ordered_json;

// The HAP types of the bridged characteristics, as an accessory database names them.
inline const std::string HAP_ON = "00000025-0000-1000-8000-0026BB765291";
inline const std::string HAP_SWITCH_EVENT = "00000073-0000-1000-8000-0026BB765291";
inline const std::string HAP_OCCUPANCY = "00000071-0000-1000-8000-0026BB765291";

// Where and how the controller reaches the bridge. Pairing keys are kept in `pairing_file` between scenarios.
struct HapTarget {
  std::string address;
  int port = 0;
  std::string device_id;  // the bridge's "XX:XX:XX:XX:XX:XX", which discovery goes by
  std::string code;       // the pairing code a "pair" step uses unless the step names another
  std::filesystem::path pairing_file;
};

class HapController {
 public:
  // Starts the controller over `steps`; the scenario file is written into `work_dir`.
  HapController(const HapTarget& target, PeerJson steps, const std::filesystem::path& work_dir)
      : expected_(steps.size()), peer_("hap_controller.js", {scenario_file(target, std::move(steps), work_dir)}) {}

  bool finished() const { return peer_.finished(); }

  // Waits for the end and answers one object per step (empty objects, with the test failed, when the controller
  // did not answer as it should).
  PeerJson answers() {
    const std::string output = peer_.output();
    PeerJson parsed = PeerJson::parse(output, nullptr, false);
    const bool whole = parsed.is_array() && parsed.size() == expected_;
    EXPECT_TRUE(whole) << output;
    return whole ? parsed : PeerJson(expected_, PeerJson::object());
  }

 private:
  static std::string scenario_file(const HapTarget& target, PeerJson steps, const std::filesystem::path& work_dir) {
    const auto file = work_dir / "scenario.json";
    const PeerJson scenario = {{"address", target.address},
                               {"port", target.port},
                               {"device_id", target.device_id},
                               {"code", target.code},
                               {"pairing_file", target.pairing_file.string()},
                               {"steps", std::move(steps)}};
    std::ofstream(file) << scenario.dump();
    return file.string();
  }

  std::size_t expected_;
  NodePeer peer_;
};

// "aid.iid", as read and write steps name a characteristic.
inline std::string characteristic_id(std::int64_t aid, std::int64_t iid) {
  return std::to_string(aid) + "." + std::to_string(iid);
}

// The iid of the characteristic of HAP type `type` on accessory `aid` in an "accessories" answer, or -1.
inline std::int64_t iid_in(const PeerJson& answer, std::int64_t aid, const std::string& type) {
  for (const PeerJson& entry : answer.value("accessories", PeerJson::array())) {
    if (entry.value("aid", 0) != aid) continue;
    for (const PeerJson& service : entry["services"]) {
      for (const PeerJson& characteristic : service["characteristics"]) {
        if (characteristic.value("type", "") == type) return characteristic.value("iid", -1);
      }
    }
  }
  return -1;
}

}  // namespace halvane::test
