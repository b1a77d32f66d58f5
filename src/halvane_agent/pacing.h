// The pace of the hub's periodic duties. The firer ticks every second, on the whole seconds of the wall clock: a
// moment is a wall-clock instant, and a tick kept to the monotonic clock's seconds would start every moment late by
// that clock's phase against the wall's (the machine's boot, anything up to a second). Each tick is still waited on
// the loop's monotonic timer, its length read from the wall clock as it begins, and it ends on the next whole
// second after that beginning however late in its second the pass began (a pass that ran long, a wall clock
// stepped during the tick before, a process stopped and resumed): that second's moment is never put off to the
// one after. A stepped wall clock moves only the ticks after the step: none overlaps another, none is caught up,
// none waits more than a second. Where the system tells of a setting of the wall clock (platform::StepWatch), a
// step during a tick ends it at once instead, so the pass after the step reads the new second rather than the
// tick's end reading it late by the step.
// A wait that only bounds how late a duty looks again (the bridge's watch: "at most this long") ends on the last
// whole second at or before its end, so that it ends with a tick of the firer rather than waking the hub once more.
// Every other wait (a retry's delay, the beat's 30 s, the reconciler's 10 s, the capabilities' 600 s, a server's
// Retry-After) is a stated length, logged as such, and is waited exactly as asked: none goes through here.
#pragma once

#include "halvane/async/async.h"
#include "halvane_agent/platform/platform.h"

namespace halvane_agent::pacing {

// How long the firer's tick of `seconds` begun at `now_s` (seconds of the wall clock) lasts: to the last whole
// second at or before its end, for a tick of a second or more, which for a tick of a second is the next whole
// second after its start (one begun on a whole second lasts the second). Worked in the wall clock's microseconds,
// and long enough that the sleep's timer, which cuts a length to its own units, never ends it short of that
// second; any other is left as it is.
double on_the_tick(double seconds, double now_s);

// How long a wait of at most `seconds` begun at `now_s` lasts: to the last whole second at or before its end, for
// a wait of a second or more, so never longer than asked; any other is left as it is.
double by_the_tick(double seconds, double now_s);

// `sleep` (the event loop's sleep when empty) for on_the_tick(seconds, now), now read on `clock`'s wall clock (the
// system's when null, which must outlive the sleep): the firer's. Waited through `steps` when given (which must
// outlive the sleep too, and watch the settings of that wall clock), so that a step ends it. An async::Sleep.
halvane::async::Sleep ticking(halvane::async::Sleep sleep = {}, const halvane::async::Clock* clock = nullptr,
                              platform::StepWatch* steps = nullptr);

// `sleep` (the event loop's sleep when empty) for by_the_tick(seconds, now), now read as ticking() reads it: for a
// wait that is a bound. An async::Sleep.
halvane::async::Sleep at_most(halvane::async::Sleep sleep = {}, const halvane::async::Clock* clock = nullptr);

}  // namespace halvane_agent::pacing
