// What preparing a plan for firing answers: how far the audio cache reaches once every sound of the plan's
// near moments is held. The supervisor acknowledges a plan only with such an answer, and sends its reach along.
#pragma once

#include <optional>

#include "halvane/time/instant.h"

namespace halvane_agent {

struct Prepared {
  // The last moment before the first one whose sound is missing (UTC), or none.
  std::optional<halvane::time::Instant> cached_until;
  friend bool operator==(const Prepared&, const Prepared&) = default;
};

}  // namespace halvane_agent
