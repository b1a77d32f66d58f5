// The former names of the base-16 codec, now text/hex.h, for the callers that have not moved to it yet.
#pragma once

#include "halvane/text/hex.h"

namespace halvane::hash {

using HexCase = text::hex::Case;
template <typename Unsigned>
std::string hex_number(Unsigned value, HexCase letters = HexCase::lower) {
  return text::hex::number(value, letters);
}
inline void append_hex(std::string& out, std::uint64_t value, int width, HexCase letters = HexCase::lower) {
  text::hex::append(out, value, width, letters);
}
inline void append_u_escape(std::string& out, std::uint32_t unit) { text::u_escape::append(out, unit); }
inline std::string hex(const unsigned char* bytes, std::size_t count) { return text::hex::encode({bytes, count}); }
inline bool unhex_into(std::string_view digits, unsigned char* out) { return text::hex::decode_into(digits, out); }
inline std::optional<std::vector<unsigned char>> unhex(std::string_view digits) { return text::hex::decode(digits); }
template <typename Kept>
void append_percent_encoded(std::string& out, std::string_view text, Kept kept) {
  text::percent::append(out, text, kept);
}

}  // namespace halvane::hash
