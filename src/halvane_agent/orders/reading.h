// Reading an order: the few ways its values are taken (required keys, a job id, seconds, a volume, speaker
// entries) and the three failures of an order that does not read (KeyError, TypeError, ValueError). Their texts
// name the key and what was wrong with it, never the value, since an order may carry a signed URL.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvane/delivery/records.h"
#include "halvane/json/json.h"
#include "halvane/json/member.h"
#include "halvane/logging.h"
#include "halvane/time/uuid.h"
#include "halvane_agent/firing/speakers.h"

namespace halvane_agent::orders::reading {

using log = halvane::logging::ModuleLogger<"halvane_agent.orders">;

// A failure's text, redacted.
std::string error_text(const std::exception_ptr& error);
// "<kind>: <text>" of a failure, redacted.
std::string described(const std::exception_ptr& error);

// The member, or KeyError naming it; TypeError when the order is not an object. (An optional member is
// halvane::json::member_or_null.)
const halvane::json::Json& required(const halvane::json::Json& order, std::string_view key);

// The order's job id: required, and a UUID in one of its standard text forms.
halvane::time::Uuid job_id(const halvane::json::Json& order);

// Seconds from a JSON number or a text holding a decimal number; finite and not negative. `key` names the value in
// the failure's text: TypeError for another type (null and booleans included), ValueError for a text that is no
// decimal number or a number that is negative or not finite.
double seconds(const halvane::json::Json& value, std::string_view key);

// A play's volume, read as a plan entry's is (firing::volume_of).
std::optional<int> volume(const halvane::json::Json& value);

// The order's speaker entries as targets, in order, through the registry (a re-found speaker's newer address in
// place of the entry's). `key` absent or null gives none; anything but a list is a TypeError.
std::vector<halvane::delivery::SpeakerTarget> targets(const halvane::json::Json& order,
                                                      const firing::Speakers& speakers);

// An owner as the play order registered it: a text exactly as sent; any other JSON value in its written form.
std::string as_text(const halvane::json::Json& value);

}  // namespace halvane_agent::orders::reading
