// What the hub makes of a receiver's answer to /info: the status line, the body read as a description, and the
// description's TXT record (the same bytes taken as a record too) read into the capabilities kept with the
// speaker. None of these may fail on any input but the reader's refusal; the record's keys come out once each.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "halvane/delivery/airplay/info/description.h"
#include "halvane/delivery/airplay/info/exchange.h"
#include "halvane/delivery/airplay/plist.h"

namespace {

namespace plist = halvane::delivery::plist;
namespace detail = halvane::delivery::airplay_info::detail;

void describe(const plist::Dict& description) {
  for (const char* key : {"name", "model", "deviceID", "pi"}) detail::text(description.find(key));
  detail::capabilities(description);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  detail::status_of(bytes.substr(0, bytes.find('\n') + 1));

  const auto entries = detail::txt_entries(bytes);
  std::set<std::string_view> keys;
  for (const auto& [key, value] : entries) {
    if (key.empty() || !keys.insert(key).second) __builtin_trap();
  }
  plist::Dict record;
  record.set("txtAirPlay", plist::Data{std::string(bytes)});
  describe(record);

  try {
    const plist::Value body = plist::read(bytes);
    if (const plist::Dict* description = body.get<plist::Dict>()) describe(*description);
  } catch (const plist::PlistError&) {
  }
  return 0;
}
