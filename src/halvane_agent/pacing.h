// The pace of the hub's periodic duties. The firer ticks every second, on the whole seconds of the monotonic clock;
// the reconciler, the beat, the bridge's watch, the capabilities and every retry wait seconds or minutes between
// turns. Each of these waits of a second or more ends on the first whole second at or after where it would have
// ended, so that it ends together with a tick of the firer: a hub at rest wakes once a second for all of them, not
// once more for each. Such a wait lasts up to a second more than asked, never less (a server's Retry-After is
// honoured whole); a shorter one is left as it is.
#pragma once

#include "halvane/async/async.h"

namespace halvane_agent::pacing {

// How long a wait of `seconds` begun at `now_s` (seconds of the monotonic clock) lasts: to the first whole second
// at or after its end (a millisecond short of it counts as there), for a wait of a second or more; any other is
// left as it is.
double on_the_second(double seconds, double now_s);

// How long the firer's tick of `seconds` begun at `now_s` lasts: to the whole second nearest its end, for a tick
// of a second or more, so that a pass that began a little after its second keeps to the seconds; any other is left
// as it is.
double on_the_tick(double seconds, double now_s);

// async::sleep for on_the_second(seconds, now), on the clock the event loop's timers go by. An async::Sleep.
halvane::async::Awaitable<void> sleep(double seconds);

// async::sleep for on_the_tick(seconds, now): the firer's. An async::Sleep.
halvane::async::Awaitable<void> tick(double seconds);

}  // namespace halvane_agent::pacing
