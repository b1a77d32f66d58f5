// A driver of our accessory server running on a thread of its own for one test, as the bridge runs it: a
// bridge with a switch (aid 2), a button (aid 3) and an occupancy sensor (aid 4), listening on the test
// namespace's address. Writing the switch presses the button and flips the sensor, so a controller's write
// shows up as events to another controller. Each test process announces a name of its own (shards share the
// namespace).
#pragma once

#include <unistd.h>

#include <cstdio>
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
#include "halvane/net/mdns_peer.h"

namespace halvane::tests {

inline constexpr const char* TEST_CODE = "314-15-926";
inline constexpr const char* TEST_ADDRESS = "198.18.0.1";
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

// A fresh directory for one test's files, removed with the object.
class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("halvane-hap-" + std::to_string(::getpid()) + "-" + std::to_string(++count()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  static int& count() {
    static int made = 0;
    return made;
  }
  std::filesystem::path path_;
};

// Runs tests/peers/hap_controller.js over the steps and answers one result per step.
inline nlohmann::json run_controller(RunningBridge& bridge, const TempDir& dir, const nlohmann::json& steps) {
  const auto scenario_file = dir.path() / "scenario.json";
  nlohmann::json scenario = {{"address", TEST_ADDRESS},
                             {"port", bridge.port()},
                             {"device_id", bridge.device_id()},
                             {"code", TEST_CODE},
                             {"pairing_file", (dir.path() / "pairing.json").string()},
                             {"steps", steps}};
  {
    std::FILE* file = std::fopen(scenario_file.c_str(), "w");
    const std::string text = scenario.dump();
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
  const std::string command = "node " + std::string(HALVANE_SOURCE_DIR) + "/tests/peers/hap_controller.js " +
                              scenario_file.string() + " 2>/dev/null";
  std::string output;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t read = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, read);
    EXPECT_EQ(::pclose(pipe), 0) << "the controller peer failed (is tests/peers/node_modules there?)";
  }
  const auto answers = nlohmann::json::parse(output, nullptr, false);
  EXPECT_TRUE(answers.is_array() && answers.size() == steps.size()) << output;
  return answers.is_array() && answers.size() == steps.size() ? answers : nlohmann::json(steps.size(), nlohmann::json::object());
}

}  // namespace halvane::tests
