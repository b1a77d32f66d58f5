// What the orders share: their logger, the texts of their failures, and the readers of an order's values that
// orders/order.cpp reads its members with (seconds, a volume). A value that does not read is a TypeError or
// ValueError whose text names the key and what was wrong with it, never the value, since an order may carry a
// signed URL.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "halvane/json/json.h"
#include "halvane/logging.h"

namespace halvane_agent::orders::reading {

using log = halvane::logging::ModuleLogger<"halvane_agent.orders">;

// "<kind>: <text>" of a failure, redacted.
std::string described(const std::exception_ptr& error);

// Seconds from a JSON number or a text holding a decimal number; finite and not negative. `key` names the value in
// the failure's text: TypeError for another type (null and booleans included), ValueError for a text that is no
// decimal number or a number that is negative or not finite.
double seconds(const halvane::json::Json& value, std::string_view key);

// A play's volume, read as a plan entry's is (firing::volume_of).
std::optional<int> volume(const halvane::json::Json& value);

}  // namespace halvane_agent::orders::reading
