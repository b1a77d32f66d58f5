/*
 * Turns error codes into text and back, and fills in the exception that carries one. Reading runs
 * from from_json through parse_error_code to error_code_from_text, which searches one sorted table
 * built on the first lookup. An unknown text is an empty optional there and becomes a ValueError
 * in parse_error_code.
 */
#include "halvane/errors.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "halvane/logging.h"

namespace halvane {

namespace {

// The names in code-point order with their members, for lookups by text.
const std::vector<std::pair<std::string_view, ErrorCode>>& codes_by_name() {
  static const auto table = [] {
    std::vector<std::pair<std::string_view, ErrorCode>> sorted;
    sorted.reserve(ERROR_CODE_COUNT);
    for (std::size_t i = 0; i < ERROR_CODE_COUNT; ++i) sorted.emplace_back(ERROR_CODE_NAMES[i], ErrorCode(i));
    // Pairs compare by name first, which gives the order the binary search relies on.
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
  // lower_bound stops at the first name not below the text: "NOT_FOUN" lands on NOT_FOUND, and the
  // comparison makes that none.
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

// The base is built first and copies the message for what(), so moving message_ afterwards is
// harmless.
HalvaneError::HalvaneError(ErrorCode code_, std::string message_, int status_, std::optional<std::string> field_,
                           std::optional<json::Json> details_, bool retryable_, std::source_location where)
    : Error(message_, where),
      code(code_),
      message(std::move(message_)),
      status(status_),
      field(std::move(field_)),
      details(std::move(details_)),
      retryable(retryable_) {}

}  // namespace halvane
