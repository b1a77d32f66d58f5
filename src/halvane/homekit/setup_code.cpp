#include "halvane/homekit/setup_code.h"

#include <array>
#include <cstddef>

#include "halvane/error_types.h"
#include "halvane/random.h"
#include "halvane/text/number.h"

namespace halvane::homekit {

namespace {

constexpr std::size_t PAIRING_CODE_DIGITS = 8;
constexpr std::uint64_t BRIDGE_CATEGORY = 2;
constexpr std::uint64_t SETUP_FLAG_IP = 2;
constexpr std::size_t SETUP_PAYLOAD_WIDTH = 9;
constexpr std::string_view BASE36_DIGITS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
// Bits below the flags hold the code itself.
constexpr std::uint64_t CODE_LIMIT = std::uint64_t{1} << 27;

// One uniform decimal digit: bytes of 250 and above are drawn again so that no digit is favoured.
char random_digit() {
  while (true) {
    std::array<unsigned char, 1> byte{};
    random_bytes(byte);
    if (byte[0] < 250) return static_cast<char>('0' + byte[0] % 10);
  }
}

}  // namespace

bool is_trivial_code(std::string_view digits) {
  if (digits == "12345678" || digits == "87654321") return true;
  if (digits.size() != PAIRING_CODE_DIGITS) return false;
  return digits.find_first_not_of(digits[0]) == std::string_view::npos;
}

std::string new_pairing_code() {
  std::string digits(PAIRING_CODE_DIGITS, '0');
  do {
    for (char& digit : digits) digit = random_digit();
  } while (is_trivial_code(digits));
  return digits.substr(0, 3) + "-" + digits.substr(3, 2) + "-" + digits.substr(5);
}

std::string base36(std::uint64_t number) {
  if (number == 0) return "0";
  std::string text;
  while (number != 0) {
    text.insert(text.begin(), BASE36_DIGITS[number % 36]);
    number /= 36;
  }
  return text;
}

std::string setup_uri(std::string_view pairing_code, std::string_view setup_id) {
  std::string digits;
  for (char c : pairing_code) {
    if (c != '-') digits.push_back(c);
  }
  const auto parsed = text::parse_integer<std::uint64_t>(digits);
  if (!parsed) throw ValueError("pairing code is not a decimal number");
  const std::uint64_t code = *parsed;
  // Eight digits always fit below the flags; a longer code would reach into them, which no caller means.
  if (code >= CODE_LIMIT) throw ValueError("pairing code is too long for a setup payload");
  const std::uint64_t payload = (BRIDGE_CATEGORY << 31) | (SETUP_FLAG_IP << 27) | code;
  std::string text = base36(payload);
  if (text.size() < SETUP_PAYLOAD_WIDTH) text.insert(0, SETUP_PAYLOAD_WIDTH - text.size(), '0');
  return "X-HM://" + text + std::string(setup_id);
}

}  // namespace halvane::homekit
