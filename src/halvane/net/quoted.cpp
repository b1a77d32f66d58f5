#include "halvane/net/quoted.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace halvane::net {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

constexpr Range kNotPrintable[] = {
#include "halvane/net/unicode_printable.inc"
};

// Decodes one well-formed UTF-8 sequence at `at`; 0 length when the bytes there are not one.
std::size_t decode(std::string_view text, std::size_t at, char32_t& out) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(at);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t length;
  char32_t value;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    length = 2;
    value = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    length = 3;
    value = b0 & 0x0f;
    if (b0 == 0xe0) low = 0xa0;   // no overlong forms
    if (b0 == 0xed) high = 0x9f;  // no surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    length = 4;
    value = b0 & 0x07;
    if (b0 == 0xf0) low = 0x90;
    if (b0 == 0xf4) high = 0x8f;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char b = byte(at + i);
    if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xbf)) return 0;
    value = (value << 6) | (b & 0x3f);
  }
  out = value;
  return length;
}

void put_escape(std::string& out, char letter, std::uint32_t value, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '\\';
  out += letter;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xf];
}

}  // namespace

bool is_printable(char32_t code_point) {
  auto it = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), code_point,
                             [](char32_t cp, const Range& r) { return cp < r.first; });
  if (it == std::begin(kNotPrintable)) return true;
  return code_point > std::prev(it)->last;
}

std::string quoted_form(std::string_view text) {
  bool has_single = text.find('\'') != std::string_view::npos;
  bool has_double = text.find('"') != std::string_view::npos;
  char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t at = 0; at < text.size();) {
    char32_t cp = 0;
    std::size_t length = decode(text, at, cp);
    if (length == 0) {
      // A byte that is no UTF-8 shows as the surrogate that stands for it when such text is decoded leniently.
      put_escape(out, 'u', 0xdc00 + static_cast<unsigned char>(text[at]), 4);
      ++at;
      continue;
    }
    if (cp == '\\' || cp == static_cast<char32_t>(quote)) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (!is_printable(cp)) {
      if (cp < 0x100) {
        put_escape(out, 'x', cp, 2);
      } else if (cp < 0x10000) {
        put_escape(out, 'u', cp, 4);
      } else {
        put_escape(out, 'U', cp, 8);
      }
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  out += quote;
  return out;
}

}  // namespace halvane::net
