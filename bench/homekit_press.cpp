// The firer's press of a rule's HomeKit event through the whole path on our HAP library: the agent's loop hands the
// press to the bridge's own loop on its thread, the accessory's characteristic is set there, and the library seals
// the event for a subscribed, verified controller, which reads and decrypts it (p50 and p99 as counters,
// milliseconds). A second benchmark keeps the same bridge idle for a minute with that controller connected and
// reports the process's CPU time over it as a share of one core.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "bench_support.h"
#include "hap_client.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "halvane/async/async.h"
#include "halvane/homekit/state.h"
#include "halvane_agent/homekit.h"

namespace {

namespace homekit = halvane_agent::homekit;
namespace hk = halvane::homekit;
namespace async = halvane::async;
using halvane::json::Json;
using Clock = std::chrono::steady_clock;

constexpr const char* ADDRESS = "127.0.0.1";
constexpr const char* RULE = "0a3f1c52-8d1e-4c57-9a3b-2f0e5d7c9b11";
// The HAP type of ProgrammableSwitchEvent, in the short form the accessory database uses for Apple's types.
constexpr const char* SWITCH_EVENT = "73";

std::uint16_t free_port() {
  halvane::async::Loop io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address(ADDRESS), 0});
  return probe.local_endpoint().port();
}

async::Awaitable<void> acknowledge(halvane_agent::store::Store& store, Json plan) {
  auto now = async::system_clock().now();
  co_await store.save_plan(1, std::move(plan), now);
  co_await store.acknowledge(1, now);
}

double cpu_seconds() {
  rusage used{};
  ::getrusage(RUSAGE_SELF, &used);
  return static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
         static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
}

// The body of a whole HTTP message.
Json body_of(const std::string& message) {
  const auto head_end = message.find("\r\n\r\n");
  return Json::parse(message.substr(head_end == std::string::npos ? message.size() : head_end + 4), nullptr, false);
}

// A hub's bridge serving one rule's event accessory on the library, already paired with one controller, which is
// connected, verified and subscribed to the rule's switch.
class PairedBridge {
 public:
  PairedBridge() : dir_(halvane::bench::bench_dir("bench-homekit-press")) {
    store_ = std::make_unique<halvane_agent::store::Store>(
        async::run_until_complete(io_, halvane_agent::store::Store::open(dir_ / halvane_agent::store::STORE_FILE)));
    Json plan = {{"home", {{"home_id", "123e4567-e89b-12d3-a456-426614174000"}, {"dnd_until", nullptr}}},
                 {"homekit",
                  {{"pairing_code", "314-15-926"},
                   {"setup_id", "HLV1"},
                   {"prayer_windows", Json::array()},
                   {"accessories", Json::array({{{"id", "0123456789abcdef0123456789abcdef"},
                                                 {"aid", 2},
                                                 {"kind", "rule_event"},
                                                 {"name", "Fajr"},
                                                 {"scene", nullptr},
                                                 {"room_id", nullptr},
                                                 {"rule_id", RULE}}})}}}};
    async::run_until_complete(io_, acknowledge(*store_, std::move(plan)));

    // The controller paired in an earlier run: its key is in the state file the driver reads back.
    {
      hk::State state(ADDRESS, 0);
      state.load_or_create(dir_ / std::string(homekit::STATE_FILE));
      state.add_paired_controller("bench", identity_.public_key, true);
      state.persist(dir_ / std::string(homekit::STATE_FILE));
    }

    halvane_agent::config::AgentConfig config;
    config.state_dir = dir_;
    config.publish_ip = ADDRESS;
    config.homekit_port = free_port();
    // The client is never called: a press needs no server.
    client_ = std::make_unique<halvane_agent::client::Client>("http://127.0.0.1:9");
    homekit::BridgeOptions options;
    options.driver_factory = halvane::homekit::make_driver;
    options.advertiser = std::shared_ptr<hk::Advertiser>(std::make_shared<halvane::bench::Silent>());
    bridge_ = std::make_unique<homekit::AgentBridge>(config, *store_, *client_, std::move(options));
    duty_ = async::Task::spawn(io_.get_executor(), "bridge", [this] { return bridge_->run(); });
    async::run_until_complete(io_, [this]() -> async::Awaitable<void> {
      while (!bridge_->status()) co_await async::sleep(0.001);
    }());

    controller_ =
        std::make_unique<halvane::bench::Controller>(ADDRESS, static_cast<std::uint16_t>(config.homekit_port));
    controller_->verify(identity_, "bench");
    controller_->send("GET /accessories HTTP/1.1\r\n\r\n");
    const Json database = body_of(controller_->message());
    int iid = 0;
    for (const Json& accessory : database.value("accessories", Json::array())) {
      if (accessory.value("aid", 0) != 2) continue;
      for (const Json& service : accessory["services"]) {
        for (const Json& characteristic : service["characteristics"]) {
          if (characteristic.value("type", "") == SWITCH_EVENT) iid = characteristic.value("iid", 0);
        }
      }
    }
    const std::string body = R"({"characteristics":[{"aid":2,"iid":)" + std::to_string(iid) + R"(,"ev":true}]})";
    controller_->send("PUT /characteristics HTTP/1.1\r\nContent-Type: application/hap+json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
    controller_->message();
  }

  ~PairedBridge() {
    controller_.reset();
    duty_.cancel();
    async::run_until_complete(io_, duty_.join());
    async::run_until_complete(io_, bridge_->stop());
    bridge_.reset();
    async::run_until_complete(io_, client_->aclose());
    async::run_until_complete(io_, store_->close());
    std::filesystem::remove_all(dir_);
  }

  halvane::async::Loop& io() { return io_; }
  homekit::AgentBridge& bridge() { return *bridge_; }
  halvane::bench::Controller& controller() { return *controller_; }

 private:
  std::filesystem::path dir_;
  halvane::async::Loop io_;
  hk::KeyPair identity_ = hk::ed25519_generate();
  std::unique_ptr<halvane_agent::store::Store> store_;
  std::unique_ptr<halvane_agent::client::Client> client_;
  std::unique_ptr<homekit::AgentBridge> bridge_;
  async::Task duty_;
  std::unique_ptr<halvane::bench::Controller> controller_;
};

void BM_PressToEncryptedEvent(benchmark::State& state) {
  PairedBridge hub;
  const auto rule_id = *halvane::time::Uuid::parse(RULE);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto began = Clock::now();
    Json answer = async::run_until_complete(hub.io(), hub.bridge().press(rule_id));
    if (answer.value("status", "") != "delivered") {
      state.SkipWithError(("the press was not delivered: " + answer.dump()).c_str());
      break;
    }
    benchmark::DoNotOptimize(hub.controller().message());
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_ms"] = samples[samples.size() / 2];
    state.counters["p99_ms"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  }
}
BENCHMARK(BM_PressToEncryptedEvent)->Unit(benchmark::kMillisecond)->Iterations(1000)->UseRealTime();

// The bridge idle for a minute (its duty watching the clock, the controller connected): the whole process's CPU.
void BM_IdleBridgeCpu(benchmark::State& state) {
  PairedBridge hub;
  for (auto _ : state) {
    const double cpu_before = cpu_seconds();
    const auto began = Clock::now();
    async::run_until_complete(hub.io(), async::sleep(60.0));
    const double wall = std::chrono::duration<double>(Clock::now() - began).count();
    state.counters["cpu_percent"] = 100.0 * (cpu_seconds() - cpu_before) / wall;
  }
}
BENCHMARK(BM_IdleBridgeCpu)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
