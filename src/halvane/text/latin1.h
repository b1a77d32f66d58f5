// Latin-1 (ISO 8859-1), as the peers that speak it send their texts: each byte is the character of its number.
// The media server's requests and an AirPlay receiver's answers and TXT records are read through here, and the
// media server's status lines written.
#pragma once

#include <string>
#include <string_view>

namespace halvane::text::latin1 {

// Whether the byte's character is white space by Python's str.isspace(): ASCII \t\n\v\f\r, \x1c-\x1f and space,
// U+0085 and U+00A0.
bool is_space(char byte);

// Whether the byte's character is printable by Python's str.isprintable(): the space to "~" and U+00A1-00FF but
// the soft hyphen U+00AD.
bool is_printable(char byte);

// The bytes with Latin-1's white space taken from both ends.
std::string_view strip(std::string_view bytes);
// The bytes with each upper-case letter of Latin-1 (A-Z, U+00C0-00DE but the multiplication sign) lower-cased.
std::string lower(std::string_view bytes);

// The bytes read as Latin-1, written as UTF-8: each byte the code point of its number.
std::string decode(std::string_view bytes);
// The way back for a text of U+0000-00FF alone, as a status line carries it: a two-byte character (a lead byte
// C2 or C3 and the byte after it) as the one byte of its number, every other byte as it is.
std::string encode(std::string_view text);

}  // namespace halvane::text::latin1
