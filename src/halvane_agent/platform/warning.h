// The one thing the macOS and Windows layers log: a warning about staying awake, with the error's own text. It
// goes through this one function so that the layers' logic carries no logger of its own and can be built where
// the hub's logging is not (the Windows layer's own test build gives its own definition).
#pragma once

#include <string_view>

namespace halvane_agent::platform {

// Logs `event` at warning level on the logger `module`, with the single field "error" holding `error` as it is.
void platform_warning(std::string_view module, std::string_view event, std::string_view error);

}  // namespace halvane_agent::platform
