#if defined(__linux__)

#include "halvane_agent/platform/linux.h"

namespace halvane_agent::platform::linux_detail {

// The portable POSIX build stands for a system whose kernel tells no process of a setting of the wall clock.
std::unique_ptr<StepWatch> realtime_step_watch(std::optional<double>) { return nullptr; }

}  // namespace halvane_agent::platform::linux_detail

#endif
