// Comparing a secret or a digest with what was given, in time that does not tell how much of it matched.
#pragma once

#include <string_view>

namespace halvane::hash {

// Whether the two are the same bytes. Only the lengths are compared in the usual way: they are no secret.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace halvane::hash
