// The quoted form in which a problem text shows the entry it refused: the entry between quotes with every
// character that could hide or fake something (controls, format characters, odd spaces, bytes that are no
// UTF-8) written as an escape, so the reader sees exactly what was given.
#pragma once

#include <string>
#include <string_view>

#include "halvane/text/text.h"

namespace halvane::net {

// The text's repr (halvane/text/text.h).
inline std::string quoted_form(std::string_view text) { return text::repr(text); }

}  // namespace halvane::net
