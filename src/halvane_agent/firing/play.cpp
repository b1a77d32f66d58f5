#include "halvane_agent/firing/play.h"

namespace halvane_agent::firing {

halvane::async::Awaitable<Played> play_on(std::vector<halvane::delivery::SpeakerTarget> targets,
                                          std::string media_url, PlayOptions options) {
  (void)targets;
  (void)media_url;
  (void)options;
  co_return Played{};
}

std::string status_of(const std::vector<halvane::json::Json>& results) {
  (void)results;
  return "failed";
}

}  // namespace halvane_agent::firing
