#include "halvane_agent/homekit/block.h"

#include <cmath>
#include <limits>

#include "halvane/error_types.h"

namespace halvane_agent::homekit {

namespace {

using halvane::KeyError;
using halvane::TypeError;
using halvane::ValueError;

const Json& required(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) throw KeyError(key);
  return *found;
}

// Null for an absent key, as the block treats absent and null alike where a key is optional.
const Json& optional_member(const Json& object, const char* key) {
  static const Json null;
  auto found = object.find(key);
  return found == object.end() ? null : *found;
}

// A value the block holds as text: a text as it is, any other value as its JSON form.
std::string as_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

Uuid uuid_of(const Json& value, const char* what) {
  if (value.is_string()) {
    if (auto uuid = read_uuid(value.get_ref<const std::string&>())) return *uuid;
  }
  throw ValueError(std::string("badly formed ") + what + ": not a UUID");
}

std::optional<Uuid> maybe_uuid(const Json& value, const char* what) {
  if (value.is_null()) return std::nullopt;
  return uuid_of(value, what);
}

std::int64_t aid_of(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
      throw ValueError("aid out of range");
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    double number = std::trunc(value.get<double>());
    if (!std::isfinite(number) || std::fabs(number) >= 9.2e18) throw ValueError("aid out of range");
    return static_cast<std::int64_t>(number);
  }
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
    if (digits.empty() || digits.size() > 18) throw ValueError("aid is not an integer");
    std::int64_t number = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') throw ValueError("aid is not an integer");
      number = number * 10 + (c - '0');
    }
    return negative ? -number : number;
  }
  throw TypeError("aid must be a number or a text");
}

// The items of a list the block carries. An empty text or object reads as no items; anything else that is not an
// array is a type error.
const Json& items_of(const Json& value, const char* what) {
  static const Json none = Json::array();
  if (value.is_array()) return value;
  if ((value.is_string() && value.get_ref<const std::string&>().empty()) || (value.is_object() && value.empty())) {
    return none;
  }
  throw TypeError(std::string(what) + " must be a list");
}

}  // namespace

std::optional<Uuid> read_uuid(std::string_view text) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  if (text.size() == 32) {
    for (char c : text) {
      if (!hex(c)) return std::nullopt;
    }
  } else if (text.size() == 36) {
    for (std::size_t at = 0; at < text.size(); ++at) {
      bool dash = at == 8 || at == 13 || at == 18 || at == 23;
      if (dash ? text[at] != '-' : !hex(text[at])) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  return Uuid::parse(text);
}

HomekitAccessory HomekitAccessory::from_dict(const Json& value) {
  if (!value.is_object()) throw TypeError("an accessory must be an object");
  const Json& room = required(value, "room_id");
  const Json& rule = required(value, "rule_id");
  HomekitAccessory record;
  record.id = uuid_of(required(value, "id"), "id");
  const Json& aid = required(value, "aid");
  if (aid.is_null() || aid.is_array() || aid.is_object()) throw TypeError("aid must be a number or a text");
  record.aid = aid_of(aid);
  record.kind = as_text(required(value, "kind"));
  record.name = as_text(required(value, "name"));
  const Json& scene = required(value, "scene");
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

std::optional<BridgeBlock> BridgeBlock::of(const Json& plan) {
  if (!plan.is_object()) throw TypeError("the plan must be an object");
  const Json& homekit = optional_member(plan, "homekit");
  if (homekit.is_null()) return std::nullopt;
  if (!homekit.is_object()) throw TypeError("homekit must be an object");
  const Json& code = optional_member(homekit, "pairing_code");
  if (code.is_null()) return std::nullopt;

  const Json& home = required(plan, "home");
  if (!home.is_object()) throw TypeError("home must be an object");
  const Json& dnd_until = optional_member(home, "dnd_until");

  BridgeBlock block;
  block.home_id = uuid_of(required(home, "home_id"), "home_id");
  block.setup_id = as_text(required(homekit, "setup_id"));
  for (const Json& item : items_of(required(homekit, "accessories"), "accessories")) {
    block.accessories.push_back(HomekitAccessory::from_dict(item));
  }
  for (const Json& window : items_of(required(homekit, "prayer_windows"), "prayer_windows")) {
    if (!window.is_object()) throw TypeError("a prayer window must be an object");
    Instant start = halvane::time::parse_instant(required(window, "start"));
    Instant end = halvane::time::parse_instant(required(window, "end"));
    block.prayer_windows.emplace_back(start, end);
  }
  const Json& reset = optional_member(homekit, "reset_token");
  if (!reset.is_null()) block.reset_token = as_text(reset);
  if (!dnd_until.is_null()) block.dnd_until = halvane::time::parse_instant(dnd_until);
  block.pairing_code = as_text(code);
  return block;
}

bool BridgeBlock::prayer_time(Instant now) const {
  for (const auto& [start, end] : prayer_windows) {
    if (start <= now && now < end) return true;
  }
  return false;
}

std::ostream& operator<<(std::ostream& out, const BridgeBlock& block) {
  out << "BridgeBlock(home_id=" << block.home_id.text() << ", setup_id=" << block.setup_id << ", accessories=[";
  for (std::size_t at = 0; at < block.accessories.size(); ++at) {
    out << (at ? ", " : "") << block.accessories[at].to_dict().dump();
  }
  out << "], prayer_windows=[";
  for (std::size_t at = 0; at < block.prayer_windows.size(); ++at) {
    out << (at ? ", " : "") << "(" << halvane::time::utc_text(block.prayer_windows[at].first) << ", "
        << halvane::time::utc_text(block.prayer_windows[at].second) << ")";
  }
  out << "], reset_token=" << (block.reset_token ? *block.reset_token : "None")
      << ", dnd_until=" << (block.dnd_until ? halvane::time::utc_text(*block.dnd_until) : "None") << ")";
  return out;
}

}  // namespace halvane_agent::homekit
