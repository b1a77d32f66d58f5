#include "halvane/homekit/tlv8.h"

#include <algorithm>
#include <string>

#include "halvane/error_types.h"

namespace halvane::homekit {

namespace {
constexpr std::size_t FRAGMENT_MAX = 255;
}

Bytes encode_tlv8(const std::vector<TlvItem>& items) {
  Bytes out;
  const TlvItem* previous = nullptr;
  for (const TlvItem& item : items) {
    if (previous != nullptr && previous->type == item.type && item.type != tlv_type::separator) {
      out.push_back(tlv_type::separator);
      out.push_back(0);
    }
    std::size_t offset = 0;
    do {
      const std::size_t length = std::min(FRAGMENT_MAX, item.value.size() - offset);
      out.push_back(item.type);
      out.push_back(static_cast<std::uint8_t>(length));
      out.insert(out.end(), item.value.begin() + static_cast<std::ptrdiff_t>(offset),
                 item.value.begin() + static_cast<std::ptrdiff_t>(offset + length));
      offset += length;
    } while (offset < item.value.size());
    previous = &item;
  }
  return out;
}

std::vector<TlvItem> decode_tlv8(ByteView message, std::size_t max_bytes) {
  if (message.size() > max_bytes) {
    throw ValueError("TLV8 message of " + std::to_string(message.size()) + " bytes is over the limit of " +
                     std::to_string(max_bytes));
  }
  std::vector<TlvItem> items;
  // Whether the last item read ended on a full fragment, so that a same-type record right after it continues it.
  bool continues = false;
  std::size_t offset = 0;
  while (offset < message.size()) {
    if (message.size() - offset < 2) throw ValueError("TLV8 message ends inside an item header");
    const std::uint8_t type = message[offset];
    const std::size_t length = message[offset + 1];
    offset += 2;
    if (message.size() - offset < length) throw ValueError("TLV8 message ends inside an item value");
    const auto value = message.subspan(offset, length);
    offset += length;
    if (type == tlv_type::separator) {
      continues = false;
      continue;
    }
    if (continues && items.back().type == type) {
      items.back().value.insert(items.back().value.end(), value.begin(), value.end());
    } else {
      items.push_back(TlvItem{type, Bytes(value.begin(), value.end())});
    }
    continues = length == FRAGMENT_MAX;
  }
  return items;
}

const Bytes* find_tlv(const std::vector<TlvItem>& items, std::uint8_t type) {
  for (const TlvItem& item : items) {
    if (item.type == type) return &item.value;
  }
  return nullptr;
}

}  // namespace halvane::homekit
