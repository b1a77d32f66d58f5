// The quoted form in which a problem text shows the entry it refused: the entry between quotes with every
// character that could hide or fake something (controls, format characters, odd spaces, bytes that are no
// UTF-8) written as an escape, so the reader sees exactly what was given.
#pragma once

#include <string>
#include <string_view>

namespace halvane::net {

// Single quotes, or double quotes when the text holds a single quote and no double quote. Inside: "\\" for a
// backslash, a backslash before the enclosing quote, \t \n \r, and \xNN, \uNNNN or \UNNNNNNNN (lower-case
// digits) for every other character that is not printable; each byte that is not part of valid UTF-8 is
// written \udcNN. Everything else stands unchanged.
std::string quoted_form(std::string_view text);

// Whether a code point is printable: not a control, format, surrogate, private-use or unassigned code point,
// and not a separator other than the space.
bool is_printable(char32_t code_point);

}  // namespace halvane::net
