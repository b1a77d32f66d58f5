#include "halvane/delivery/dispatch.h"

#include <utility>

#include "halvane/delivery/airplay/sender.h"
#include "halvane/delivery/cast/sender.h"
#include "halvane/errors.h"

namespace halvane::delivery {

async::Awaitable<PlayResult> play(PlayRequest request) {
  if (request.target.platform == Platform::AIRPLAY) co_return co_await airplay::play(std::move(request));
  if (request.target.platform == Platform::CAST) co_return co_await cast::play(std::move(request));
  // Home Assistant and Sonos speakers are played by the server, not by this program: like any other platform
  // outside the two, the answer is a failed result with the reason.
  const Stopwatch stopwatch;
  co_return failed(request.target, stopwatch, ErrorCode::SPEAKER_PLAY_FAILED,
                   std::string(request.target.platform_name()) + " speakers are not played by this release");
}

async::Awaitable<StopOutcome> stop(SpeakerTarget target) {
  if (target.platform == Platform::AIRPLAY) co_return co_await airplay::stop(std::move(target));
  if (target.platform == Platform::CAST) co_return co_await cast::stop(std::move(target));
  co_return StopOutcome::FAILED;
}

}  // namespace halvane::delivery
