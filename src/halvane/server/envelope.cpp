/*
 * Builds the server's JSON answers in layers: both error_response() overloads end in
 * error_envelope(), whose value json_response() turns into text with a status and headers. The two
 * remaining functions choose values a caller can pass in: a code for a bare HTTP status, and the
 * text of a "Retry-After" header. No state is shared between calls.
 */
#include "halvane/server/envelope.h"

#include <cstdio>
#include <utility>

#include "halvane/json/member.h"

namespace halvane::server {

json::Json error_envelope(std::string_view code, std::string_view message, std::string_view request_id,
                          const std::optional<std::string>& field, const std::optional<json::Json>& details) {
  // The order of these assignments is the order a client sees, since the writer is told not to
  // sort keys.
  json::Json inner = json::Json::object();
  inner["code"] = code;
  inner["message"] = message;
  if (field) inner["field"] = *field;
  if (details) inner["details"] = *details;
  inner["requestId"] = request_id;
  json::Json envelope = json::Json::object();
  envelope["error"] = std::move(inner);
  return envelope;
}

ErrorResponse json_response(const json::Json& body, int status,
                            std::vector<std::pair<std::string, std::string>> headers) {
  static constexpr json::DumpOptions body_form{
      .sort_keys = false, .ensure_ascii = true, .item_separator = ",", .key_separator = ":"};
  ErrorResponse response;
  response.status = status;
  response.headers = std::move(headers);
  response.content_type = "application/json";
  response.body = json::dumps(body, body_form);
  return response;
}

ErrorResponse error_response(std::string_view code, std::string_view message, int status, std::string_view request_id,
                             const std::optional<std::string>& field, const std::optional<json::Json>& details,
                             std::vector<std::pair<std::string, std::string>> headers) {
  return json_response(error_envelope(code, message, request_id, field, details), status, std::move(headers));
}

ErrorResponse error_response(ErrorCode code, std::string_view message, int status, std::string_view request_id,
                             const std::optional<std::string>& field, const std::optional<json::Json>& details,
                             std::vector<std::pair<std::string, std::string>> headers) {
  // Passing the code as text selects the other overload, so this does not call itself.
  return error_response(to_text(code), message, status, request_id, field, details, std::move(headers));
}

ErrorCode code_for_status(int status) noexcept {
  switch (status) {
    case 404:
      return ErrorCode::NOT_FOUND;
    case 422:
      return ErrorCode::VALIDATION_FAILED;
    case 429:
      return ErrorCode::RATE_LIMITED;
    default:
      // For example 503 gives INTERNAL_ERROR, while 400 and 403 both give VALIDATION_FAILED.
      return status >= 500 ? ErrorCode::INTERNAL_ERROR : ErrorCode::VALIDATION_FAILED;
  }
}

std::optional<std::string> retry_after_header(int status, const std::optional<json::Json>& details) {
  if (status != 429 && status != 503) return std::nullopt;
  // Details may be an array or another JSON value; only an object has a key to look up.
  if (!details || !details->is_object()) return std::nullopt;
  auto found = details->find("retry_after_s");
  if (found == details->end()) return std::nullopt;
  const json::Json& value = *found;
  // A fraction of a second is cut, as the header takes whole seconds; a delay past 64 bits keeps its digits.
  const auto whole = json::whole_number(value, json::Floats::CUT);
  // A value of 2.9 gives "2", and 0 is still sent as "0".
  if (whole.is == json::WholeNumber::Is::INTEGER) {
    return whole.value < 0 ? std::nullopt : std::optional<std::string>(std::to_string(whole.value));
  }
  if (whole.is == json::WholeNumber::Is::ABOVE) {
    // An integer too large for 64 bits is written from its own digits, as a double would round it.
    if (json::is_integer(value)) return json::integer_digits(value);
    char text[320];  // room for the largest double's 309 digits
    // "%.0f" writes no exponent, so 1e20 becomes "100000000000000000000".
    std::snprintf(text, sizeof text, "%.0f", value.get<double>());
    return std::string(text);
  }
  return std::nullopt;
}

}  // namespace halvane::server
