// Latin-1 (ISO 8859-1), as the peers that speak it send their texts: each byte is the character of its number.
// The media server's requests and an AirPlay receiver's answers and TXT records are read through here.
#pragma once

#include <string>
#include <string_view>

namespace halvane::text {

// Whether the byte's character is white space by Python's str.isspace(): ASCII \t\n\v\f\r, \x1c-\x1f and space,
// U+0085 and U+00A0.
bool is_latin1_space(char byte);

// The bytes as UTF-8, each byte the code point of its number.
std::string latin1_to_utf8(std::string_view bytes);

}  // namespace halvane::text
