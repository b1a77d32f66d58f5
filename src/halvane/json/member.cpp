#include "halvane/json/member.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "halvane/error_types.h"

namespace halvane::json {

const Json* find_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

Json* find_member(Json& object, std::string_view key) {
  return const_cast<Json*>(find_member(std::as_const(object), key));
}

const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json null;
  const Json* found = find_member(object, key);
  return found == nullptr ? null : *found;
}

const Json& required_member(const Json& object, std::string_view key, const MemberTexts& texts,
                            std::source_location where) {
  if (!texts.not_object.empty() && !object.is_object()) throw TypeError(std::string(texts.not_object), where);
  if (const Json* found = find_member(object, key)) return *found;
  throw missing_member(key, texts, where);
}

KeyError missing_member(std::string_view key, const MemberTexts& texts, std::source_location where) {
  std::string missing;
  if (!texts.owner.empty()) missing.append(texts.owner).append(" has no ");
  missing.append("'").append(key).append("'");
  return KeyError(missing, where);
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json* found = find_member(object, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<std::int64_t> integer_member(const Json& object, std::string_view key) {
  const Json* found = find_member(object, key);
  if (found == nullptr || !found->is_number_integer()) return std::nullopt;
  if (found->is_number_unsigned() && found->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return found->get<std::int64_t>();
}

std::string as_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return dumps(value);
}

std::string python_str(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  if (value.is_number_float()) return float_repr(value.get<double>());
  return as_text(value);
}

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    default:
      return true;  // a big integer is never zero
  }
}

}  // namespace halvane::json
