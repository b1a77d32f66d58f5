#include "halvane_agent/homekit/library_driver.h"

#include <string>
#include <utility>
#include <vector>

#include "halvane/error_types.h"
#include "halvane/homekit/driver.h"

namespace halvane_agent::homekit {

namespace {

namespace hap = halvane::homekit;

// The hub's values are bools, integers and texts; the library keeps its own JSON flavour.
hap::Value to_library(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_null()) return nullptr;
  if (value.is_string()) return value.get<std::string>();
  return hap::Value::parse(value.dump());
}

Json to_hub(const hap::Value& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_null()) return nullptr;
  if (value.is_string()) return value.get<std::string>();
  return Json::parse(value.dump());
}

class LibraryCharacteristic final : public Characteristic {
 public:
  explicit LibraryCharacteristic(hap::Characteristic& inner) : inner_(inner) {}
  void set_value(const Json& value) override { inner_.set_value(to_library(value)); }
  Json value() const override { return to_hub(inner_.value()); }
  void on_write(std::function<void(const Json&)> hook) override {
    if (!hook) {
      inner_.setter_callback = nullptr;
      return;
    }
    inner_.setter_callback = [hook = std::move(hook)](const hap::Value& written) { hook(to_hub(written)); };
  }

 private:
  hap::Characteristic& inner_;
};

class LibraryAccessory final : public Accessory {
 public:
  LibraryAccessory(hap::Driver& driver, const std::string& name, std::int64_t aid)
      : inner(std::make_shared<hap::Accessory>(driver, name, static_cast<int>(aid))) {}
  void set_info(const std::string& manufacturer, const std::string& model, const std::string& serial) override {
    inner->set_info_service(manufacturer, model, serial);
  }
  Characteristic& add_service(const std::string& service, const std::string& characteristic,
                              const std::map<std::string, int>& valid_values) override {
    hap::Service& added = inner->add_preload_service(service);
    hap::Characteristic& found = valid_values.empty() ? added.get_characteristic(characteristic)
                                                      : added.configure_char(characteristic, valid_values);
    characteristics_.push_back(std::make_unique<LibraryCharacteristic>(found));
    return *characteristics_.back();
  }

  const std::shared_ptr<hap::Accessory> inner;

 private:
  std::vector<std::unique_ptr<LibraryCharacteristic>> characteristics_;
};

// The library's bridge accessory, telling the hub when the library would show its setup message.
class HubBridge final : public hap::Bridge {
 public:
  using hap::Bridge::Bridge;
  void setup_message() override {
    if (hook) hook();
  }
  std::function<void()> hook;
};

class LibraryBridge final : public BridgeAccessory {
 public:
  explicit LibraryBridge(std::shared_ptr<HubBridge> inner) : inner(std::move(inner)) {}
  void set_info(const std::string& manufacturer, const std::string& model, const std::string& serial) override {
    inner->set_info_service(manufacturer, model, serial);
  }
  void add_accessory(std::shared_ptr<Accessory> accessory, std::int64_t aid) override {
    auto* ours = dynamic_cast<LibraryAccessory*>(accessory.get());
    if (!ours) throw halvane::ValueError("not an accessory of this driver");
    if (ours->inner->aid() != aid) throw halvane::ValueError("the accessory was made for another aid");
    inner->add_accessory(ours->inner);
    held_[aid] = std::move(accessory);
  }
  void remove_accessory(std::int64_t aid) override {
    inner->accessories().erase(static_cast<int>(aid));
    held_.erase(aid);
  }
  void on_setup_message(std::function<void()> hook) override { inner->hook = std::move(hook); }

  const std::shared_ptr<HubBridge> inner;

 private:
  // The hub's wrappers live as long as the library shows their accessory: their characteristics are the hub's.
  std::map<std::int64_t, std::shared_ptr<Accessory>> held_;
};

// One pair-setup's SRP, its proof check put behind the guard.
class GuardedVerifier final : public hap::SetupVerifier {
 public:
  GuardedVerifier(std::string_view code, ProofGuard guard) : inner_(code), guard_(std::move(guard)) {}
  const Bytes& salt() const override { return inner_.salt(); }
  const Bytes& public_key() const override { return inner_.public_key(); }
  void set_client_public_key(hap::ByteView client_public_key) override {
    inner_.set_client_public_key(client_public_key);
  }
  std::optional<Bytes> verify(hap::ByteView client_proof) override {
    ProofCheck check = [this](const Bytes& proof) { return inner_.verify(proof); };
    Bytes proof(client_proof.begin(), client_proof.end());
    return guard_ ? guard_(proof, check) : check(proof);
  }
  const Bytes& session_key() const override { return inner_.session_key(); }

