#include "halvane/homekit/accessories.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "halvane/error_types.h"
#include "halvane/homekit/driver.h"
#include "halvane/json/member.h"

namespace halvane::homekit {
namespace {

struct CharacteristicKind {
  std::string_view name;
  std::string_view type;
  std::string_view format;
  std::vector<std::string> perms;
  std::optional<int> min;
  std::optional<int> max;
  bool event_only = false;
};

// The standard characteristics the bridge shows, with their HAP types and formats.
const std::vector<CharacteristicKind>& characteristic_kinds() {
  static const std::vector<CharacteristicKind> kinds = {
      {"Identify", "14", "bool", {"pw"}, {}, {}, false},
      {"Manufacturer", "20", "string", {"pr"}, {}, {}, false},
      {"Model", "21", "string", {"pr"}, {}, {}, false},
      {"Name", "23", "string", {"pr"}, {}, {}, false},
      {"SerialNumber", "30", "string", {"pr"}, {}, {}, false},
      {"FirmwareRevision", "52", "string", {"pr"}, {}, {}, false},
      {"Version", "37", "string", {"pr"}, {}, {}, false},
      {"On", "25", "bool", {"pr", "pw", "ev"}, {}, {}, false},
      {"ProgrammableSwitchEvent", "73", "uint8", {"pr", "ev"}, 0, 2, true},
      {"OccupancyDetected", "71", "uint8", {"pr", "ev"}, 0, 1, false},
  };
  return kinds;
}

const CharacteristicKind& kind_of_characteristic(std::string_view name) {
  for (const auto& kind : characteristic_kinds()) {
    if (kind.name == name) return kind;
  }
  throw KeyError("no such characteristic: " + std::string(name));
}

struct ServiceKind {
  std::string_view name;
  std::string_view type;
  std::vector<std::string_view> characteristics;
};

const std::vector<ServiceKind>& service_kinds() {
  static const std::vector<ServiceKind> kinds = {
      {"AccessoryInformation", "3E", {"Identify", "Manufacturer", "Model", "Name", "SerialNumber", "FirmwareRevision"}},
      {"HAPProtocolInformation", "A2", {"Version"}},
      {"Switch", "49", {"On"}},
      {"StatelessProgrammableSwitch", "89", {"ProgrammableSwitchEvent"}},
      {"OccupancySensor", "86", {"OccupancyDetected"}},
  };
  return kinds;
}

bool has(const std::vector<std::string>& perms, std::string_view perm) {
  return std::find(perms.begin(), perms.end(), perm) != perms.end();
}

constexpr std::string_view FIRMWARE_REVISION = "1.0.0";
constexpr std::string_view PROTOCOL_VERSION = "1.1.0";

}  // namespace

// ---- Characteristic -----------------------------------------------------------------------------------------

Characteristic::Characteristic(Accessory& owner, int iid, std::string name)
    : owner_(owner), iid_(iid), name_(std::move(name)) {
  const auto& kind = kind_of_characteristic(name_);
  type_ = std::string(kind.type);
  format_ = std::string(kind.format);
  perms_ = kind.perms;
  min_ = kind.min;
  max_ = kind.max;
  event_only_ = kind.event_only;
  if (format_ == "bool") {
    value_ = false;
  } else if (format_ == "string") {
    value_ = "";
  } else {
    value_ = min_.value_or(0);
  }
}

bool Characteristic::readable() const noexcept { return has(perms_, "pr"); }
bool Characteristic::writable() const noexcept { return has(perms_, "pw"); }
bool Characteristic::notifies() const noexcept { return has(perms_, "ev"); }

Value Characteristic::value() const { return event_only_ ? Value(nullptr) : value_; }

std::optional<Value> Characteristic::checked(const Value& value) const {
  if (format_ == "bool") {
    if (value.is_boolean()) return value;
    const auto number = json::whole_number(value).integer();
    if (number == 0 || number == 1) return Value(number == 1);
    return std::nullopt;
  }
  if (format_ == "string") {
    if (!value.is_string() || value.get_ref<const std::string&>().size() > 64) return std::nullopt;
    return value;
  }
  // Integers; JSON booleans are not integers.
  const auto whole = json::whole_number(value).integer();
  if (!whole || *whole < 0 || *whole > std::numeric_limits<std::uint8_t>::max()) return std::nullopt;
  const auto number = *whole;
  if (min_ && number < *min_) return std::nullopt;
  if (max_ && number > *max_) return std::nullopt;
  if (valid_values_ && std::find(valid_values_->begin(), valid_values_->end(), number) == valid_values_->end()) {
    return std::nullopt;
  }
  return Value(number);
}

void Characteristic::set_value(const Value& value) {
  auto stored = checked(value);
  if (!stored) throw ValueError("a value " + name_ + " cannot take");
  const bool changed = *stored != value_;
  value_ = *stored;
  if (changed || event_only_) owner_.notify(*this, *stored, nullptr);
}

void Characteristic::set_valid_values(const std::map<std::string, int>& valid_values) {
  std::vector<int> values;
  for (const auto& [label, number] : valid_values) values.push_back(number);
  std::sort(values.begin(), values.end());
  valid_values_ = std::move(values);
  if (!valid_values_->empty() &&
      std::find(valid_values_->begin(), valid_values_->end(), value_) == valid_values_->end() &&
      value_.is_number_integer()) {
    value_ = valid_values_->front();
  }
}

void Characteristic::write_from_controller(const Value& value, const void* writer) {
  const Value stored = *checked(value);
  const bool changed = stored != value_;
  value_ = stored;
  if (changed && notifies()) owner_.notify(*this, stored, writer);
  if (on_write_) on_write_(stored);
}

json::Json Characteristic::describe(bool with_value) const {
  json::Json out;
  out["iid"] = iid_;
  out["type"] = type_;
  out["perms"] = perms_;
  out["format"] = format_;
  if (with_value && readable()) out["value"] = value();
  if (min_) out["minValue"] = *min_;
  if (max_) out["maxValue"] = *max_;
  if (min_ || max_) out["minStep"] = 1;
  if (valid_values_) out["valid-values"] = *valid_values_;
  return out;
}

// ---- Service ------------------------------------------------------------------------------------------------

Service::Service(Accessory& owner, int iid, std::string name, std::string type)
    : owner_(owner), iid_(iid), name_(std::move(name)), type_(std::move(type)) {}

Characteristic& Service::get_characteristic(std::string_view name) {
  for (auto& characteristic : chars_) {
    if (characteristic->name() == name) return *characteristic;
  }
  throw KeyError("the service " + name_ + " has no characteristic " + std::string(name));
}

Characteristic& Service::restrict_values(std::string_view name, const std::map<std::string, int>& valid_values) {
  auto& characteristic = get_characteristic(name);
  characteristic.set_valid_values(valid_values);
  return characteristic;
}

void Service::add_characteristic(std::unique_ptr<Characteristic> characteristic) {
  chars_.push_back(std::move(characteristic));
}

// ---- Accessory ----------------------------------------------------------------------------------------------

Accessory::Accessory(Driver& driver, std::string display_name, int aid)
    : driver_(driver), display_name_(std::move(display_name)), aid_(aid) {
  add_service(std::string_view("AccessoryInformation"));
  auto& info = *services_.front();
  info.get_characteristic("Name").set_value(display_name_);
  info.get_characteristic("FirmwareRevision").set_value(std::string(FIRMWARE_REVISION));
}

Accessory::~Accessory() = default;

void Accessory::set_info(const std::string& manufacturer, const std::string& model, const std::string& serial) {
  auto& info = *services_.front();
  info.get_characteristic("Manufacturer").set_value(manufacturer);
  info.get_characteristic("Model").set_value(model);
  info.get_characteristic("SerialNumber").set_value(serial);
}

Service& Accessory::add_service(std::string_view name) {
  const ServiceKind* found = nullptr;
  for (const auto& kind : service_kinds()) {
    if (kind.name == name) found = &kind;
  }
  if (found == nullptr) throw KeyError("no such service: " + std::string(name));
  auto service = std::make_unique<Service>(*this, next_iid(), std::string(found->name), std::string(found->type));
  for (const auto characteristic : found->characteristics) {
    service->add_characteristic(std::make_unique<Characteristic>(*this, next_iid(), std::string(characteristic)));
  }
  services_.push_back(std::move(service));
  return *services_.back();
}

Characteristic& Accessory::add_service(const std::string& service, const std::string& characteristic,
                                       const std::map<std::string, int>& valid_values) {
  Service& added = add_service(std::string_view(service));
  return valid_values.empty() ? added.get_characteristic(characteristic)
                              : added.restrict_values(characteristic, valid_values);
}

Service* Accessory::get_service(std::string_view name) {
  for (auto& service : services_) {
    if (service->name() == name) return service.get();
  }
  return nullptr;
}

Characteristic* Accessory::find(int iid) {
  for (auto& service : services_) {
    for (auto& characteristic : service->characteristics()) {
      if (characteristic->iid() == iid) return characteristic.get();
    }
  }
  return nullptr;
}

json::Json Accessory::describe(bool with_values) const {
  json::Json services = json::Json::array();
  for (const auto& service : services_) {
    json::Json characteristics = json::Json::array();
    for (const auto& characteristic : service->characteristics()) {
      characteristics.push_back(characteristic->describe(with_values));
    }
    json::Json entry;
    entry["iid"] = service->iid();
    entry["type"] = service->type();
    entry["characteristics"] = std::move(characteristics);
    services.push_back(std::move(entry));
  }
  json::Json out;
  out["aid"] = aid_;
  out["services"] = std::move(services);
  return out;
}

void Accessory::notify(const Characteristic& characteristic, const Value& value, const void* except) {
  driver_.notify(aid_, characteristic.iid(), value, except);
}

// ---- Bridge -------------------------------------------------------------------------------------------------

Bridge::Bridge(Driver& driver, std::string display_name) : Accessory(driver, std::move(display_name), BRIDGE_AID) {
  add_service(std::string_view("HAPProtocolInformation"))
      .get_characteristic("Version")
      .set_value(std::string(PROTOCOL_VERSION));
}

void Bridge::add_accessory(std::shared_ptr<Accessory> accessory) {
  const int aid = accessory->aid();
  if (aid <= BRIDGE_AID) throw ValueError("a bridged accessory needs an aid above 1");
  if (accessories_.count(aid) != 0) throw ValueError("the aid " + std::to_string(aid) + " is taken already");
  accessories_.emplace(aid, std::move(accessory));
}

void Bridge::add_accessory(std::shared_ptr<BridgedAccessory> accessory, std::int64_t aid) {
  auto ours = std::dynamic_pointer_cast<Accessory>(std::move(accessory));
  if (!ours || &ours->driver() != &driver()) throw ValueError("not an accessory of this driver");
  if (ours->aid() != aid) throw ValueError("the accessory was made for another aid");
  add_accessory(std::move(ours));
}

json::Json Bridge::describe_all(bool with_values) const {
  json::Json list = json::Json::array();
  list.push_back(describe(with_values));
  for (const auto& [aid, accessory] : accessories_) list.push_back(accessory->describe(with_values));
  json::Json out;
  out["accessories"] = std::move(list);
  return out;
}

Accessory* Bridge::accessory(int aid) {
  if (aid == BRIDGE_AID) return this;
  const auto found = accessories_.find(aid);
  return found == accessories_.end() ? nullptr : found->second.get();
}

}  // namespace halvane::homekit
