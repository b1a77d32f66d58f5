// The former names of the Latin-1 codec, for the callers that have not moved to text::latin1 yet.
#pragma once

#include <string>
#include <string_view>

namespace halvane::text {

inline bool is_latin1_space(char byte) { return latin1::is_space(byte); }
inline bool is_latin1_printable(char byte) { return latin1::is_printable(byte); }
inline std::string_view latin1_strip(std::string_view bytes) { return latin1::strip(bytes); }
inline std::string latin1_lower(std::string_view bytes) { return latin1::lower(bytes); }
inline std::string latin1_to_utf8(std::string_view bytes) { return latin1::decode(bytes); }
inline std::string utf8_to_latin1(std::string_view text) { return latin1::encode(text); }

}  // namespace halvane::text
