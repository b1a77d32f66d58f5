// TLV8, what every pairing message is made of: any bytes are either read or refused with ValueError, and what
// is read writes back out and reads again to the same items.
#include <cstddef>
#include <cstdint>

#include "halvane/error_types.h"
#include "halvane/homekit/tlv8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace hk = halvane::homekit;
  std::vector<hk::TlvItem> items;
  try {
    items = hk::decode_tlv8(hk::ByteView(data, size));
  } catch (const halvane::ValueError&) {
    return 0;
  }
  for (const hk::TlvItem& item : items) {
    if (item.type == hk::tlv_type::separator) __builtin_trap();
    if (hk::find_tlv(items, item.type) == nullptr) __builtin_trap();
  }
  const hk::Bytes again = hk::encode_tlv8(items);
  if (hk::decode_tlv8(again, again.size()) != items) __builtin_trap();
  return 0;
}
