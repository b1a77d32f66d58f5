/*
 * Looks members up in a JSON object and turns values into integers, text or a truth value. The
 * lookups all go through the const find_member, whose pointer leads into the caller's object and
 * is good only while that object keeps its members in place. text_member and integer_member hand
 * back copies instead, the latter by way of whole_number, which sorts a number by the form json.h
 * holds it in. The text functions fall back on dumps for what they don't write themselves.
 */
#include "halvane/json/member.h"

#include <cmath>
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
  // The cast removes only the const that as_const added; the object came in mutable, so writing
  // through the pointer is allowed.
  return const_cast<Json*>(find_member(std::as_const(object), key));
}

const Json& member_or_null(const Json& object, std::string_view key) {
  // One null shared by all calls, so the reference returned outlives the call.
  static const Json null;
  const Json* found = find_member(object, key);
  return found == nullptr ? null : *found;
}

const Json& required_member(const Json& object, std::string_view key, const MemberTexts& texts,
                            std::source_location where) {
  // find_member gives nullptr for a non-object as well, so the type is tested first, or the
  // TypeError would come out as a KeyError.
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
  if (found == nullptr) return std::nullopt;
  return whole_number(*found).integer();
}

WholeNumber whole_number(const Json& value, Floats floats) {
  using Is = WholeNumber::Is;
  // Tested before is_number_integer, which is true of unsigned values too: 2^63 read there as
  // int64 would turn negative.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {Is::ABOVE};
    return {Is::INTEGER, static_cast<std::int64_t>(number)};
  }
  if (value.is_number_integer()) return {Is::INTEGER, value.get<std::int64_t>()};
  if (is_big_integer(value)) return {big_integer_digits(value).starts_with('-') ? Is::BELOW : Is::ABOVE};
  if (!value.is_number_float() || floats == Floats::REFUSED) return {Is::OTHER};
  double number = value.get<double>();
  // Cut before the test for a fraction, so 3.7 passes as 3; an infinity stays infinite and is
  // still NOT_WHOLE.
  if (floats == Floats::CUT) number = std::trunc(number);
  if (!std::isfinite(number) || std::trunc(number) != number) return {Is::NOT_WHOLE};
  // -2^63 and 2^63 are exact doubles: the range is [-2^63, 2^63).
  if (number < -9223372036854775808.0) return {Is::BELOW};
  // INT64_MAX has no exact double, so the bound is 2^63 itself, excluded because converting it to
  // int64 is undefined.
  if (number >= 9223372036854775808.0) return {Is::ABOVE};
  return {Is::INTEGER, static_cast<std::int64_t>(number)};
}

std::string integer_digits(const Json& value) {
  if (is_big_integer(value)) return big_integer_digits(value);
  // Read as int64, 18446744073709551615 would print as -1.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  return std::to_string(value.get<std::int64_t>());
}

std::string as_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return dumps(value);
}

std::string python_str(const Json& value) {
  // Only the outermost value gets Python's spelling: true gives "True", but [true] goes through
  // dumps and gives "[true]".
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
      // NaN differs from zero and so is true, as in Python; -0.0 is false.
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
