// Seconds, as the settings and the protocols give them (a double), as a span of the steady clock for a timer or
// a deadline, and the deadline a span sets. Any thread, never blocks, never fails.
#pragma once

#include <chrono>
#include <cstdint>

namespace halvane::time {

// A span of the steady clock: what a timer, a deadline or a bounded wait takes. Seconds held as a double become
// one through seconds_span, which checks them; a whole count of a chrono unit converts by itself.
using Span = std::chrono::steady_clock::duration;

// About 31 years: far enough to mean "for good", near enough that now() plus it never overflows the clock.
inline constexpr double LONGEST_SPAN_S = 1e9;

// A day: the cap of the waits to which anything longer means "practically never".
inline constexpr double DAY_S = 86400.0;

// `seconds` as a steady-clock span: zero when it is not above zero (NaN included), and no longer than
// `at_most_s` (a caller that caps its waits shorter passes its own cap; infinity gives the cap).
Span seconds_span(double seconds, double at_most_s = LONGEST_SPAN_S);

// When a wait of `limit` from now ends on the steady clock. A limit longer than the clock counts from now ends when
// the clock's count does, rather than wrap into the past; one of nothing or less ends now.
std::chrono::steady_clock::time_point deadline_after(Span limit);

// `span` in whole milliseconds (cut toward zero), for a system wait that counts them: zero for a span that is not
// above zero, and no more than `at_most_ms`.
std::int64_t whole_milliseconds(Span span, std::int64_t at_most_ms);

}  // namespace halvane::time
