#include "halvane/homekit/accessory_set.h"

#include <algorithm>
#include <map>
#include <utility>

#include "halvane/error_types.h"

namespace halvane::homekit {

AccessorySet::AccessorySet(BridgeDriver& driver, BridgeAccessory& bridge, BridgeHooks hooks, SceneRunner run)
    : driver_(driver), bridge_(bridge), hooks_(std::move(hooks)), run_(std::move(run)) {}

std::vector<HomekitAccessory> AccessorySet::records() const {
  std::vector<HomekitAccessory> out;
  out.reserve(shown_.size());
  for (const Shown& entry : shown_) out.push_back(entry.record);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.aid < b.aid; });
  return out;
}

BridgedCharacteristic& AccessorySet::characteristic(std::int64_t aid) const {
  for (const Shown& entry : shown_) {
    if (entry.record.aid == aid) return *entry.characteristic;
  }
  throw KeyError("no accessory is shown under aid " + std::to_string(aid));
}

bool AccessorySet::apply(const std::vector<HomekitAccessory>& records) {
  std::map<std::int64_t, const HomekitAccessory*> wanted;
  for (const HomekitAccessory& record : records) wanted[record.aid] = &record;
  bool changed = false;
  for (auto entry = shown_.begin(); entry != shown_.end();) {
    auto found = wanted.find(entry->record.aid);
    if (found != wanted.end() && *found->second == entry->record) {
      ++entry;
      continue;
    }
    bridge_.remove_accessory(entry->record.aid);
    entry = shown_.erase(entry);
    changed = true;
  }
  for (const auto& [aid, record] : wanted) {
    bool held = std::any_of(shown_.begin(), shown_.end(), [aid](const Shown& s) { return s.record.aid == aid; });
    if (held) continue;
    shown_.push_back(build(*record));
    bridge_.add_accessory(shown_.back().accessory, aid);
    changed = true;
  }
  return changed;
}

AccessorySet::Shown AccessorySet::build(const HomekitAccessory& record) {
  std::shared_ptr<BridgedAccessory> accessory = driver_.make_accessory(record.name, record.aid);
  accessory->set_info(std::string(BRIDGE_NAME), record.kind, record.id.text());
  std::weak_ptr<AccessorySet> self = weak_from_this();
  BridgedCharacteristic* characteristic = nullptr;
  if (record.kind == RULE_EVENT) {
    characteristic = &accessory->add_service("StatelessProgrammableSwitch", "ProgrammableSwitchEvent",
                                             {{"SinglePress", SINGLE_PRESS}});
  } else if (record.kind == PRAYER_OCCUPANCY) {
    characteristic = &accessory->add_service("OccupancySensor", "OccupancyDetected");
    characteristic->set_value(prayer_time_ ? OCCUPIED : NOT_OCCUPIED);
  } else if (record.kind == DND_SWITCH) {
    characteristic = &accessory->add_service("Switch", "On");
    characteristic->set_value(quiet_);
    characteristic->on_write(
        [self, owner = std::weak_ptr<BridgedAccessory>(accessory), record, characteristic](const Json& value) {
          auto set = self.lock();
          auto held = owner.lock();
          if (set && held)
            set->quiet_set(record, Written{held, characteristic}, value.is_boolean() && value.get<bool>());
        });
  } else {
    // Every other kind is shown as a scene switch.
    characteristic = &accessory->add_service("Switch", "On");
    characteristic->on_write(
        [self, owner = std::weak_ptr<BridgedAccessory>(accessory), record, characteristic](const Json& value) {
          auto set = self.lock();
          auto held = owner.lock();
          if (set && held)
            set->scene_pressed(record, Written{held, characteristic}, value.is_boolean() && value.get<bool>());
        });
  }
  return Shown{record, std::move(accessory), characteristic};
}

std::vector<AccessorySet::Shown*> AccessorySet::of_kind(std::string_view kind) {
  std::vector<Shown*> out;
  for (Shown& entry : shown_) {
    if (entry.record.kind == kind) out.push_back(&entry);
  }
  return out;
}

bool AccessorySet::press(const Uuid& rule_id) {
  for (Shown& entry : shown_) {
    if (entry.record.kind == RULE_EVENT && entry.record.rule_id == rule_id) {
      entry.characteristic->set_value(SINGLE_PRESS);
      return true;
    }
  }
  return false;
}

void AccessorySet::show_quiet(bool on) {
  quiet_ = on;
  for (Shown* entry : of_kind(DND_SWITCH)) entry->characteristic->set_value(on);
}

void AccessorySet::show_prayer_time(bool occupied) {
  prayer_time_ = occupied;
  for (Shown* entry : of_kind(PRAYER_OCCUPANCY)) entry->characteristic->set_value(occupied ? OCCUPIED : NOT_OCCUPIED);
}

void AccessorySet::scene_pressed(const HomekitAccessory& record, Written on, bool value) {
  if (!value || !record.scene) return;
  hooks_.start([run = run_, scene = *record.scene, room = record.room_id, aid = record.aid]() -> async::Awaitable<void> {
    co_await run(scene, room, aid);
  });
  // The switch acts as a button: it shows off again whatever becomes of the scene.
  std::weak_ptr<AccessorySet> self = weak_from_this();
  hooks_.later(MOMENTARY_OFF_S, [on] { on.characteristic->set_value(false); });
}

void AccessorySet::quiet_set(const HomekitAccessory& record, Written on, bool value) {
  std::string scene(value ? DND_ON : DND_OFF);
  quiet_ = value;
  std::weak_ptr<AccessorySet> self = weak_from_this();
  // The call holds no accessory while it waits: whatever it must touch is taken again once the answer is in.
  std::weak_ptr<BridgedAccessory> owner = on.owner;
  hooks_.start([run = run_, self, scene, aid = record.aid, owner, switch_ = on.characteristic,
                value]() -> async::Awaitable<void> {
    if (co_await run(scene, std::nullopt, aid)) co_return;
    // Not taken: the switch goes back to the opposite of what was written.
    auto set = self.lock();
    auto held = owner.lock();
    if (set && held) set->revert_quiet(Written{held, switch_}, !value);
  });
}

void AccessorySet::revert_quiet(const Written& on, bool value) {
  quiet_ = value;
  on.characteristic->set_value(value);
}

}  // namespace halvane::homekit
