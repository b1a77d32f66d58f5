// The writer's string escapes and number forms.
#include "halvane/json/writer.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "halvane/text/ascii.h"
#include "halvane/text/hex.h"
#include "halvane/text/text.h"

namespace halvane::json::detail {

namespace {

// The escape for each ASCII byte that json.dumps escapes in every mode; empty means "written as it is".
constexpr std::array<std::string_view, 128> ESCAPES = [] {
  std::array<std::string_view, 128> table{};
  constexpr std::array<std::string_view, 32> controls = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  for (std::size_t i = 0; i < controls.size(); ++i) table[i] = controls[i];
  table['"'] = "\\\"";
  table['\\'] = "\\\\";
  return table;
}();

namespace u_escape = text::u_escape;

// Whether any of eight bytes is a control, '"', '\\' or beyond ASCII (or DEL, when writing ASCII only).
// False alarms are harmless: the bytes are then looked at one by one.
bool needs_care(std::uint64_t word, bool ensure_ascii) {
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return ((v - ONES) & ~v & HIGH) != 0; };
  if ((word & HIGH) != 0) return true;
  if (((word - ONES * 0x20) & ~word & HIGH) != 0) return true;
  if (has_zero(word ^ (ONES * '"')) || has_zero(word ^ (ONES * '\\'))) return true;
  return ensure_ascii && has_zero(word ^ (ONES * 0x7F));
}

// Copies runs of bytes that need nothing, eight at a time where it can, and checks UTF-8 on the way: the
// canonical text of a plan is made on the event loop, so this loop is most of the writer's cost.
template <bool ensure_ascii>
void append_string_body(std::string& out, std::string_view text) {
  const std::size_t size = text.size();
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < size) {
    if (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if (!needs_care(word, ensure_ascii)) {
        i += 8;
        continue;
      }
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      const bool escaped = !ESCAPES[byte].empty() || (ensure_ascii && byte == 0x7F);
      if (escaped) {
        out.append(text.data() + run, i - run);
        if (ESCAPES[byte].empty()) {
          u_escape::append(out, byte);
        } else {
          out += ESCAPES[byte];
        }
        run = i + 1;
      }
      ++i;
      continue;
    }
    const text::Utf8Step step = text::decode_step(text, i);
    if (!step.valid) throw ValueError("JSON text is not valid UTF-8");
    if constexpr (ensure_ascii) {
      out.append(text.data() + run, i - run);
      if (step.code_point <= 0xFFFF) {
        u_escape::append(out, step.code_point);
      } else {
        const text::SurrogatePair pair = text::split_surrogates(step.code_point);
        u_escape::append(out, pair.high);
        u_escape::append(out, pair.low);
      }
      run = i + step.length;
    }
    i += step.length;
  }
  out.append(text.data() + run, size - run);
}

}  // namespace

bool integer_text(std::string_view digits) {
  std::string_view body = digits;
  if (!body.empty() && body.front() == '-') body.remove_prefix(1);
  if (body.empty()) return false;
  if (body.size() > 1 && body.front() == '0') return false;
  return text::ascii::all_digits(body);
}

void append_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "Infinity" : "-Infinity";
  } else {
    out += float_repr(value);
  }
}

void append_string(std::string& out, std::string_view text, bool ensure_ascii) {
  out += '"';
  if (ensure_ascii) {
    append_string_body<true>(out, text);
  } else {
    append_string_body<false>(out, text);
  }
  out += '"';
}

}  // namespace halvane::json::detail
