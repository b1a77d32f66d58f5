// The hub's HAP driver on our accessory-server library: the library serves on the bridge's own io_context
// (DriverOptions::loop), and every pair-setup proof passes through the bridge's proof guard before the library
// acts on it.
#pragma once

#include "halvane_agent/homekit/driver.h"

namespace halvane_agent::homekit {

// Builds a library driver per start of the bridge. The options' advertiser, when given, must hold a
// halvane::homekit::Advertiser; none lets the library run its own mDNS responder.
DriverFactory library_driver_factory();

}  // namespace halvane_agent::homekit
