// Instants as the hub keeps and exchanges them: UTC to the microsecond, one fixed text form on the wire
// (utc_text), a reader for the server's instants (parse_instant), and the ISO 8601 writer for the few kept
// instants that carry their offset (isoformat).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvane::time {

using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// "YYYY-MM-DDTHH:MM:SSZ", truncated (not rounded) to the second. Never fails.
std::string utc_text(Instant moment);

// Reads an ISO 8601 date-time that carries an offset and converts it to UTC, keeping microseconds.
// Throws ValueError: "not an instant" (not a text), "an instant without an offset", or the parser's message.
Instant parse_instant(const nlohmann::ordered_json& value);
Instant parse_instant(std::string_view text);
// Texts of other types would convert to either of the above; these settle which.
Instant parse_instant(const std::string& text);
Instant parse_instant(const char* text);
// Null gives nullopt; anything else goes through parse_instant.
std::optional<Instant> maybe_instant(const nlohmann::ordered_json& value);

// Python's datetime.isoformat() of an aware UTC instant: six fraction digits only when non-zero, "+00:00".
std::string isoformat(Instant moment);

}  // namespace halvane::time
