// What a play leaves behind, speaker by speaker, until it reaches the journal or the server: each speaker's entry
// (played or failed as delivery answered, busy the whole wait, or reached by a person's Stop), the refused result
// of an AirPlay speaker this hub cannot play, what a re-find learnt about a speaker's address, the HomeKit
// bridge's answer to a press, and the one result a moment leaves when it played nothing. Each record has its JSON form, written only where it leaves the hub's memory.
// Plain records and builders: no state, no waiting, no log line, no network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvane/delivery/records.h"
#include "halvane/delivery/refind.h"
#include "halvane/enum_names.h"
#include "halvane/errors.h"
#include "halvane/json/json.h"
#include "halvane/time/uuid.h"

namespace halvane_agent::firing {

inline constexpr std::string_view SPEAKER_BUSY = "the speaker was busy with another announcement or stream for 60 s";

// How a speaker's turn in a play ended.
enum class Turn {
  ANSWERED,  // delivery's answer (or the refusal, or the failure of a play that broke) stands
  BUSY,      // another play held the speaker the whole wait
  STOPPED,   // a person's Stop reached the play, or came before its turn
};

// One speaker's entry in a play's results.
struct SpeakerEntry {
  halvane::delivery::PlayResult result;  // of a BUSY turn only the speaker's id counts
  Turn turn = Turn::ANSWERED;

  friend bool operator==(const SpeakerEntry&, const SpeakerEntry&) = default;
  // As answered; SKIPPED when busy (never counted as a miss); PLAYED when a Stop reached it.
  halvane::delivery::EntryStatus status() const;
  // ANSWERED: the result's JSON form. BUSY: {"speaker_id", "status": "skipped", "code": null, "reason":
  // SPEAKER_BUSY}, the server's shape for it. STOPPED: the result's form with "status" "played", "code" and
  // "error" null, and "stopped": true after its other members.
  halvane::json::Json to_json() const;
};

SpeakerEntry busy_entry(const halvane::time::Uuid& speaker_id);
// The entry of a target whose order a person stopped before the target's turn came: played in 0.0 s, stopped.
SpeakerEntry stopped_untried(const halvane::time::Uuid& speaker_id);

// What one look for a speaker learnt.
struct RefindEntry {
  halvane::time::Uuid speaker_id;
  std::optional<std::string> moved_to;  // the found device's address when the speaker moved
  bool mismatch = false;                // another device answered at the stored address

  friend bool operator==(const RefindEntry&, const RefindEntry&) = default;
  // {"speaker_id", "moved_to" (null when it did not move), "mismatch"}
  halvane::json::Json to_json() const;
};

// The entry of a look, or none when there was no look or it learnt nothing (neither moved nor a mismatch).
std::optional<RefindEntry> refind_entry(const std::optional<halvane::delivery::Refind>& looked);

// The failed result (AGENT_UNSUPPORTED, elapsed 0.0) of an AirPlay target refused untried. With a reason (the
// capability measurement's), the error says AirPlay cannot play here and why; without one, it names the system
// (`platform_name` capitalised) as having no AirPlay sender. Details: duty, platform as given, reason if any.
halvane::delivery::PlayResult no_airplay_entry(const halvane::delivery::SpeakerTarget& target,
                                               std::string_view platform_name,
                                               std::optional<std::string> reason = std::nullopt);

// How the HomeKit bridge answered a press of a rule's event.
// clang-format off
HALVANE_NAMED_ENUM(PRESS_STATUS_NAMES,
enum class PressStatus { DELIVERED, BRIDGE_DOWN, BRIDGE_UNANNOUNCED, BRIDGE_UNPAIRED, UNMAPPED };
)
// clang-format on
// "delivered", "bridge_down", "bridge_unannounced", "bridge_unpaired", "unmapped"
std::string_view to_text(PressStatus status);

// The bridge's answer to a press.
struct PressAnswer {
  PressStatus status = PressStatus::DELIVERED;
  std::optional<halvane::ErrorCode> code{};
  std::optional<std::string> error{};

  friend bool operator==(const PressAnswer&, const PressAnswer&) = default;
  // {"target": "homekit_event", "status"[, "code"][, "error"]}: members that are none are left out.
  halvane::json::Json to_json() const;
};
void to_json(halvane::json::Json& value, const PressAnswer& answer);

// BRIDGE_DOWN (HOMEKIT_BRIDGE_DOWN) "the HomeKit bridge is not running for this home": the answer of a press when
// there is no running bridge to press.
PressAnswer bridge_down();

// The one result of a moment that played nothing (or could not be played in time), in place of speakers' entries:
// its code, and why in words or in the error that stopped it.
struct MomentNote {
  std::optional<halvane::ErrorCode> code{};
  std::optional<std::string> reason{};
  std::optional<std::string> error{};
  std::optional<std::int64_t> attempts{};

  friend bool operator==(const MomentNote&, const MomentNote&) = default;
  // {["code"][, "reason"][, "error"][, "attempts"]}: members that are none are left out.
  halvane::json::Json to_json() const;
};

// The records as the JSON list the journal and the server take, in their order.
template <class Record>
halvane::json::Json json_list(const std::vector<Record>& records) {
  halvane::json::Json list = halvane::json::Json::array();
  for (const Record& record : records) list.push_back(record.to_json());
  return list;
}

}  // namespace halvane_agent::firing
