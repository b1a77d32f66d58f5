/*
 * Turns the outcome of each speaker's turn into a status and into JSON, and does the same for the
 * outcomes of looks and presses. A speaker's entry pairs the play's own result with a turn, and
 * the turn is asked first: the result's status counts only when the turn is ANSWERED. In play.cpp,
 * one() builds its entries with the helpers here, and status_of() then counts them through
 * status().
 */
#include "halvane_agent/firing/results.h"

#include <utility>

#include "halvane/text/ascii.h"

namespace halvane_agent::firing {

namespace delivery = halvane::delivery;
using halvane::json::Json;

delivery::EntryStatus SpeakerEntry::status() const {
  switch (turn) {
    case Turn::BUSY:
      return delivery::EntryStatus::SKIPPED;
    // A stopped speaker counts as played even if its play failed, so status_of() gives PLAYED for
    // one stopped and one played entry, but PARTIAL once a busy one joins them.
    case Turn::STOPPED:
      return delivery::EntryStatus::PLAYED;
    case Turn::ANSWERED:
      break;
  }
  return result.status();
}

Json SpeakerEntry::to_json() const {
  // This must come before result.to_json(): busy_entry() fills in only the speaker's id, so the
  // result describes no real play.
  if (turn == Turn::BUSY) {
    return Json{{"speaker_id", result.speaker_id.text()},
                {"status", std::string(delivery::to_text(status()))},
                {"code", nullptr},
                {"reason", SPEAKER_BUSY}};
  }
  Json entry = result.to_json();
  if (turn == Turn::STOPPED) {
    // Whatever the play answered, the Stop ended it: the members keep their places, the mark comes last.
    entry["status"] = std::string(delivery::to_text(status()));
    // Clears a failure the interrupted play may have answered, which would contradict the played
    // status.
    entry["code"] = nullptr;
    entry["error"] = nullptr;
    entry["stopped"] = true;
  }
  return entry;
}

SpeakerEntry busy_entry(const halvane::time::Uuid& speaker_id) {
  return SpeakerEntry{.result = delivery::PlayResult{.speaker_id = speaker_id}, .turn = Turn::BUSY};
}

// For a speaker that was held but whose order was halted before the play began, hence zero elapsed
// seconds.
SpeakerEntry stopped_untried(const halvane::time::Uuid& speaker_id) {
  return SpeakerEntry{.result = delivery::PlayResult{.speaker_id = speaker_id, .ok = true, .elapsed_s = 0.0},
                      .turn = Turn::STOPPED};
}

Json RefindEntry::to_json() const {
  return Json{{"speaker_id", speaker_id.text()},
              {"moved_to", moved_to ? Json(*moved_to) : Json(nullptr)},
              {"mismatch", mismatch}};
}

// None when nobody looked, or when the look found neither a move nor a mismatch. A mismatch alone
// gives an entry without moved_to, and one() then leaves the speaker's address as it is.
std::optional<RefindEntry> refind_entry(const std::optional<delivery::Refind>& looked) {
  if (!looked) return std::nullopt;
  const bool moved = looked->moved();
  if (!moved && !looked->mismatch) return std::nullopt;
  std::optional<std::string> moved_to;
  // found is read only once moved() holds.
  if (moved) moved_to = looked->found->address;
  return RefindEntry{.speaker_id = looked->speaker_id, .moved_to = std::move(moved_to), .mismatch = looked->mismatch};
}

delivery::PlayResult no_airplay_entry(const delivery::SpeakerTarget& target, std::string_view platform_name,
                                      std::optional<std::string> reason) {
  Json details{{"duty", "AirPlay"}, {"platform", platform_name}};
  std::string error;
  // A given reason is set into the sentence and gets its full stop here, so "no sender" ends as
  // "AirPlay: no sender."; refused() has already turned an empty reason into none.
  if (reason) {
    error = "This home's hub cannot play AirPlay: " + *reason + ".";
    details["reason"] = *reason;
  } else {
    // Python's capitalize(): the first letter upper case, the rest lower case ("macos" stays "Macos").
    std::string system = halvane::text::ascii::lower(platform_name);
    if (!system.empty()) system[0] = halvane::text::ascii::upper(system[0]);
    error = "This home's hub runs on " + system +
            ", which has no AirPlay sender: AirPlay speakers and HomePods cannot be played from it.";
  }
  return delivery::PlayResult{.speaker_id = target.id,
                              .ok = false,
                              .elapsed_s = 0.0,
                              .code = halvane::ErrorCode::AGENT_UNSUPPORTED,
                              .error = std::move(error),
                              .details = std::move(details)};
}

std::string_view to_text(PressStatus status) {
  return halvane::enum_names::text_of(halvane::enum_names::LOWER<PRESS_STATUS_NAMES>, status);
}

Json PressAnswer::to_json() const {
  Json answer = Json::object();
  answer["target"] = "homekit_event";
  answer["status"] = std::string(firing::to_text(status));
  // Absent members are left out, not written as null as in a busy speaker's entry.
  if (code) answer["code"] = *code;
  if (error) answer["error"] = *error;
  return answer;
}

void to_json(Json& value, const PressAnswer& answer) { value = answer.to_json(); }

// A note with nothing set is an empty object, not null.
Json MomentNote::to_json() const {
  Json note = Json::object();
  if (code) note["code"] = *code;
  if (reason) note["reason"] = *reason;
  if (error) note["error"] = *error;
  if (attempts) note["attempts"] = *attempts;
  return note;
}

PressAnswer bridge_down() {
  return PressAnswer{.status = PressStatus::BRIDGE_DOWN,
                     .code = halvane::ErrorCode::HOMEKIT_BRIDGE_DOWN,
                     .error = "the HomeKit bridge is not running for this home"};
}

}  // namespace halvane_agent::firing
