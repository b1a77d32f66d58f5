#include "halvane_agent/platform/platform.h"

#include <cmath>

#if defined(__linux__)
#include "halvane_agent/platform/linux.h"
#elif defined(__APPLE__)
#include "halvane_agent/platform/macos.h"
#elif defined(_WIN32)
#include "halvane_agent/platform/windows.h"
#endif

namespace halvane_agent::platform {

bool LastSync::agreed() const { return std::fabs(skew_s) <= CLOCK_AGREES_WITHIN_S; }

bool agreed_this_boot(const std::optional<LastSync>& last_sync, const std::string& boot_id,
                      halvane::time::Span trust_for, double now_s, halvane::time::Instant wall_now) {
  if (!last_sync || !last_sync->agreed() || last_sync->boot_id != boot_id) return false;
  const double since = now_s - last_sync->monotonic_s;
  if (!(since >= 0.0 && since < std::chrono::duration<double>(trust_for).count())) return false;
  // The agreement speaks for the wall clock only while nothing has set it: a clock stepped since then (by hand,
  // or across a suspend that the monotonic clock does not count) is off by the step, however recent the agreement.
  const double wall_since = std::chrono::duration<double>(wall_now - last_sync->wall).count();
  return std::fabs(wall_since - since) <= CLOCK_AGREES_WITHIN_S;
}

std::unique_ptr<Platform> current() {
#if defined(__linux__)
  return std::make_unique<LinuxPlatform>();
#elif defined(__APPLE__)
  return std::make_unique<MacPlatform>();
#elif defined(_WIN32)
  return std::make_unique<WindowsPlatform>();
#else
#error "no platform layer for this system"
#endif
}

}  // namespace halvane_agent::platform
