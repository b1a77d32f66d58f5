#include "halvane/json/member.h"

#include <cstdint>
#include <string>

#include "halvane/error_types.h"

namespace halvane::json {

const Json* find_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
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
