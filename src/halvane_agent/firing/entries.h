// What one speaker's turn in a play leaves behind when it was not simply played: the entry of a speaker that
// stayed busy, the refused result of an AirPlay speaker this hub cannot play, and what a re-find learnt about a
// speaker's address. Plain builders: no state, no waiting, no log line, no network.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "halvane/delivery/records.h"
#include "halvane/delivery/refind.h"
#include "halvane/json/json.h"
#include "halvane/time/uuid.h"

namespace halvane_agent::firing {

// {"speaker_id", "status": "skipped", "code": null, "reason": SPEAKER_BUSY}: the server's shape for a speaker
// that was busy the whole wait; never counted as a miss.
halvane::json::Json busy_entry(const halvane::time::Uuid& speaker_id);

// {"speaker_id", "moved_to" (the found device's address when the speaker moved, else null), "mismatch"}, or none
// when there was no look or it learnt nothing (neither moved nor a mismatch).
std::optional<halvane::json::Json> refind_entry(const std::optional<halvane::delivery::Refind>& looked);

// The failed result (AGENT_UNSUPPORTED, elapsed 0.0) of an AirPlay target refused untried. With a reason (the
// capability measurement's), the error says AirPlay cannot play here and why; without one, it names the system
// (`platform_name` capitalised) as having no AirPlay sender. Details: duty, platform as given, reason if any.
halvane::delivery::PlayResult no_airplay_entry(const halvane::delivery::SpeakerTarget& target,
                                               std::string_view platform_name,
                                               std::optional<std::string> reason = std::nullopt);

}  // namespace halvane_agent::firing
