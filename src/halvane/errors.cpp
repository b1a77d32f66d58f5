#include "halvane/errors.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "halvane/json/member.h"
#include "halvane/logging.h"

namespace halvane {

namespace {

// The names in code-point order with their members, for lookups by text.
const std::vector<std::pair<std::string_view, ErrorCode>>& codes_by_name() {
  static const auto table = [] {
    std::vector<std::pair<std::string_view, ErrorCode>> sorted;
    sorted.reserve(ERROR_CODE_COUNT);
    for (std::size_t i = 0; i < ERROR_CODE_COUNT; ++i) sorted.emplace_back(ERROR_CODE_NAMES[i], ErrorCode(i));
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }();
  return table;
}

}  // namespace

std::optional<ErrorCode> error_code_from_text(std::string_view text) noexcept {
  const auto& table = codes_by_name();
  auto found = std::lower_bound(table.begin(), table.end(), text,
                                [](const auto& entry, std::string_view key) { return entry.first < key; });
  if (found == table.end() || found->first != text) return std::nullopt;
  return found->second;
}

ErrorCode parse_error_code(std::string_view text) {
  if (auto code = error_code_from_text(text)) return *code;
  throw ValueError(logging::repr_text(text) + " is not a valid ErrorCode");
}

void to_json(json::Json& value, ErrorCode code) { value = std::string(to_text(code)); }

void from_json(const json::Json& value, ErrorCode& code) {
  if (!value.is_string()) throw ValueError("an ErrorCode is a text");
  code = parse_error_code(value.get_ref<const std::string&>());
}

HalvaneError::HalvaneError(ErrorCode code_, std::string message_, int status_, std::optional<std::string> field_,
                           std::optional<json::Json> details_, bool retryable_, std::source_location where)
    : Error(message_, where),
      code(code_),
      message(std::move(message_)),
      status(status_),
      field(std::move(field_)),
      details(std::move(details_)),
      retryable(retryable_) {}

json::Json error_envelope(std::string_view code, std::string_view message, std::string_view request_id,
                          const std::optional<std::string>& field, const std::optional<json::Json>& details) {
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
      return status >= 500 ? ErrorCode::INTERNAL_ERROR : ErrorCode::VALIDATION_FAILED;
  }
}

std::optional<std::string> retry_after_header(int status, const std::optional<json::Json>& details) {
  if (status != 429 && status != 503) return std::nullopt;
  if (!details || !details->is_object()) return std::nullopt;
  auto found = details->find("retry_after_s");
  if (found == details->end()) return std::nullopt;
  const json::Json& value = *found;
  // A fraction of a second is cut, as the header takes whole seconds; a delay past 64 bits keeps its digits.
  const auto whole = json::whole_number(value, json::Floats::CUT);
  if (whole.is == json::WholeNumber::Is::INTEGER) {
    return whole.value < 0 ? std::nullopt : std::optional<std::string>(std::to_string(whole.value));
  }
  if (whole.is == json::WholeNumber::Is::ABOVE) {
    if (json::is_integer(value)) return json::integer_digits(value);
    char text[320];  // room for the largest double's 309 digits
    std::snprintf(text, sizeof text, "%.0f", value.get<double>());
    return std::string(text);
  }
  return std::nullopt;
}

}  // namespace halvane
