// Who a Cast device says it is, asked over HTTP at its address without mDNS: GET
// /setup/eureka_info?params=name,device_info over HTTPS on port 8443 (the device's own certificate, so none is
// checked) and, at the same time, over plain HTTP on port 8008 for firmware that serves only that. The Cast port
// 8009 speaks nothing but the Cast protocol, so it is never asked. Runs on the caller's event loop, never blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "halvane/async/async.h"
#include "halvane/time/uuid.h"

namespace halvane::delivery::cast {

inline constexpr std::uint16_t DEVICE_INFO_TLS_PORT = 8443;
inline constexpr std::uint16_t DEVICE_INFO_PLAIN_PORT = 8008;
inline constexpr std::string_view DEVICE_INFO_TARGET = "/setup/eureka_info?params=name,device_info";

struct DeviceInfo {
  std::optional<time::Uuid> uuid;  // none when the device did not say it, or said something else
  std::string friendly_name;       // empty when not said
  std::optional<std::string> model_name;
  bool operator==(const DeviceInfo&) const = default;
};

// The answer of the device at `address` (an IP literal): both ports are asked at once, each within timeout_s,
// and the first readable answer counts (the other try is ended then); nothing when no Cast device answers there
// in time (refused, silent, another kind of server, an unreadable answer).
async::Awaitable<std::optional<DeviceInfo>> device_info(std::string address, double timeout_s);

// How many TLS streams device_info has made in this process: one for each connection that opened on the TLS port,
// none for an address that refused or never answered. For tests of what a sweep costs.
std::size_t tls_streams_made();

// Reads an answer's body; nothing when it is not a JSON object of the device-information kind.
std::optional<DeviceInfo> read_device_info(std::string_view body);

}  // namespace halvane::delivery::cast
