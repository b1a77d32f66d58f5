// The bridge's pairing code (eight digits written XXX-XX-XXX, the SRP password of pair-setup) and the setup
// payload a Home app scans, "X-HM://" then nine base-36 characters then the setup id. Both keep no state and
// may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace halvane::homekit {

// A fresh code drawn from the system's strong generator, never one of the twelve trivial ones (a digit eight
// times, 12345678, 87654321) that controllers refuse.
std::string new_pairing_code();

// Whether the eight digits (without hyphens) are one of the trivial codes.
bool is_trivial_code(std::string_view digits);

// The setup URI of a bridge for the code (hyphens or none) and the setup id, appended unchanged. A code that is
// not a decimal number once its hyphens are gone, or one too large to encode, throws ValueError; the text does
// not show the code.
std::string setup_uri(std::string_view pairing_code, std::string_view setup_id);

// The number in upper-case base 36, most significant digit first; 0 gives "0".
std::string base36(std::uint64_t number);

}  // namespace halvane::homekit
