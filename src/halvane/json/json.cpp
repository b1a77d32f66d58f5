// What json.h declares: parse, on the readers of reader.h; big integers; the writers' entry points, on the writer
// of writer.h; and Python's float repr and rounding.
#include "halvane/json/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <simdjson.h>

#include "halvane/error_types.h"
#include "halvane/json/reader.h"
#include "halvane/json/writer.h"
#include "halvane/text/number.h"

namespace halvane::json {

using detail::CANONICAL_FORM;
using detail::check_text;
using detail::exact_parse;
using detail::integer_text;
using detail::kept_reader;
using detail::KEPT_READER_BYTES;
using detail::kept_reader_lock;
using detail::KeptReader;
using detail::release_document_reader;
using detail::tagged_big_integer;
using detail::TreeReader;
using detail::TreeValues;
using detail::Writer;
using detail::writer_options;

Json parse(std::string_view text, std::size_t max_bytes, int max_depth) {
  return parse_without(text, max_bytes, {}, max_depth);
}

Json parse_without(std::string_view text, std::size_t max_bytes, std::span<const std::string_view> left_out,
                   int max_depth) {
  check_text(text, max_bytes);
  {
    // One level more than allowed, so that the reader below, not simdjson, refuses a text nested too deeply.
    const std::size_t depth = static_cast<std::size_t>(std::max(max_depth, 0)) + 1;
    std::optional<Json> value;
    simdjson::dom::element root;
    if (std::unique_lock kept(kept_reader_lock, std::try_to_lock); kept) {
      KeptReader& reader = kept_reader();
      if (!reader.parser.allocate(text.size(), depth) && !reader.parser.parse(reader.padded(text)).get(root)) {
        value = TreeReader(max_depth, left_out).read(root, 0);
      }
    } else {
      simdjson::dom::parser parser;
      if (!parser.allocate(text.size(), depth) && !parser.parse(text.data(), text.size(), true).get(root)) {
        value = TreeReader(max_depth, left_out).read(root, 0);
      }
    }
    if (value) return std::move(*value);
  }
  // What the fast reader turns away is rare (big integers, faults): read whole, then the members go.
  Json value = exact_parse(text, max_depth);
  if (value.is_object()) {
    for (const std::string_view name : left_out) value.erase(std::string(name));
  }
  return value;
}

void release_spare_memory() {
  release_document_reader();
  const std::lock_guard kept(kept_reader_lock);
  KeptReader& reader = kept_reader();
  if (reader.capacity <= KEPT_READER_BYTES + simdjson::SIMDJSON_PADDING &&
      reader.parser.capacity() <= KEPT_READER_BYTES) {
    return;
  }
  // A fresh parser holds nothing until its first text; the next large text pays for its own buffers.
  reader.parser = simdjson::dom::parser();
  reader.buffer.reset();
  reader.capacity = 0;
}

Json big_integer(std::string_view digits) {
  if (!integer_text(digits)) throw ValueError("not an integer: the digits must match -?(0|[1-9][0-9]*)");
  if (digits.front() == '-') {
    if (const auto value = text::parse_integer<Json::number_integer_t>(digits)) return Json(*value);
  } else {
    if (const auto value = text::parse_integer<Json::number_unsigned_t>(digits)) return Json(*value);
  }
  return tagged_big_integer(digits);
}

bool is_big_integer(const Json& value) {
  if (!value.is_binary()) return false;
  const auto& bytes = value.get_binary();
  return bytes.has_subtype() && bytes.subtype() == BIG_INTEGER_SUBTYPE;
}

std::string big_integer_digits(const Json& value) {
  if (!is_big_integer(value)) throw TypeError("not a big integer");
  const auto& bytes = value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

bool is_integer(const Json& value) { return value.is_number_integer() || is_big_integer(value); }

void append_canonical(std::string& out, const Json& value, std::span<const LeftOut> left_out) {
  Writer<TreeValues>(CANONICAL_FORM, out, left_out).write(&value);
}

std::string canonical(const Json& value, std::size_t size_hint) {
  std::string out;
  out.reserve(size_hint);
  append_canonical(out, value);
  return out;
}

std::string dumps(const Json& value, const DumpOptions& options, std::size_t size_hint) {
  std::string out;
  out.reserve(size_hint);
  Writer<TreeValues>(writer_options(options), out).write(&value);
  return out;
}

std::string float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";

  // Shortest round-trip digits, closest to the value when several are as short: what Python's repr picks.
  std::array<char, 64> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  std::string_view scientific(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));

  std::string out;
  if (scientific.front() == '-') {
    out += '-';
    scientific.remove_prefix(1);
  }
  const auto e_at = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  // std::to_chars writes the exponent's sign, and a "+" is not a form the integer reader takes.
  std::string_view exponent_text = scientific.substr(e_at + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  const int exponent = text::parse_integer<int>(exponent_text).value_or(0);

  const int count = static_cast<int>(digits.size());
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (count <= exponent + 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out += '.';
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    }
    return out;
  }
  out += digits.front();
  if (count > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += exponent < 0 ? "e-" : "e+";
  const int magnitude = std::abs(exponent);
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
  return out;
}

double round_half_even(double value, int ndigits) {
  if (ndigits < 0) throw ValueError("round_half_even takes no negative ndigits");
  // Past this many places every double is already exact (Python stops at the same bound).
  constexpr int EXACT_PLACES = 323;
  if (ndigits > EXACT_PLACES || !std::isfinite(value)) return value;
  // glibc's printf rounds the exact binary value half to even, which is Python's round(); the digits read back
  // give the nearest double, as Python does with the rounded digits.
  const int size = std::snprintf(nullptr, 0, "%.*f", ndigits, value);
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%.*f", ndigits, value);
  text.pop_back();
  return *text::parse_double(text);
}

long long round_half_even(double value) {
  if (!std::isfinite(value)) throw ValueError("cannot round a non-finite number to an integer");
  // nearbyint follows the current rounding mode, which this program never changes from to-nearest-even.
  const double rounded = std::nearbyint(value);
  constexpr double LIMIT = 9223372036854775808.0;  // 2**63, exact as a double
  if (rounded < -LIMIT || rounded >= LIMIT) throw ValueError("number too large to round to an integer");
  return static_cast<long long>(rounded);
}

}  // namespace halvane::json