 private:
  hap::SrpSetupVerifier inner_;
  ProofGuard guard_;
};

class GuardedDriver final : public hap::Driver {
 public:
  using hap::Driver::Driver;
  ~GuardedDriver() override = default;
  std::unique_ptr<hap::SetupVerifier> setup_srp_verifier() override {
    return std::make_unique<GuardedVerifier>(state().setup_code(), guard);
  }
  ProofGuard guard;  // set before serving, read on the loop
};

class LibraryDriver final : public Driver {
 public:
  explicit LibraryDriver(hap::DriverOptions options) : driver_(std::make_unique<GuardedDriver>(std::move(options))) {}
  ~LibraryDriver() override {
    // The library's accessories refer to the driver: they go first.
    bridge_.reset();
    driver_.reset();
  }

  void set_setup_id(const std::string& setup_id) override { driver_->state().set_setup_id(setup_id); }
  void set_setup_code(const Bytes& code) override {
    driver_->state().set_setup_code(std::string(code.begin(), code.end()));
  }
  bool paired() const override { return driver_->state().paired(); }
  std::vector<std::string> paired_controllers() const override {
    std::vector<std::string> ids;
    for (const auto& [id, controller] : driver_->state().paired_clients()) ids.push_back(id);
    return ids;
  }
  void remove_paired_controller(const std::string& id) override {
    std::vector<std::string> removed = driver_->state().remove_paired_client(id);
    if (auto* server = driver_->http_server()) server->close_controllers(removed);
  }
  std::uint16_t port() const override {
    const hap::ServiceInfo* info = driver_->mdns_service_info();
    return info ? info->port : driver_->state().port();
  }
  std::string address() const override { return driver_->state().address(); }
  std::string accessories_hash() override { return driver_->accessories_hash(); }
  void set_stored_accessories_hash(const std::string& hash) override { driver_->state().set_accessories_hash(hash); }

  BridgeAccessory& make_bridge(const std::string& name) override {
    if (bridge_) throw halvane::RuntimeError("the driver has its bridge already");
    bridge_ = std::make_unique<LibraryBridge>(std::make_shared<HubBridge>(*driver_, name));
    return *bridge_;
  }
  std::shared_ptr<Accessory> make_accessory(const std::string& name, std::int64_t aid) override {
    return std::make_shared<LibraryAccessory>(*driver_, name, aid);
  }
  void add_bridge() override {
    if (!bridge_) throw halvane::RuntimeError("the driver has no bridge to add");
    driver_->add_accessory(bridge_->inner);
  }

  void set_proof_guard(ProofGuard guard) override { driver_->guard = std::move(guard); }
  void close_connections() override {
    auto* server = driver_->http_server();
    if (!server) return;
    for (const auto& [peer, connection] : server->connections()) connection->close();
  }

  halvane::async::Awaitable<void> start() override { return driver_->async_start(); }
  bool announcement_made() const override { return driver_->mdns_service_info() != nullptr; }
  halvane::async::Awaitable<void> stop() override { return driver_->async_stop(); }
  void stop_server() override {
    if (auto* server = driver_->http_server()) server->stop();
  }
  void config_changed() override { driver_->config_changed(); }
  void persist() override { driver_->persist(); }
  void update_advertisement() override { driver_->update_advertisement(); }

 private:
  std::unique_ptr<GuardedDriver> driver_;
  std::unique_ptr<LibraryBridge> bridge_;
};

}  // namespace

DriverFactory library_driver_factory() {
  return [](DriverOptions options) -> std::unique_ptr<Driver> {
    if (!options.loop) throw halvane::ValueError("the HomeKit driver needs the bridge's loop");
    hap::DriverOptions library;
    library.advertised_address = options.advertised_address;
    library.listen_address = options.listen_address;
    library.port = options.port;
    library.state_file = options.state_file;
    library.setup_code.assign(options.setup_code.begin(), options.setup_code.end());
    library.advertiser = std::static_pointer_cast<hap::Advertiser>(options.advertiser);
    library.context = options.loop;
    return std::make_unique<LibraryDriver>(std::move(library));
  };
}

}  // namespace halvane_agent::homekit
