#include "halvane_agent/platform/warning.h"

#include <string>

#include "halvane/logging.h"

namespace halvane_agent::platform {

void platform_warning(std::string_view module, std::string_view event, std::string_view error) {
  // System messages and fixed texts only, never a secret: passed on without redaction.
  halvane::logging::get_logger(module).warning(event, {{"error", std::string(error)}});
}

}  // namespace halvane_agent::platform
