// Small helpers for the loopback sender's tests (the server they fetch from is support/sound_server.h).
#pragma once

#include <functional>
#include <string>

#include "halvane/delivery/airplay/loopback.h"

namespace halvane::delivery::airplay::loopback::testing {

inline std::string read_all(MediaReader& reader) {
  std::string out;
  for (std::string piece; !(piece = reader.read(65536)).empty();) out += piece;
  return out;
}

inline std::string message_of(const std::function<void()>& step) {
  try {
    step();
  } catch (const MediaError& error) {
    return error.what();
  }
  return "(no failure)";
}

}  // namespace halvane::delivery::airplay::loopback::testing
