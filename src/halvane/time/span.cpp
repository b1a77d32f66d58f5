#include "halvane/time/span.h"

#include <algorithm>

namespace halvane::time {

std::chrono::steady_clock::duration seconds_span(double seconds, double at_most_s) {
  if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
  seconds = std::min({seconds, at_most_s, LONGEST_SPAN_S});
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace halvane::time
