// A stand-in for the HAP accessory server behind the bridge's driver interface: it keeps what the bridge built
// (the bridge accessory, the bridged accessories and their characteristics), records what the bridge asked of it,
// and starts, fails or hangs as the test says. One mutex guards everything, so the test may read it from its own
// thread while the bridge thread works.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "halvane/error_types.h"
#include "halvane/homekit/driver.h"

namespace halvane::test {

class FakeCharacteristic final : public homekit::BridgedCharacteristic {
 public:
  FakeCharacteristic(std::shared_ptr<std::mutex> mutex, std::string name, std::map<std::string, int> valid)
      : mutex_(std::move(mutex)), name(std::move(name)), valid_values(std::move(valid)) {}
  void set_value(const homekit::Json& value) override {
    std::lock_guard lock(*mutex_);
    if (!valid_values.empty() && value.is_number_integer()) {
      bool allowed = false;
      for (const auto& [_, number] : valid_values) allowed = allowed || number == value.get<int>();
      if (!allowed) throw halvane::ValueError("not a valid value");
    }
    value_ = value;
    sent.push_back(value);
  }
  homekit::Json value() const override {
    std::lock_guard lock(*mutex_);
    return value_;
  }
  void on_write(std::function<void(const homekit::Json&)> hook) override {
    std::lock_guard lock(*mutex_);
    hook_ = std::move(hook);
  }
  // A controller's write, as the library delivers it: call on the bridge's loop.
  void write(const homekit::Json& value) {
    std::function<void(const homekit::Json&)> hook;
    {
      std::lock_guard lock(*mutex_);
      value_ = value;
      hook = hook_;
    }
    if (hook) hook(value);
  }
  std::vector<homekit::Json> events() const {
    std::lock_guard lock(*mutex_);
    return sent;
  }

 private:
  std::shared_ptr<std::mutex> mutex_;
  homekit::Json value_;
  std::function<void(const homekit::Json&)> hook_;

 public:
  const std::string name;
  const std::map<std::string, int> valid_values;
  std::vector<homekit::Json> sent;  // every value set, in order (under the mutex)
};

class FakeAccessory final : public homekit::BridgedAccessory {
 public:
  FakeAccessory(std::shared_ptr<std::mutex> mutex, std::string name, std::int64_t aid)
      : mutex_(std::move(mutex)), name(std::move(name)), aid(aid) {}
  void set_info(const std::string& manufacturer, const std::string& model, const std::string& serial) override {
    info = {manufacturer, model, serial};
  }
  homekit::BridgedCharacteristic& add_service(const std::string& service_name, const std::string& characteristic_name,
                                              const std::map<std::string, int>& valid_values) override {
    service = service_name;
    characteristic = std::make_unique<FakeCharacteristic>(mutex_, characteristic_name, valid_values);
    return *characteristic;
  }

  std::shared_ptr<std::mutex> mutex_;
  const std::string name;
  const std::int64_t aid;
  std::vector<std::string> info;
  std::string service;
  std::unique_ptr<FakeCharacteristic> characteristic;
};

class FakeBridge final : public homekit::BridgeAccessory {
 public:
  explicit FakeBridge(std::shared_ptr<std::mutex> mutex) : mutex_(std::move(mutex)) {}
  void set_info(const std::string& manufacturer, const std::string& model, const std::string& serial) override {
    info = {manufacturer, model, serial};
  }
  void add_accessory(std::shared_ptr<homekit::BridgedAccessory> accessory, std::int64_t aid) override {
    std::lock_guard lock(*mutex_);
    if (accessories.count(aid)) throw halvane::ValueError("aid already bridged");
    accessories[aid] = std::static_pointer_cast<FakeAccessory>(accessory);
    added.push_back(aid);
  }
  void remove_accessory(std::int64_t aid) override {
    std::lock_guard lock(*mutex_);
    accessories.erase(aid);
    removed.push_back(aid);
  }
  void on_setup_message(std::function<void()> hook) override { setup_message = std::move(hook); }

