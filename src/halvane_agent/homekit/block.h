// The plan's HomeKit block as the hub reads it: the bridge it should show (setup id, pairing code, the bridged
// accessories with the aids the server gave them, the Prayer Time windows, a pairing reset asked for) and the
// home's do-not-disturb end. Reading fails with KeyError, TypeError or ValueError only, and never half-way.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "halvane/homekit/accessory_record.h"
#include "halvane/json/json.h"
#include "halvane/time/instant.h"
#include "halvane/time/uuid.h"

namespace halvane_agent::homekit {

using halvane::homekit::HomekitAccessory;
using halvane::json::Json;
using halvane::time::Instant;
using halvane::time::Uuid;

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
