// A speaker as a plan lists it, in the member order the server writes.
#pragma once

#include <string>

#include "halvane/json/json.h"

namespace halvane::test {

// `address` is the speaker's address text, or null where the plan has none.
inline json::Json speaker_entry(const std::string& id, const std::string& platform, const std::string& name,
                                json::Json address, const std::string& identifier) {
  return json::Json{
      {"id", id}, {"platform", platform}, {"name", name}, {"address", std::move(address)}, {"identifier", identifier}};
}

}  // namespace halvane::test
