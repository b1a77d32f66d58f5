// Keeping secrets and personal data out of log lines: redact() masks what a text may carry (query strings,
// cookies, authorization values, bearer tokens, keyed secrets, "sk-" keys, long key-ish runs, e-mail
// addresses), failure_text() and failure_message() give a failure's text for a log line or a result with its
// secrets masked, loggable_path() hides the tokens that some request paths carry, redact_mapping() names a body's
// fields without their values, and acceptable_request_id() says which inbound request ids may be honoured.
// All of them are pure and thread-safe; their patterns are compiled on first use.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "halvane/json/json.h"

namespace halvane::logging {

// What stands in for everything masked.
inline constexpr std::string_view REDACTED = "[redacted]";

// The text with every secret it shows masked; text that matches no rule comes back unchanged. Never fails,
// for any bytes (invalid UTF-8 included), and takes bounded time: only the first 8 KiB are read, anything
// after them is replaced by one "[redacted]", and a rule whose search exceeds its matching budget masks from
// where that search began to the end of the text.
std::string redact(std::string_view text) noexcept;

// A failure's text for a log line or a result: "<kind>: <what()>" (halvane::describe), redacted. Of a caught
// failure that is no std::exception, "unknown failure": nothing of ours throws one, and it has no text to show.
std::string failure_text(const std::exception& error);
std::string failure_text(const std::exception_ptr& error);
// The same without the kind: a failure's what() alone, redacted, where the line names the kind otherwise or a
// reader sees only the message.
std::string failure_message(const std::exception& error);
std::string failure_message(const std::exception_ptr& error);

// The field names of a request body or job payload, never its values, in code-point order. A nested
// mapping's own names are not included. Throws TypeError when the payload is not a JSON object.
std::vector<std::string> redact_mapping(const json::Json& payload);

// A request path fit for a log line: the token of an invitation, password-reset, e-mail confirmation or
// undo, sign-up or shortcut link replaced, and anything after the OpenRouter callback path replaced.
std::string loggable_path(std::string_view path);

// An inbound request id the server honours: 1 to 64 characters, each an ASCII letter, a digit, "_", "." or
// "-", and nothing else (no final line break either).
bool acceptable_request_id(std::string_view value) noexcept;

namespace detail {
// The budget of one search (PCRE2's match limit) that redact() uses, and redact() with another budget, so that
// the masking of an exhausted search can be seen at work. Throws only for want of memory.
inline constexpr std::uint32_t MATCH_LIMIT = 1'000'000;
std::string redact_within(std::string_view text, std::uint32_t match_limit);
}  // namespace detail

}  // namespace halvane::logging
