// The pace of the hub's periodic duties. The firer ticks every second; the reconciler, the beat, the bridge's
// watch, the capabilities and every retry wait seconds or minutes between turns. Each of these waits of a second or
// more ends on the whole second of the monotonic clock nearest to where it would have ended, so that they end
// together with the firer's tick: a hub at rest wakes once a second for all of them, not once more for each. A wait
// so lasts up to half a second more or less than asked; a shorter one is left as it is.
#pragma once

#include "halvane/async/async.h"

namespace halvane_agent::pacing {

// How long a wait of `seconds` begun at `now_s` (seconds of the monotonic clock) lasts: to the whole second nearest
// its end, for a wait of a second or more (ties to the even second); any other is left as it is.
double on_the_second(double seconds, double now_s);

// async::sleep for on_the_second(seconds, now), on the clock the event loop's timers go by. An async::Sleep.
halvane::async::Awaitable<void> sleep(double seconds);

}  // namespace halvane_agent::pacing
