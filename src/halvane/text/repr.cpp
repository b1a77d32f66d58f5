// The repr of a text, on the Unicode table of printable code points.
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "halvane/text/text.h"

namespace halvane::text {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

constexpr Range NOT_PRINTABLE[] = {
#include "halvane/text/unicode_printable.inc"
};

void put_escape(std::string& out, char letter, std::uint32_t value, int digits) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '\\';
  out += letter;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += HEX[(value >> shift) & 0xF];
}

}  // namespace

bool is_printable(char32_t code_point) {
  auto after = std::upper_bound(std::begin(NOT_PRINTABLE), std::end(NOT_PRINTABLE), code_point,
                                [](char32_t cp, const Range& range) { return cp < range.first; });
  return after == std::begin(NOT_PRINTABLE) || code_point > std::prev(after)->last;
}

std::string repr(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step step = decode_step(text, at);
    if (!step.valid) {
      // "surrogateescape" turns each byte of an ill-formed run into a surrogate of its own, so the run is
      // shown byte by byte rather than as one maximal subpart.
      put_escape(out, 'u', 0xDC00 + static_cast<unsigned char>(text[at]), 4);
      ++at;
      continue;
    }
    const char32_t cp = step.code_point;
    if (cp == '\\' || cp == static_cast<char32_t>(quote)) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (is_printable(cp)) {
      out.append(text.substr(at, step.length));
    } else if (cp < 0x100) {
      put_escape(out, 'x', cp, 2);
    } else if (cp < 0x10000) {
      put_escape(out, 'u', cp, 4);
    } else {
      put_escape(out, 'U', cp, 8);
    }
    at += step.length;
  }
  out += quote;
  return out;
}

}  // namespace halvane::text
