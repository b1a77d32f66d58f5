#include "halvane_agent/orders/reading.h"

#include <cmath>
#include <cstdlib>

#include "halvane/error_types.h"
#include "halvane/redact.h"
#include "halvane/text/ascii.h"
#include "halvane/text/text.h"
#include "halvane_agent/firing/play.h"

namespace halvane_agent::orders::reading {

using halvane::json::Json;

std::string described(const std::exception_ptr& error) { return halvane::logging::failure_text(error); }

namespace {

// [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?: what a server writes for a number of seconds, and
// nothing else (no "nan", "inf", hexadecimal or digit separators).
bool decimal(std::string_view text) {
  std::size_t at = 0;
  auto digits = [&] {
    const std::size_t from = at;
    while (at < text.size() && halvane::text::ascii::is_digit(text[at])) ++at;
    return at - from;
  };
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  std::size_t mantissa = digits();
  if (at < text.size() && text[at] == '.') {
    ++at;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (digits() == 0) return false;
  }
  return at == text.size();
}

}  // namespace

double seconds(const Json& value, std::string_view key) {
  const std::string name(key);
  double number = 0.0;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    const std::string text(halvane::text::strip(value.get<std::string>()));
    if (!decimal(text)) throw halvane::ValueError("the order's " + name + " text is not a decimal number");
    // strtod rather than text::parse_double: a '+' and a value beyond a double's range (an infinity, or 0 below
    // it) read as Python's float() reads them.
    number = std::strtod(text.c_str(), nullptr);
  } else {
    throw halvane::TypeError("the order's " + name + " must be a number or a text holding one");
  }
  if (!std::isfinite(number) || number < 0) {
    throw halvane::ValueError("the order's " + name + " is not a finite number of seconds of 0 or more");
  }
  return number == 0 ? 0.0 : number;  // -0.0 reads as 0.0
}

std::optional<int> volume(const Json& value) { return firing::volume_of(value, "the order's"); }

}  // namespace halvane_agent::orders::reading
