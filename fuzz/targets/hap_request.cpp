// The accessory server's request framing: any bytes a controller sends are taken as requests one by one, wait
// for more, or are refused with ValueError; a request taken is consumed from the front and never grows what
// remains.
#include <cstddef>
#include <cstdint>
#include <string>

#include "halvane/error_types.h"
#include "halvane/homekit/server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace hk = halvane::homekit;
  std::string pending(reinterpret_cast<const char*>(data), size);
  try {
    for (;;) {
      const std::size_t before = pending.size();
      const auto request = hk::take_request(pending);
      if (!request) break;
      if (pending.size() >= before) __builtin_trap();
      if (request->body.size() > hk::MAX_REQUEST_BODY_BYTES) __builtin_trap();
    }
  } catch (const halvane::ValueError&) {
  }
  return 0;
}
