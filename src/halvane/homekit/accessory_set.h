// The accessories a HomeKit bridge carries, living on the bridge's own loop. AccessorySet keeps them equal to
// the plan's records: one accessory of the driver per record, keyed by aid, rebuilt only when its record changed
// (so the subscriptions Home apps hold on the others survive). It presses a rule's event accessory, shows Quiet
// Mode and Prayer Time, and turns a controller's write of a scene switch or the Quiet Mode switch into a call of
// the scene runner, awaited on the loop. It takes no lock and is called on the bridge's loop only; it catches
// nothing, and a failure of the driver leaves an operation where it came.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvane/async/async.h"
#include "halvane/homekit/accessory_record.h"
#include "halvane/homekit/bridge_driver.h"

namespace halvane::homekit {

inline constexpr double MOMENTARY_OFF_S = 0.5;  // a scene switch turns itself off this long after an on write
inline constexpr int SINGLE_PRESS = 0;           // ProgrammableSwitchEvent
inline constexpr int OCCUPIED = 1;               // OccupancyDetected
inline constexpr int NOT_OCCUPIED = 0;
inline constexpr std::string_view BRIDGE_NAME = "Halvane";  // the bridge's display name and every manufacturer
inline constexpr std::string_view DND_ON = "dnd_on";        // the scenes sent as Quiet Mode
inline constexpr std::string_view DND_OFF = "dnd_off";

// How the accessories reach the bridge's loop.
struct BridgeHooks {
  std::function<void(std::function<async::Awaitable<void>()> body)> start;  // a coroutine on the loop, from now on
  std::function<void(double delay_s, std::function<void()> call)> later;    // on the loop, after a delay
};

// Runs a switch's scene and answers whether the server took it. Awaited on the bridge's loop, which runs on meanwhile:
// it never blocks the loop, and answers within a limit of its own. It takes its arguments by value, as a coroutine
// must what it reads after its first wait.
using SceneRunner =
    std::function<async::Awaitable<bool>(std::string scene, std::optional<Uuid> room_id, std::int64_t aid)>;

class AccessorySet : public std::enable_shared_from_this<AccessorySet> {
 public:
  // The driver and the bridge outlive the set. Builds nothing.
  AccessorySet(BridgeDriver& driver, BridgeAccessory& bridge, BridgeHooks hooks, SceneRunner run);

  // The records shown, in ascending aid.
  std::vector<HomekitAccessory> records() const;
  // The characteristic shown under `aid`; KeyError when none is.
  BridgedCharacteristic& characteristic(std::int64_t aid) const;
  // Shows exactly these records (a later record with an aid already given wins); answers whether what HomeKit
  // sees changed. All drops come before any add; additions go in ascending aid.
  bool apply(const std::vector<HomekitAccessory>& records);
  // Single-presses the first event accessory of the rule; false when there is none.
  bool press(const Uuid& rule_id);
  void show_quiet(bool on);
  void show_prayer_time(bool occupied);
  bool quiet() const { return quiet_; }
  bool prayer_time() const { return prayer_time_; }

 private:
  struct Shown {
    HomekitAccessory record;
    std::shared_ptr<BridgedAccessory> accessory;
    BridgedCharacteristic* characteristic;
  };
  // A written switch: its characteristic, kept alive by its accessory while a reaction to the write is pending.
  struct Written {
    std::shared_ptr<BridgedAccessory> owner;
    BridgedCharacteristic* characteristic;
  };
  Shown build(const HomekitAccessory& record);
  std::vector<Shown*> of_kind(std::string_view kind);
  void scene_pressed(const HomekitAccessory& record, Written on, bool value);
  void quiet_set(const HomekitAccessory& record, Written on, bool value);
  void revert_quiet(const Written& on, bool value);

  BridgeDriver& driver_;
  BridgeAccessory& bridge_;
  BridgeHooks hooks_;
  SceneRunner run_;
  std::vector<Shown> shown_;  // in the order shown: insertion order, a rebuilt entry moves last
  bool quiet_ = false;
  bool prayer_time_ = false;
};

}  // namespace halvane::homekit
