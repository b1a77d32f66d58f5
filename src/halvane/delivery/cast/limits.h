// The Cast sender's port, its error and its time limits, shared by the sender and the operations over it.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>

#include "halvane/delivery/records.h"
#include "halvane/error_types.h"

namespace halvane::delivery::cast {

// The TCP port of every Cast device.
inline constexpr std::uint16_t CAST_PORT = 8009;
// The longest wait for a live stream to start playing.
inline constexpr double LIVE_START_TIMEOUT_S = 20.0;

// A failure of the Cast sender. kind() names it as texts show it: "CastError" for the device's own refusals and
// for answers that break the protocol, or the system's name of a connection failure ("ConnectionRefusedError",
// "ConnectionResetError", "TimeoutError", "OSError").
class CastError : public Error {
 public:
  explicit CastError(const std::string& message, std::source_location where = std::source_location::current())
      : CastError("CastError", message, where) {}
  CastError(std::string kind, const std::string& message, std::source_location where = std::source_location::current())
      : Error(message, where), kind_(std::move(kind)) {}
  std::string_view kind() const noexcept override { return kind_; }

 private:
  std::string kind_;
};

// The sender's time limits. Every field has the value the hub plays with; tests shorten them.
struct Limits {
  // Connecting (TCP and TLS), waiting until ready, each answer the sender waits for, and disconnecting.
  double connect_s = CONNECT_TIMEOUT_S;
  // A live stream's wait to start.
  double live_start_s = LIVE_START_TIMEOUT_S;
  // How often we ping the device, and how long a silent device is given before the connection counts as lost.
  double heartbeat_s = 5.0;
  double silence_s = 15.0;
  // The device's port (tests run peers elsewhere).
  std::uint16_t port = CAST_PORT;
  bool operator==(const Limits&) const = default;
};

}  // namespace halvane::delivery::cast
