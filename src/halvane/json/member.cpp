#include "halvane/json/member.h"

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
  std::string missing;
  if (!texts.owner.empty()) missing.append(texts.owner).append(" has no ");
  missing.append("'").append(key).append("'");
  throw KeyError(missing, where);
}

}  // namespace halvane::json
