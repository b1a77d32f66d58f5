// UTF-8 stepping, validation, replacement decoding, Python-style stripping, and the repr of a text on the Unicode
// table of printable code points.
#include "halvane/text/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "halvane/text/hex.h"

namespace halvane::text {

namespace {

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

// Allowed range of the second byte after each lead byte (the first continuation is where overlongs,
// surrogates and code points past U+10FFFF show themselves); the later continuations are always 80..BF.
struct LeadRule {
  std::size_t length;  // 0: not a lead byte
  unsigned char low;
  unsigned char high;
};

constexpr LeadRule lead_rule(unsigned char lead, Surrogates surrogates) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) {
    // Past 9F the sequence encodes a surrogate.
    const unsigned char high = surrogates == Surrogates::passed ? 0xBF : 0x9F;
    return {3, 0x80, high};
  }
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::size_t count_characters(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(c); }));
}

std::size_t character_offset(std::string_view text, std::size_t index) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (is_continuation(text[at])) continue;
    if (seen == index) return at;
    ++seen;
  }
  return text.size();
}

std::size_t character_start(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && is_continuation(text[at])) --at;
  return at;
}

std::size_t next_character(std::string_view text, std::size_t at) {
  ++at;
  while (at < text.size() && is_continuation(text[at])) ++at;
  return at;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

Utf8Step decode_step(std::string_view bytes, std::size_t at, Surrogates surrogates) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) return {lead, 1, true};
  const LeadRule rule = lead_rule(lead, surrogates);
  if (rule.length == 0) return {0, 1, false};
  char32_t cp = lead & (0xFF >> (rule.length + 1));
  std::size_t taken = 1;
  while (taken < rule.length) {
    if (at + taken >= bytes.size()) return {0, taken, false};
    const auto next = static_cast<unsigned char>(bytes[at + taken]);
    const unsigned char low = taken == 1 ? rule.low : 0x80;
    const unsigned char high = taken == 1 ? rule.high : 0xBF;
    if (next < low || next > high) return {0, taken, false};
    cp = (cp << 6) | (next & 0x3F);
    ++taken;
  }
  return {cp, taken, true};
}

bool valid_utf8(std::string_view bytes) {
  std::size_t at = 0;
  const std::size_t size = bytes.size();
  while (at < size) {
    // Most text is ASCII: skip it eight bytes at a time.
    if (at + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + at, sizeof word);
      if ((word & HIGH_BITS) == 0) {
        at += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    const Utf8Step step = decode_step(bytes, at);
    if (!step.valid) return false;
    at += step.length;
  }
  return true;
}

std::string decode_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const Utf8Step step = decode_step(bytes, at);
    if (step.valid) {
      out.append(bytes.substr(at, step.length));
    } else {
      append_utf8(out, U'\uFFFD');
    }
    at += step.length;
  }
  return out;
}

bool is_space(char32_t cp) {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view lstrip(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const Utf8Step step = decode_step(text, at);
    if (!step.valid || !is_space(step.code_point)) break;
    at += step.length;
  }
  return text.substr(at);
}

std::string_view rstrip(std::string_view text) {
  // An ASCII byte is always a character of its own, so trailing ASCII can be judged from the back.
  std::size_t end = text.size();
  while (end > 0 && static_cast<unsigned char>(text[end - 1]) < 0x80) {
    if (!is_space(static_cast<unsigned char>(text[end - 1]))) return text.substr(0, end);
    --end;
  }
  if (end == 0) return text.substr(0, 0);
  // Otherwise step forward, so that what counts as a well-formed character is the same as for lstrip;
  // stepping backwards through ill-formed bytes could pair them differently.
  text = text.substr(0, end);
  std::size_t keep = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const Utf8Step step = decode_step(text, at);
    at += step.length;
    if (!step.valid || !is_space(step.code_point)) keep = at;
  }
  return text.substr(0, keep);
}

std::string_view strip(std::string_view text) { return rstrip(lstrip(text)); }

namespace {

bool is_line_break(char32_t code_point) {
  switch (code_point) {
    case U'\n':
    case U'\r':
    case U'\v':
    case U'\f':
    case U'\x1c':
    case U'\x1d':
    case U'\x1e':
    case U'\x85':
    case U'\u2028':
    case U'\u2029':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const Utf8Step step = decode_step(text, at);
    if (!step.valid || !is_line_break(step.code_point)) {
      at += step.length;
      continue;
    }
    lines.push_back(text.substr(start, at - start));
    at += step.length;
    if (step.code_point == U'\r' && at < text.size() && text[at] == '\n') ++at;
    start = at;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// ---- repr ----------------------------------------------------------------------------------------------------

namespace {

struct Range {
  char32_t first;
  char32_t last;
};

constexpr Range NOT_PRINTABLE[] = {
#include "halvane/text/unicode_printable.inc"
};

void put_escape(std::string& out, char letter, std::uint32_t value, int digits) {
  out += '\\';
  out += letter;
  text::hex::append(out, value, digits);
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
      put_escape(out, 'u', escaped_byte(text[at]), 4);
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
