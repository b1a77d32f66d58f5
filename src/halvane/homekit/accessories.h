// The accessory database a controller reads: the bridge (aid 1) and its bridged accessories, each a list of
// services holding characteristics with instance ids (iid) unique within the accessory. It writes the JSON of
// GET /accessories, checks values written by the program or by a controller against a characteristic's
// format, limits and valid values, and hands every change to the driver, which sends events to the
// controllers that subscribed. The accessories and characteristics a bridge builds are the ones of its narrow
// interface (bridge_driver.h). Everything here is touched only on the driver's loop.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvane/homekit/bridge_driver.h"
#include "halvane/json/json.h"

namespace halvane::homekit {

class Driver;
class Accessory;

// A characteristic's value as JSON: a boolean, an integer, a text or null.
using Value = json::Json;

// The accessory category of bridges (also written into the setup payload and the announcement).
inline constexpr int CATEGORY_BRIDGE = 2;
inline constexpr int BRIDGE_AID = 1;

namespace hap_status {
inline constexpr int SUCCESS = 0;
inline constexpr int INSUFFICIENT_PRIVILEGES = -70401;
inline constexpr int READ_ONLY = -70404;
inline constexpr int WRITE_ONLY = -70405;
inline constexpr int NO_NOTIFICATION = -70406;
inline constexpr int NOT_FOUND = -70409;
inline constexpr int INVALID_VALUE = -70410;
}  // namespace hap_status

class Characteristic final : public BridgedCharacteristic {
 public:
  Characteristic(Accessory& owner, int iid, std::string name);

  const std::string& name() const noexcept { return name_; }
  int iid() const noexcept { return iid_; }
  // The short HAP type ("25" for On).
  const std::string& type() const noexcept { return type_; }
  bool readable() const noexcept;
  bool writable() const noexcept;
  bool notifies() const noexcept;

  // The value a controller reads (null for a button event, which is only ever sent as an event).
  Value value() const override;
  // Sets the value from the program: a value that does not fit the format, limits or valid values throws
  // ValueError. Subscribed controllers get an event when it changed, and for a button event always.
  void set_value(const Value& value) override;
  // Narrows the values a controller may see and write (a button that knows only a single press).
  void set_valid_values(const std::map<std::string, int>& valid_values);
  // Called on the loop with the value a controller wrote, even when it did not change.
  void on_write(std::function<void(const Value&)> hook) override { on_write_ = std::move(hook); }

  // The value as it would be stored, or nullopt when it does not fit.
  std::optional<Value> checked(const Value& value) const;
  // A controller's write: stores the checked value, tells other subscribers, then calls the write hook.
  // `writer` is the connection that wrote, which gets no event of its own write.
  void write_from_controller(const Value& value, const void* writer);
  // The entry of GET /accessories (with the value when `with_value`).
  json::Json describe(bool with_value) const;

 private:
  Accessory& owner_;
  int iid_;
  std::string name_;
  std::string type_;
  std::string format_;
  std::vector<std::string> perms_;
  std::optional<int> min_;
  std::optional<int> max_;
  std::optional<std::vector<int>> valid_values_;
  bool event_only_ = false;  // a button event: reads null, notifies on every set
  Value value_;
  std::function<void(const Value&)> on_write_;
};

class Service {
 public:
  Service(Accessory& owner, int iid, std::string name, std::string type);
  const std::string& name() const noexcept { return name_; }
  const std::string& type() const noexcept { return type_; }
  int iid() const noexcept { return iid_; }

  // The characteristic by its name ("On"); KeyError when the service has none of that name.
  Characteristic& get_characteristic(std::string_view name);
  // The characteristic with its valid values narrowed; answers it.
  Characteristic& restrict_values(std::string_view name, const std::map<std::string, int>& valid_values);
  const std::vector<std::unique_ptr<Characteristic>>& characteristics() const noexcept { return chars_; }

  void add_characteristic(std::unique_ptr<Characteristic> characteristic);

 private:
  Accessory& owner_;
  int iid_;
  std::string name_;
  std::string type_;
  std::vector<std::unique_ptr<Characteristic>> chars_;
};

class Accessory : public BridgedAccessory {
 public:
  Accessory(Driver& driver, std::string display_name, int aid);
  ~Accessory() override;
  Accessory(const Accessory&) = delete;
  Accessory& operator=(const Accessory&) = delete;

  Driver& driver() noexcept { return driver_; }
  const std::string& display_name() const noexcept { return display_name_; }
  int aid() const noexcept { return aid_; }

  // The information service's manufacturer, model and serial number (its name is the display name).
  void set_info(const std::string& manufacturer, const std::string& model, const std::string& serial) override;
  // Adds a standard service by its name ("Switch", "StatelessProgrammableSwitch", "OccupancySensor"); an
  // unknown name throws KeyError.
  Service& add_service(std::string_view name);
  // The same, answering the one characteristic the accessory is about, its values narrowed when some are given.
  Characteristic& add_service(const std::string& service, const std::string& characteristic,
                              const std::map<std::string, int>& valid_values = {}) override;
  // The first service of that name, or null.
  Service* get_service(std::string_view name);

  const std::vector<std::unique_ptr<Service>>& services() const noexcept { return services_; }
  Characteristic* find(int iid);
  json::Json describe(bool with_values) const;

  // Hands a changed value to the driver's subscribers.
  void notify(const Characteristic& characteristic, const Value& value, const void* except);

 protected:
  int next_iid() { return next_iid_++; }

 private:
  Driver& driver_;
  std::string display_name_;
  int aid_;
  int next_iid_ = 1;
  std::vector<std::unique_ptr<Service>> services_;
};

// The bridge accessory: aid 1, the bridges category, the protocol information service, and the bridged
// accessories by aid.
class Bridge final : public Accessory, public BridgeAccessory {
 public:
  Bridge(Driver& driver, std::string display_name);

  int category() const noexcept { return CATEGORY_BRIDGE; }
  void set_info(const std::string& manufacturer, const std::string& model, const std::string& serial) override {
    Accessory::set_info(manufacturer, model, serial);
  }
  // The bridged accessories by aid; erasing one removes it from what controllers see.
  std::map<int, std::shared_ptr<Accessory>>& accessories() noexcept { return accessories_; }
  const std::map<int, std::shared_ptr<Accessory>>& accessories() const noexcept { return accessories_; }
  // Adds one accessory; an aid of 1, one taken already, or one below 1 throws ValueError.
  void add_accessory(std::shared_ptr<Accessory> accessory);
  void add_accessory(std::shared_ptr<BridgedAccessory> accessory, std::int64_t aid) override;
  void remove_accessory(std::int64_t aid) override { accessories_.erase(static_cast<int>(aid)); }

  // Called at start while the bridge is not paired; the server itself says nothing then.
  void on_setup_message(std::function<void()> hook) override { on_setup_message_ = std::move(hook); }
  void setup_message() const {
    if (on_setup_message_) on_setup_message_();
  }

  // The whole database: the bridge first, then the bridged accessories by aid.
  json::Json describe_all(bool with_values) const;
  Accessory* accessory(int aid);

 private:
  std::map<int, std::shared_ptr<Accessory>> accessories_;
  std::function<void()> on_setup_message_;
};

}  // namespace halvane::homekit
