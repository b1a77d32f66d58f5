#include "halvane_agent/firing/entries.h"

#include <cctype>
#include <utility>

#include "halvane/errors.h"
#include "halvane_agent/firing/play.h"

namespace halvane_agent::firing {

namespace delivery = halvane::delivery;
using halvane::json::Json;

Json busy_entry(const halvane::time::Uuid& speaker_id) {
  return Json{{"speaker_id", speaker_id.text()}, {"status", "skipped"}, {"code", nullptr}, {"reason", SPEAKER_BUSY}};
}

std::optional<Json> refind_entry(const std::optional<delivery::Refind>& looked) {
  if (!looked) return std::nullopt;
  const bool moved = looked->moved();
  if (!moved && !looked->mismatch) return std::nullopt;
  Json moved_to = nullptr;
  if (moved && looked->found->address) moved_to = *looked->found->address;
  return Json{
      {"speaker_id", looked->speaker_id.text()}, {"moved_to", std::move(moved_to)}, {"mismatch", looked->mismatch}};
}

delivery::PlayResult no_airplay_entry(const delivery::SpeakerTarget& target, std::string_view platform_name,
                                      std::optional<std::string> reason) {
  Json details{{"duty", "AirPlay"}, {"platform", platform_name}};
  std::string error;
  if (reason) {
    error = "This home's hub cannot play AirPlay: " + *reason + ".";
    details["reason"] = *reason;
  } else {
    // Python's capitalize(): the first letter upper case, the rest lower case ("macos" stays "Macos").
    std::string system(platform_name);
    for (auto& c : system) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!system.empty()) system[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(system[0])));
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

}  // namespace halvane_agent::firing
