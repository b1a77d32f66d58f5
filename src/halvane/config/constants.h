// Values of the settings model that code outside the server reads too.
#pragma once

#include <string_view>

namespace halvane::config {

// The AirPlay sender program a play runs when it is given no settings.
inline constexpr std::string_view DEFAULT_CLIAIRPLAY_PATH = "/usr/local/bin/cliairplay";

}  // namespace halvane::config
