#include "halvane/time/span.h"

#include <algorithm>

namespace halvane::time {

Span seconds_span(double seconds, double at_most_s) {
  if (!(seconds > 0)) return Span::zero();
  seconds = std::min({seconds, at_most_s, LONGEST_SPAN_S});
  return std::chrono::duration_cast<Span>(std::chrono::duration<double>(seconds));
}

std::chrono::steady_clock::time_point deadline_after(Span limit) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  if (limit <= Span::zero()) return now;
  const auto room = Clock::time_point::max() - std::max(now, Clock::time_point());
  return limit < room ? now + limit : Clock::time_point::max();
}

std::int64_t whole_milliseconds(Span span, std::int64_t at_most_ms) {
  const std::int64_t count = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  return std::clamp<std::int64_t>(count, 0, std::max<std::int64_t>(at_most_ms, 0));
}

}  // namespace halvane::time
