// The one error envelope in which the server answers every failure, {"error": {"code", "message", ["field"],
// ["details"], "requestId"}}, and the framework-neutral JSON answer that carries it: the code for an error the web
// framework raised itself and the "Retry-After" rule belong with it. Plain functions of their arguments, safe on
// any thread; the only failure is a text that is not UTF-8. The codes are halvane/errors.h, which the hub shares;
// the envelope is written by the server's error handlers alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvane/errors.h"
#include "halvane/json/json.h"

namespace halvane::server {

// The delay in seconds that the busy answer (SERVICE_BUSY, 503) advertises in its details under
// "retry_after_s" and as its "Retry-After" header.
inline constexpr int SERVICE_BUSY_RETRY_AFTER_S = 2;

// A framework-neutral HTTP answer, the error envelope's and every other: the server's own web layer answers with
// it as it is (web.h), a handler on another layer copies it into whatever that layer sends.
// `headers` are the extra headers in their order; `content_type` is the body's media type.
struct ErrorResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type;
  std::string body;
  bool operator==(const ErrorResponse&) const = default;
};

// A JSON answer: `body` as compact ASCII JSON (a client reads the keys and values, and an escaped body survives any
// transport), content type "application/json", `status` and exactly the given headers. Throws ValueError when a
// text is not UTF-8 (the JSON writer refuses it).
ErrorResponse json_response(const json::Json& body, int status = 200,
                            std::vector<std::pair<std::string, std::string>> headers = {});

// The one error envelope, {"error": {"code", "message", ["field"], ["details"], "requestId"}}, answered as a
// JSON answer (json_response) with `status` and exactly the given headers (none of its own). "field" and
// "details" are left out when absent; an empty text or mapping is written as it is. A code given as text is
// written as it is. Throws ValueError when a text is not UTF-8 (the JSON writer refuses it).
ErrorResponse error_response(ErrorCode code, std::string_view message, int status, std::string_view request_id,
                             const std::optional<std::string>& field = std::nullopt,
                             const std::optional<json::Json>& details = std::nullopt,
                             std::vector<std::pair<std::string, std::string>> headers = {});
ErrorResponse error_response(std::string_view code, std::string_view message, int status, std::string_view request_id,
                             const std::optional<std::string>& field = std::nullopt,
                             const std::optional<json::Json>& details = std::nullopt,
                             std::vector<std::pair<std::string, std::string>> headers = {});
// The envelope alone, as a JSON value with its keys in order.
json::Json error_envelope(std::string_view code, std::string_view message, std::string_view request_id,
                          const std::optional<std::string>& field = std::nullopt,
                          const std::optional<json::Json>& details = std::nullopt);

// The code for an HTTP error the web framework raised itself: 404 NOT_FOUND, 422 VALIDATION_FAILED,
// 429 RATE_LIMITED; else INTERNAL_ERROR from 500 on, VALIDATION_FAILED below.
ErrorCode code_for_status(int status) noexcept;

// The "Retry-After" value for a raised HalvaneError: when its status is 429 or 503 and its details hold a number
// under "retry_after_s", that number cut toward zero to whole seconds; otherwise none. A boolean is not a
// number, and a value that is not finite or is negative gives no header (no valid header could carry it).
std::optional<std::string> retry_after_header(int status, const std::optional<json::Json>& details);

}  // namespace halvane::server
