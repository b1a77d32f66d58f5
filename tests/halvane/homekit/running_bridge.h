// A driver of our accessory server running on a thread of its own for one test, as the bridge runs it: a
// bridge with a switch (aid 2), a button (aid 3) and an occupancy sensor (aid 4), listening on the test
// namespace's address. Writing the switch presses the button and flips the sensor, so a controller's write
// shows up as events to another controller. Each test process announces a name of its own (shards share the
// namespace).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "halvane/homekit/driver.h"
#include "support/hap_controller.h"
#include "support/hub_process.h"
#include "support/mdns_peer.h"
#include "support/test_addresses.h"

namespace halvane::test {

inline constexpr const char* TEST_CODE = "314-15-926";
inline constexpr const char* TEST_ADDRESS = OWN_ADDRESS;
// The iid of the one characteristic of each bridged accessory's own service (after the information service).
inline constexpr int SERVICE_CHARACTERISTIC_IID = 9;

class RunningBridge {
 public:
  explicit RunningBridge(std::filesystem::path state_file,
                         std::chrono::milliseconds unread_limit = homekit::DriverOptions().unread_limit)
      : state_file_(std::move(state_file)) {
    start(unread_limit);
  }
  ~RunningBridge() { stop(); }
  RunningBridge(const RunningBridge&) = delete;
  RunningBridge& operator=(const RunningBridge&) = delete;

  homekit::Driver& driver() { return *driver_; }
  std::uint16_t port() const { return port_; }
  std::string device_id() const { return driver_->state().device_id(); }
  std::vector<homekit::Value> switch_writes() {
    return on_loop([this] { return writes_; });
  }

  // Runs `job` on the driver's loop and answers its value.
  template <class F>
  auto on_loop(F job) -> decltype(job()) {
    std::promise<decltype(job())> done;
    driver_->loop().post([&] {
      if constexpr (std::is_void_v<decltype(job())>) {
        job();
        done.set_value();
      } else {
        done.set_value(job());
      }
    });
    return done.get_future().get();
  }

  void stop() {
    if (!driver_) return;
    run_on_loop(driver_->stop());
    driver_->loop().stop();
    thread_.join();
    driver_.reset();
  }

 private:
  void run_on_loop(async::Awaitable<void> work) {
    std::promise<void> done;
    boost::asio::co_spawn(driver_->loop().context(), std::move(work), [&](std::exception_ptr error) {
      if (error) {
        done.set_exception(error);
      } else {
        done.set_value();
      }
    });
    done.get_future().get();
  }

  void start(std::chrono::milliseconds unread_limit) {
    homekit::DriverOptions options;
    options.unread_limit = unread_limit;
    options.listen_address = TEST_ADDRESS;
    options.port = 0;
    options.state_file = state_file_;
    options.setup_code = homekit::to_bytes(TEST_CODE);
    driver_ = std::make_unique<homekit::Driver>(options);
    driver_->state().set_setup_id("HLV1");
    homekit::Bridge& bridge = driver_->make_bridge("Halvane Test " + unique_tag());
    bridge.set_info("Halvane", "Bridge", "0001");
    auto scene = std::make_shared<homekit::Accessory>(*driver_, "Scene", 2);
    auto& on = scene->add_service("Switch").get_characteristic("On");
    auto button = std::make_shared<homekit::Accessory>(*driver_, "Button", 3);
    auto& press = button->add_service("StatelessProgrammableSwitch")
                      .restrict_values("ProgrammableSwitchEvent", {{"SinglePress", 0}});
    auto sensor = std::make_shared<homekit::Accessory>(*driver_, "Sensor", 4);
    auto& occupied = sensor->add_service("OccupancySensor").get_characteristic("OccupancyDetected");
    on.on_write([this, &press, &occupied](const homekit::Value& value) {
      writes_.push_back(value);
      press.set_value(0);
      occupied.set_value(occupied.value() == 0 ? 1 : 0);
    });
    for (auto& accessory : {scene, button, sensor}) bridge.add_accessory(accessory);
    driver_->add_bridge();
    thread_ = std::thread([this] { driver_->loop().run(); });
    run_on_loop(driver_->start());
    port_ = driver_->http_server()->port();
  }

  std::filesystem::path state_file_;
  std::unique_ptr<homekit::Driver> driver_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::vector<homekit::Value> writes_;
};

// Runs the HomeKit controller peer over the steps and answers one result per step.
inline nlohmann::json run_controller(RunningBridge& bridge, const TempDir& dir, const nlohmann::json& steps) {
  HapController controller({TEST_ADDRESS, bridge.port(), bridge.device_id(), TEST_CODE, dir.path() / "pairing.json"},
                           steps, dir.path());
  return nlohmann::json(controller.answers());
}

}  // namespace halvane::test
