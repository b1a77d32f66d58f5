// The JSON reader every server answer and plan goes through: any text is either read or refused with our error,
// and what is read writes back out canonically, and reads again to a value with the same canonical form (member
// order aside, since the canonical form sorts the members).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "halvane/error_types.h"
#include "halvane/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  halvane::json::Json value;
  try {
    value = halvane::json::parse(text, 1 << 20);
  } catch (const halvane::Error&) {
    return 0;
  }
  std::string canonical;
  try {
    canonical = halvane::json::canonical(value);
  } catch (const halvane::Error&) {
    return 0;  // a value canonical JSON cannot carry (a non-finite number) is refused, not written
  }
  if (halvane::json::canonical(halvane::json::parse(canonical, 1 << 21)) != canonical) __builtin_trap();
  return 0;
}
