// One play and one stop for every speaker platform, so that the firer, the orders and the re-find never know
// which sender is underneath: each looks at the target's platform and hands the call to that platform's module.
// A platform this release does not play (Home Assistant, Sonos, anything else) gets a failed result, never an
// exception. Dispatch keeps no state and writes no log line; the platform modules log every step.
#pragma once

#include "halvane/async/async.h"
#include "halvane/delivery/records.h"

namespace halvane::delivery {

// Plays the request's sound on its target at its volume (none: at the speaker's own volume), waits until the
// sound has finished or its timeout_s has passed, and puts the volume back. Only the AirPlay sender reads the
// request's settings. A speaker's failure is a failed result; an error a platform module raises reaches the
// caller unchanged.
async::Awaitable<PlayResult> play(PlayRequest request);

// Stops whatever the target plays; FAILED for a platform this release does not play.
async::Awaitable<StopOutcome> stop(SpeakerTarget target);

}  // namespace halvane::delivery