  std::shared_ptr<std::mutex> mutex_;
  std::vector<std::string> info;
  std::map<std::int64_t, std::shared_ptr<FakeAccessory>> accessories;
  std::vector<std::int64_t> added;
  std::vector<std::int64_t> removed;
  std::function<void()> setup_message;
};

// How a fake driver's start ends.
// HANG holds the bridge thread itself; SUSPEND leaves the start waiting on the bridge's loop for good, as a start
// waits between its announcement's probes.
enum class StartOutcome { SERVE, LISTEN_FAILS, ANNOUNCE_FAILS, HANG, SUSPEND };

class FakeDriver final : public homekit::BridgeDriver {
 public:
  explicit FakeDriver(homekit::DriverOptions given, StartOutcome outcome)
      : options(std::move(given)), outcome(outcome), setup_code(options.setup_code) {}

  void set_setup_id(const std::string& id) override { setup_id = id; }
  void set_setup_code(const homekit::Bytes& code) override {
    std::lock_guard lock(*mutex);
    setup_code = code;
  }
  bool paired() const override {
    std::lock_guard lock(*mutex);
    return !controllers.empty();
  }
  std::vector<std::string> paired_controllers() const override {
    std::lock_guard lock(*mutex);
    return controllers;
  }
  void remove_paired_controller(const std::string& id) override {
    std::lock_guard lock(*mutex);
    removals.push_back(id);
    // Removing the last admin ("admin" in its id) takes every pairing with it.
    if (id.find("admin") != std::string::npos) {
      controllers.clear();
    } else {
      std::erase(controllers, id);
    }
  }
  std::uint16_t port() const override { return options.port; }
  std::string address() const override { return options.listen_address; }
  std::string accessories_hash() const override {
    std::lock_guard lock(*mutex);
    std::string hash;
    if (bridge) {
      for (const auto& [aid, accessory] : bridge->accessories) hash += std::to_string(aid) + accessory->name + ";";
    }
    return hash;
  }
  void set_stored_accessories_hash(const std::string& hash) override {
    std::lock_guard lock(*mutex);
    stored_hash = hash;
  }
  homekit::BridgeAccessory& make_bridge(const std::string& name) override {
    bridge_name = name;
    bridge = std::make_unique<FakeBridge>(mutex);
    return *bridge;
  }
  std::shared_ptr<homekit::BridgedAccessory> make_accessory(const std::string& name, std::int64_t aid) override {
    return std::make_shared<FakeAccessory>(mutex, name, aid);
  }
  void add_bridge() override {
    if (!std::filesystem::exists(options.state_file)) std::ofstream(options.state_file) << "{}";
    bridge_added = true;
  }
  void set_proof_guard(homekit::ProofGuard given) override {
    std::lock_guard lock(*mutex);
    guard = std::move(given);
  }
  void close_connections() override { ++connections_closed; }

