#include "halvane/homekit/accessory_record.h"

#include "halvane/error_types.h"
#include "halvane/json/member.h"
#include "halvane/text/ascii.h"
#include "halvane/text/number.h"

namespace halvane::homekit {

namespace reading {

Uuid uuid_of(const Json& value, const char* what) {
  if (value.is_string()) {
    if (auto uuid = read_uuid(value.get_ref<const std::string&>())) return *uuid;
  }
  throw ValueError(std::string("badly formed ") + what + ": not a UUID");
}

}  // namespace reading

namespace {

using json::as_text;
using json::required_member;
using reading::uuid_of;

std::optional<Uuid> maybe_uuid(const Json& value, const char* what) {
  if (value.is_null()) return std::nullopt;
  return uuid_of(value, what);
}

std::int64_t aid_of(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // A number as Python's int() takes it: a float's fraction cut.
  const auto whole = json::whole_number(value, json::Floats::CUT);
  if (whole.is == json::WholeNumber::Is::INTEGER) return whole.value;
  if (whole.is != json::WholeNumber::Is::OTHER) throw ValueError("aid out of range");
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    std::size_t begin = text.find_first_not_of(" \t\n\r\f\v");
    std::size_t end = text.find_last_not_of(" \t\n\r\f\v");
    if (begin == std::string::npos) throw ValueError("aid is not an integer");
    std::string_view digits(text.data() + begin, end - begin + 1);
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    const auto magnitude = digits.size() > 18 ? std::nullopt : text::decimal_u64(digits);
    if (!magnitude) throw ValueError("aid is not an integer");
    const auto number = static_cast<std::int64_t>(*magnitude);
    return negative ? -number : number;
  }
  throw TypeError("aid must be a number or a text");
}

}  // namespace

std::optional<Uuid> read_uuid(std::string_view text) {
  if (text.size() == 32) {
    for (char c : text) {
      if (!text::ascii::is_hex_digit(c)) return std::nullopt;
    }
  } else if (text.size() == 36) {
    for (std::size_t at = 0; at < text.size(); ++at) {
      bool dash = at == 8 || at == 13 || at == 18 || at == 23;
      if (dash ? text[at] != '-' : !text::ascii::is_hex_digit(text[at])) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  return Uuid::parse(text);
}

HomekitAccessory HomekitAccessory::from_dict(const Json& value) {
  if (!value.is_object()) throw TypeError("an accessory must be an object");
  const Json& room = required_member(value, "room_id");
  const Json& rule = required_member(value, "rule_id");
  HomekitAccessory record;
  record.id = uuid_of(required_member(value, "id"), "id");
  const Json& aid = required_member(value, "aid");
  if (aid.is_null() || aid.is_array() || aid.is_object()) throw TypeError("aid must be a number or a text");
  record.aid = aid_of(aid);
  record.kind = as_text(required_member(value, "kind"));
  record.name = as_text(required_member(value, "name"));
  const Json& scene = required_member(value, "scene");
  if (!scene.is_null()) record.scene = as_text(scene);
  record.room_id = maybe_uuid(room, "room_id");
  record.rule_id = maybe_uuid(rule, "rule_id");
  return record;
}

Json HomekitAccessory::to_dict() const {
  auto uuid_or_null = [](const std::optional<Uuid>& uuid) { return uuid ? Json(uuid->text()) : Json(nullptr); };
  Json out = Json::object();
  out["id"] = id.text();
  out["aid"] = aid;
  out["kind"] = kind;
  out["name"] = name;
  out["scene"] = scene ? Json(*scene) : Json(nullptr);
  out["room_id"] = uuid_or_null(room_id);
  out["rule_id"] = uuid_or_null(rule_id);
  return out;
}

}  // namespace halvane::homekit
