// Base64 (RFC 4648), once for every reader and writer of base64 text. The callers' texts come under different
// rules, so each names its own: the alphabet, how "=" padding is taken and what may stand among the characters.
// Common to every reading: data characters first, then the padding, nothing of the data after an "="; a lone character
// after the last group of four is refused; the bits of the last character beyond the last whole byte are
// ignored and need not be zero.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvane::text::base64 {

// Which two characters stand for 62 and 63.
enum class Alphabet {
  standard,  // "+" and "/"
  url_safe,  // "-" and "_"
  // Either pair, even mixed in one text, for a setting given in whichever form its maker's tool wrote; written
  // as standard.
  standard_or_url_safe,
};

enum class Padding {
  exact,        // "=" up to a multiple of four characters, no more and no fewer
  at_most_two,  // none, one or two "=", whatever the length asks for
  any,          // any run of "="
};

struct Rules {
  Alphabet alphabet = Alphabet::standard;
  Padding padding = Padding::exact;
  // Characters passed over wherever they stand (between the data, between the "="); none when null, so that
  // white space is refused as any other character outside the alphabet is.
  bool (*skipped)(char) = nullptr;
};

// Standard, padded, nothing else: the form keys, signatures and secrets are given in.
inline constexpr Rules STANDARD_PADDED{};

// How many bytes the text decodes to, or none when it breaks the rules.
std::optional<std::size_t> decoded_size(std::string_view text, const Rules& rules);
// Writes the bytes of a text that decoded_size accepted under the same rules to `out`, which holds
// decoded_size(text, rules) bytes; the caller owns the buffer, so that a decoded secret can be wiped.
void decode_into(std::string_view text, const Rules& rules, unsigned char* out);
// The bytes of the text, or none when it breaks the rules.
std::optional<std::string> decode(std::string_view text, const Rules& rules);

// Whether a written text ends in "=" up to a multiple of four characters.
enum class Padded { yes, no };

// The bytes as base64 text in the alphabet's characters, with no line breaks.
std::string encode(std::span<const unsigned char> bytes, Alphabet alphabet = Alphabet::standard,
                   Padded padded = Padded::yes);

}  // namespace halvane::text::base64
