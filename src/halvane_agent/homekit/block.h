// The plan's HomeKit block as the hub reads it: the bridge it should show (setup id, pairing code, the bridged
// accessories with the aids the server gave them, the Prayer Time windows, a pairing reset asked for) and the
// home's do-not-disturb end. Reading fails with KeyError, TypeError or ValueError only, and never half-way.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvane/json/json.h"
#include "halvane/time/instant.h"
#include "halvane/time/uuid.h"

namespace halvane_agent::homekit {

using halvane::json::Json;
using halvane::time::Instant;
using halvane::time::Uuid;

// The kinds of a bridged accessory.
inline constexpr std::string_view SCENE_SWITCH = "scene_switch";
inline constexpr std::string_view DND_SWITCH = "dnd_switch";
inline constexpr std::string_view RULE_EVENT = "rule_event";
inline constexpr std::string_view PRAYER_OCCUPANCY = "prayer_occupancy";

// One bridged accessory as the server lists it.
struct HomekitAccessory {
  Uuid id;
  std::int64_t aid = 0;
  std::string kind;
  std::string name;
  std::optional<std::string> scene;
  std::optional<Uuid> room_id;
  std::optional<Uuid> rule_id;

  // Reads the JSON form (all seven keys required; scene, room_id and rule_id may be null).
  static HomekitAccessory from_dict(const Json& value);
  // The JSON form: id, aid, kind, name, scene, room_id, rule_id in this order.
  Json to_dict() const;
  bool operator==(const HomekitAccessory&) const = default;
};

// A UUID in either of the forms the plan uses (8-4-4-4-12 or 32 bare hex digits, any case); none otherwise.
std::optional<Uuid> read_uuid(std::string_view text);

struct BridgeBlock {
  Uuid home_id;
  std::string setup_id;
  std::vector<HomekitAccessory> accessories;
  std::vector<std::pair<Instant, Instant>> prayer_windows;
  std::optional<std::string> reset_token;
  std::optional<Instant> dnd_until;
  std::string pairing_code;  // never printed

  // The plan's block, or none when the plan carries no bridge (no block, or no pairing code).
  static std::optional<BridgeBlock> of(const Json& plan);
  // Whether some window holds `now` (start included, end not).
  bool prayer_time(Instant now) const;
  bool operator==(const BridgeBlock&) const = default;
};

// Every field but the pairing code.
std::ostream& operator<<(std::ostream& out, const BridgeBlock& block);

}  // namespace halvane_agent::homekit
