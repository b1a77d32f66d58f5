// The firer's press of a rule's HomeKit event, through the whole hand-off: the agent's loop hands the press to the
// bridge's own loop on its thread, the accessory's characteristic is set there, and the answer comes back. The
// HAP server behind the driver is a stand-in that only counts the values set, so this measures the bridge's own
// part of a press (p50 and p99 as counters, milliseconds), not the encryption and the wire.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "halvane_agent/homekit.h"

namespace {

namespace homekit = halvane_agent::homekit;
namespace async = halvane::async;
using halvane::json::Json;
using Clock = std::chrono::steady_clock;

class CountingCharacteristic final : public homekit::Characteristic {
 public:
  void set_value(const Json& value) override {
    value_ = value;
    sets.fetch_add(1);
  }
  Json value() const override { return value_; }
  void on_write(std::function<void(const Json&)>) override {}
  std::atomic<long> sets{0};

 private:
  Json value_;
};

class PlainAccessory final : public homekit::Accessory {
 public:
  void set_info(const std::string&, const std::string&, const std::string&) override {}
  homekit::Characteristic& add_service(const std::string&, const std::string&,
                                       const std::map<std::string, int>&) override {
    return characteristic;
  }
  CountingCharacteristic characteristic;
};

class PlainBridge final : public homekit::BridgeAccessory {
 public:
  void set_info(const std::string&, const std::string&, const std::string&) override {}
  void add_accessory(std::shared_ptr<homekit::Accessory> accessory, std::int64_t aid) override {
    accessories[aid] = std::move(accessory);
  }
  void remove_accessory(std::int64_t aid) override { accessories.erase(aid); }
  void on_setup_message(std::function<void()>) override {}
  std::map<std::int64_t, std::shared_ptr<homekit::Accessory>> accessories;
};

// A paired driver that serves nothing.
class StandInDriver final : public homekit::Driver {
 public:
  explicit StandInDriver(homekit::DriverOptions options) : options_(std::move(options)) {}
  void set_setup_id(const std::string&) override {}
  void set_setup_code(const homekit::Bytes&) override {}
  bool paired() const override { return true; }
  std::vector<std::string> paired_controllers() const override { return {"controller"}; }
  void remove_paired_controller(const std::string&) override {}
  std::uint16_t port() const override { return options_.port; }
  std::string address() const override { return options_.listen_address; }
  std::string accessories_hash() override { return ""; }
  void set_stored_accessories_hash(const std::string&) override {}
  homekit::BridgeAccessory& make_bridge(const std::string&) override { return bridge_; }
  std::shared_ptr<homekit::Accessory> make_accessory(const std::string&, std::int64_t) override {
    return std::make_shared<PlainAccessory>();
  }
  void add_bridge() override { std::ofstream(options_.state_file) << "{}"; }
  void set_proof_guard(homekit::ProofGuard) override {}
  void close_connections() override {}
  async::Awaitable<void> start() override { co_return; }
  bool announcement_made() const override { return true; }
  async::Awaitable<void> stop() override { co_return; }
  void stop_server() override {}
  void config_changed() override {}
  void persist() override {}
  void update_advertisement() override {}

 private:
  homekit::DriverOptions options_;
  PlainBridge bridge_;
};

async::Awaitable<void> acknowledge(halvane_agent::store::Store& store, Json plan) {
  auto now = async::system_clock().now();
  co_await store.save_plan(1, std::move(plan), now);
  co_await store.acknowledge(1, now);
}

void BM_Press(benchmark::State& state) {
  const auto dir = halvane::bench::bench_dir("bench-homekit");
  boost::asio::io_context io;
  auto store = async::run_until_complete(io, halvane_agent::store::Store::open(dir / halvane_agent::store::STORE_FILE));
  const std::string rule = "0a3f1c52-8d1e-4c57-9a3b-2f0e5d7c9b11";
  Json plan = {{"home", {{"home_id", "123e4567-e89b-12d3-a456-426614174000"}}},
               {"homekit",
                {{"pairing_code", "314-15-926"},
                 {"setup_id", "HLV1"},
                 {"prayer_windows", Json::array()},
                 {"accessories", Json::array({{{"id", rule}, {"aid", 2}, {"kind", "rule_event"}, {"name", "Fajr"},
                                               {"scene", nullptr}, {"room_id", nullptr}, {"rule_id", rule}}})}}}};
  async::run_until_complete(io, acknowledge(store, std::move(plan)));

  halvane_agent::config::AgentConfig config;
  config.state_dir = dir;
  // The client is never called: a press needs no server.
  halvane_agent::client::Client client("http://127.0.0.1:9");
  homekit::BridgeOptions options;
  options.driver_factory = [](homekit::DriverOptions given) { return std::make_unique<StandInDriver>(std::move(given)); };
  homekit::AgentBridge bridge(config, store, client, std::move(options));
  async::Task duty = async::Task::spawn(io.get_executor(), "bridge", [&] { return bridge.run(); });
  async::run_until_complete(io, [&]() -> async::Awaitable<void> {
    while (!bridge.status()) co_await async::sleep(0.001);
  }());

  const auto rule_id = *halvane::time::Uuid::parse(rule);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto began = Clock::now();
    Json answer = async::run_until_complete(io, bridge.press(rule_id));
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    benchmark::DoNotOptimize(answer);
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_ms"] = samples[samples.size() / 2];
    state.counters["p99_ms"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  }
  duty.cancel();
  async::run_until_complete(io, duty.join());
  async::run_until_complete(io, bridge.stop());
  async::run_until_complete(io, client.aclose());
  async::run_until_complete(io, store.close());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Press)->Unit(benchmark::kMillisecond)->Iterations(2000);

}  // namespace
