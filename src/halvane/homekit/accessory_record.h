// One bridged accessory as the server lists it and a bridge shows it: the record, its JSON form (the items of a
// plan's HomeKit block), the four accessory kinds and the names and limits both sides of a bridge go by. The block
// and its accessories are read alike, so that they fail with KeyError, TypeError or ValueError only: members through
// halvane::json's member readers, a value held as text through halvane::json::as_text, a UUID through uuid_of.
// Values; no thread of their own, nothing blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "halvane/json/json.h"
#include "halvane/time/uuid.h"

namespace halvane::homekit {

using json::Json;
using halvane::time::Uuid;

// The kinds of a bridged accessory.
inline constexpr std::string_view SCENE_SWITCH = "scene_switch";
inline constexpr std::string_view DND_SWITCH = "dnd_switch";
inline constexpr std::string_view RULE_EVENT = "rule_event";
inline constexpr std::string_view PRAYER_OCCUPANCY = "prayer_occupancy";

// The display names the server gives the Quiet Mode switch and the Prayer Time sensor; a bridge shows whatever
// name a record carries.
inline constexpr std::string_view QUIET_MODE_NAME = "Halvane Quiet Mode";
inline constexpr std::string_view PRAYER_TIME_NAME = "Prayer Time";
// The most accessories one bridge carries beside itself: HomeKit allows a bridge 150, the bridge included.
inline constexpr int MAX_BRIDGED = 149;

struct HomekitAccessory {
  Uuid id;
  std::int64_t aid = 0;
  std::string kind;
  std::string name;
  std::optional<std::string> scene;
  std::optional<Uuid> room_id;
  std::optional<Uuid> rule_id;

  // What the accessory is about, without its id, aid and name.
  using Key = std::tuple<std::string, std::optional<std::string>, std::optional<Uuid>, std::optional<Uuid>>;
  Key key() const { return {kind, scene, room_id, rule_id}; }

  // Reads the JSON form (all seven keys required; scene, room_id and rule_id may be null).
  static HomekitAccessory from_dict(const Json& value);
  // The JSON form: id, aid, kind, name, scene, room_id, rule_id in this order.
  Json to_dict() const;
  bool operator==(const HomekitAccessory&) const = default;
};

// A UUID in either of the forms the plan uses (8-4-4-4-12 or 32 bare hex digits, any case); none otherwise.
std::optional<Uuid> read_uuid(std::string_view text);

namespace reading {
// A UUID text in a form read_uuid takes; ValueError "badly formed <what>" otherwise.
Uuid uuid_of(const Json& value, const char* what);
}  // namespace reading

}  // namespace halvane::homekit