  halvane::async::Awaitable<void> start() override {
    ++starts;
    if (outcome == StartOutcome::LISTEN_FAILS) {
      // Work the failed listen leaves on the loop (a server closing what it opened) holds the bridge thread a
      // moment after the failure was told.
      if (linger_s > 0) {
        boost::asio::post(options.loop->context(),
                          [linger = linger_s] { std::this_thread::sleep_for(std::chrono::duration<double>(linger)); });
      }
      throw halvane::OSError("[Errno 98] address already in use");
    }
    // Holds the bridge thread itself until the test lets it go: nothing else runs on its loop meanwhile.
    while (outcome == StartOutcome::HANG && !released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (outcome == StartOutcome::SUSPEND) {
      suspended = true;
      boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await never.async_wait(boost::asio::use_awaitable);
    }
    announced = true;
    if (outcome == StartOutcome::ANNOUNCE_FAILS) throw halvane::RuntimeError("mDNS refused: token=abc123secret");
    if (!paired() && bridge && bridge->setup_message) bridge->setup_message();
    co_return;
  }
  bool announcement_made() const override { return announced; }
  halvane::async::Awaitable<void> stop() override {
    ++stops;
    if (while_stopping) while_stopping();
    if (stop_fails) throw halvane::RuntimeError("the stop failed");
    co_return;
  }
  void stop_server() override { ++server_stops; }
  void config_changed() override { ++config_changes; }
  void persist() override { ++persists; }
  void update_advertisement() override { ++advert_updates; }

  // A controller's pair-setup proof as the library would check it: the guard decides, the code is the check.
  std::optional<homekit::Bytes> try_code(const std::string& code) {
    homekit::ProofGuard current;
    homekit::Bytes expected;
    {
      std::lock_guard lock(*mutex);
      current = guard;
      expected = setup_code;
    }
    homekit::ProofCheck check = [&](const homekit::Bytes& proof) -> std::optional<homekit::Bytes> {
      if (proof == expected) return homekit::Bytes{1, 2, 3};
      return std::nullopt;
    };
    homekit::Bytes proof(code.begin(), code.end());
    return current ? current(proof, check) : check(proof);
  }
  FakeAccessory* accessory(std::int64_t aid) {
    std::lock_guard lock(*mutex);
    auto found = bridge->accessories.find(aid);
    return found == bridge->accessories.end() ? nullptr : found->second.get();
  }
  homekit::Bytes code() const {
    std::lock_guard lock(*mutex);
    return setup_code;
  }
  // Runs `call` on the bridge's loop, as the library runs a controller's request there.
  void on_loop(std::function<void()> call) { boost::asio::post(options.loop->context(), std::move(call)); }

  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  const homekit::DriverOptions options;
  const StartOutcome outcome;
  homekit::Bytes setup_code;
  std::string setup_id;
  std::string bridge_name;
  std::unique_ptr<FakeBridge> bridge;
  std::vector<std::string> controllers;
  std::vector<std::string> removals;
  std::string stored_hash;
  homekit::ProofGuard guard;
  bool bridge_added = false;
  double linger_s = 0;
  std::atomic<bool> announced{false};
  std::atomic<bool> released{false};
  std::atomic<bool> suspended{false};
  std::atomic<bool> stop_fails{false};
  std::function<void()> while_stopping;  // runs on the bridge's loop as the driver stops; set before the stop
  std::atomic<int> starts{0}, stops{0}, server_stops{0}, config_changes{0}, persists{0}, advert_updates{0},
      connections_closed{0};
};

// The factory the bridge is given: builds fake drivers as told and keeps each.
class FakeDrivers {
 public:
  homekit::DriverFactory factory() {
    return [this](homekit::DriverOptions options) -> std::unique_ptr<homekit::BridgeDriver> {
      {
        std::lock_guard lock(mutex_);
        loops_.push_back(options.loop);
      }
      building = true;
      while (hold_build && !build_released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::lock_guard lock(mutex_);
      if (fail_build) throw halvane::OSError("the state directory is not usable");
      auto driver = std::make_unique<FakeDriver>(std::move(options), outcome);
      driver->controllers = controllers;
      driver->linger_s = linger_s;
      built_.push_back(driver.get());
      return driver;
    };
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return built_.size();
  }
  // The driver built last (valid while the bridge keeps it).
  FakeDriver& last() const {
    std::lock_guard lock(mutex_);
    return *built_.back();
  }

  // Whether every loop lent to a driver has gone, and with it all that waited on it.
  bool loops_gone() const {
    std::lock_guard lock(mutex_);
    return std::all_of(loops_.begin(), loops_.end(), [](const auto& loop) { return loop.expired(); });
  }

  StartOutcome outcome = StartOutcome::SERVE;
  bool hold_build = false;                 // each build waits for build_released
  std::atomic<bool> building{false};
  std::atomic<bool> build_released{false};
  bool fail_build = false;
  double linger_s = 0;                    // how long a failed listen keeps the bridge thread afterwards
  std::vector<std::string> controllers;  // paired at the start of each driver

 private:
  mutable std::mutex mutex_;
  std::vector<FakeDriver*> built_;
  std::vector<std::weak_ptr<homekit::BridgeLoop>> loops_;
};

}  // namespace halvane::test
