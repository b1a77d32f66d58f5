// The platform's warnings in the Windows build, which has no hub logging: one line on standard error each, and
// the last one kept for the checks to read.
#include <cstdio>
#include <mutex>
#include <string>

#include "halvane_agent/platform/warning.h"

namespace halvane_agent::platform {

std::mutex g_warning_mutex;
std::string g_last_warning;

void platform_warning(std::string_view module, std::string_view event, std::string_view error) {
  std::lock_guard guard(g_warning_mutex);
  g_last_warning = std::string(event) + ": " + std::string(error);
  std::fprintf(stderr, "%.*s warning %s\n", static_cast<int>(module.size()), module.data(), g_last_warning.c_str());
}

}  // namespace halvane_agent::platform
