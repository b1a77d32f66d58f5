#include "halvane_agent/homekit/block.h"

#include "halvane/error_types.h"
#include "halvane/json/member.h"

namespace halvane_agent::homekit {

namespace {

using halvane::TypeError;
using halvane::ValueError;
using halvane::homekit::reading::uuid_of;
using halvane::json::as_text;
using halvane::json::member_or_null;
using halvane::json::required_member;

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

std::optional<BridgeBlock> BridgeBlock::of(const Json& plan) {
  if (!plan.is_object()) throw TypeError("the plan must be an object");
  const Json& homekit = member_or_null(plan, "homekit");
  if (homekit.is_null()) return std::nullopt;
  if (!homekit.is_object()) throw TypeError("homekit must be an object");
  const Json& code = member_or_null(homekit, "pairing_code");
  if (code.is_null()) return std::nullopt;

  const Json& home = required_member(plan, "home");
  if (!home.is_object()) throw TypeError("home must be an object");
  const Json& dnd_until = member_or_null(home, "dnd_until");

  BridgeBlock block;
  block.home_id = uuid_of(required_member(home, "home_id"), "home_id");
  block.setup_id = as_text(required_member(homekit, "setup_id"));
  for (const Json& item : items_of(required_member(homekit, "accessories"), "accessories")) {
    block.accessories.push_back(HomekitAccessory::from_dict(item));
  }
  for (const Json& window : items_of(required_member(homekit, "prayer_windows"), "prayer_windows")) {
    if (!window.is_object()) throw TypeError("a prayer window must be an object");
    Instant start = halvane::time::parse_instant(required_member(window, "start"));
    Instant end = halvane::time::parse_instant(required_member(window, "end"));
    block.prayer_windows.emplace_back(start, end);
  }
  const Json& reset = member_or_null(homekit, "reset_token");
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
