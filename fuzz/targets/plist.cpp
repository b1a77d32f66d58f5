// The property-list reader every AirPlay receiver's /info answer goes through, in both forms: any body is either
// read or refused with PlistError, within the reader's caps.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "halvane/delivery/airplay/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  namespace plist = halvane::delivery::airplay::plist;
  try {
    plist::read(body);
  } catch (const plist::PlistError&) {
  }
  return 0;
}
