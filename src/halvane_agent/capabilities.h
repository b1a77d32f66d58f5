// What this machine can play, measured again and again while the hub serves: the record the beat reports and
// the watch that keeps the newest measurement. The supervisor runs the watch as its task "capabilities".
#pragma once

#include <optional>
#include <string>

#include "halvane/async/async.h"
#include "halvane/json/json.h"

namespace halvane_agent::capabilities {

// One measurement. A reason says why not, and is none beside a yes.
struct Capabilities {
  bool airplay = false;
  std::optional<std::string> airplay_reason;
  bool cast = false;
  std::optional<std::string> cast_reason;

  // The beat's object: airplay, airplay_reason, cast, cast_reason, in that order (a missing reason is null).
  halvane::json::Json to_json() const;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// The measurement the hub goes by.
class CapabilityWatch {
 public:
  virtual ~CapabilityWatch() = default;
  // Measures at once and then at its own pace until cancelled; never returns by itself.
  virtual halvane::async::Awaitable<void> run() = 0;
  // The newest measurement, or none before the first.
  virtual std::optional<Capabilities> current() const = 0;
};

}  // namespace halvane_agent::capabilities
