// Resident memory of the built hub following the fake agent server with the plan of a busy home (about 0.77 MB)
// kept and acknowledged and its HomeKit bridge running: rss_mb is VmRSS a few seconds after the acknowledgement,
// peak_mb the process's VmHWM, bridge_started whether the hub said its bridge started in every iteration (1) or
// not (0). Run in a network namespace of its own, as the tests are (the bridge announces itself).
// Meaningful for the default preset's build only, the one scripts/run and the container ship, configured with
// -DHALVANE_SERVER_PUBLIC_KEY_FILE=tests/keys/server_test.pub so that it trusts the fake server's plans (a
// sanitized hub carries its shadow memory, and a build for speed has more code resident). Each iteration starts a
// fresh hub on a fresh state directory. With HALVANE_BENCH_SMAPS naming a file, the hub's /proc/<pid>/smaps at
// the moment of measuring is copied there, to see which mappings (libraries, heap, arenas) the figure is made of.
//
// BM_SweepingA24 hands the same hub, with no plan, a speaker.probe order in discover mode over 198.18.0.0/24
// (HALVANE_AGENT_SPEAKER_SUBNETS), and gives its resident memory before the order (rss_mb) and its peak once the
// order's result is posted (peak_mb): the sweep's own share is the difference. Every host of the /24 is silent
// only where the namespace routes the /24 to a link whose far end never answers, as bench/sweep.cpp says; on lo
// alone every address refuses at once.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "following.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "support/fake_agent_server.h"
#include "support/serving_hub.h"
#include "support/supervisor_fakes.h"

namespace {

using halvane::json::Json;
using halvane::test::Answer;

constexpr int REVISION = 7;
// Text the hub never prints: reading its output until this shows is reading it for the whole wait.
constexpr std::string_view NEVER_PRINTED = "\x01";

struct Following : halvane::test::ServingHub {
  void TestBody() override {}
  std::string last_output;  // the end of what a hub that never acknowledged said

  void serve_plan() { halvane::bench::serve_busy_home(server_, REVISION); }

  bool bridge_started = false;  // whether the last hub measured said so

  // The hub's resident and peak megabytes once it holds the plan; none when it never acknowledged it.
  std::optional<std::pair<double, double>> measure() {
    std::filesystem::remove_all(state());
    enrol_on_disk();
    server_.clear_requests();
    server_.on("GET", "/agent/v1/wait", std::vector<Answer>{halvane::test::answered_wait(REVISION), Answer::stalled()});
    auto hub = start();
    const bool acknowledged = halvane::test::eventually(
        [&] { return !server_.requests("POST", "/agent/v1/plan/ack").empty(); }, std::chrono::seconds(60));
    std::optional<std::pair<double, double>> figures;
    if (acknowledged) {
      // The background fetches of the far sounds settle. The hub's output is read meanwhile, as the system's log
      // reads it: left in a full pipe, each line would hold the hub's event loop for up to two seconds.
      hub->printed(NEVER_PRINTED, std::chrono::seconds(3));
      figures = std::make_pair(halvane::bench::status_mb(hub->pid(), "VmRSS"),
                               halvane::bench::status_mb(hub->pid(), "VmHWM"));
      // Where the resident pages are, mapping by mapping, for whoever asks for it by naming a file.
      if (const char* keep = std::getenv("HALVANE_BENCH_SMAPS")) {
        std::ofstream(keep) << std::ifstream("/proc/" + std::to_string(hub->pid()) + "/smaps").rdbuf();
      }
    }
    hub->signal(SIGTERM);
    const auto ended = hub->wait();
    bridge_started = !halvane::test::events(ended.out, "homekit.bridge_started").empty();
    if (!figures) last_output = halvane::bench::what_it_said(ended, server_);
    return figures;
  }
};

void BM_FollowingWithPlanHeld(benchmark::State& state) {
  Following rig;
  rig.serve_plan();
  double rss = 0;
  double peak = 0;
  bool bridge_started = true;
  for (auto _ : state) {
    const auto figures = rig.measure();
    if (!figures) {
      std::fputs(rig.last_output.c_str(), stderr);
      state.SkipWithError("the hub never acknowledged the plan");
      return;
    }
    bridge_started = bridge_started && rig.bridge_started;
    rss = std::max(rss, figures->first);
    peak = std::max(peak, figures->second);
  }
  state.counters["rss_mb"] = rss;
  state.counters["peak_mb"] = peak;
  state.counters["bridge_started"] = bridge_started ? 1 : 0;
}
BENCHMARK(BM_FollowingWithPlanHeld)->Unit(benchmark::kSecond)->Iterations(3);

// The hub asked to sweep a /24 for speakers.
struct Sweeping : halvane::test::ServingHub {
  void TestBody() override {}
  std::string last_output;

  // The hub's resident megabytes before the order and its peak once the result is posted; none when it never was.
  std::optional<std::pair<double, double>> measure() {
    std::filesystem::remove_all(state());
    enrol_on_disk();
    server_.clear_requests();
    auto handed = std::make_shared<std::atomic<bool>>(false);
    server_.on("POST", "/agent/v1/status", Answer::json({{"accepts", Json::array({"orders"})}}));
    server_.on("POST", "/agent/v1/orders/claim", [handed](const halvane::test::RecordedRequest&) {
      if (handed->exchange(true)) return Answer::json({{"order", nullptr}});
      return Answer::json({{"order", {{"job_id", JOB}, {"kind", "speaker.probe"}, {"mode", "discover"}}}});
    });
    server_.on("POST", "/agent/v1/orders/*", Answer::json(Json::object()));
    auto polls = std::make_shared<std::atomic<int>>(0);
    // The hub settles first, then hears that an order waits.
    server_.on("GET", "/agent/v1/wait", [polls](const halvane::test::RecordedRequest&) {
      return (*polls)++ == 0 ? halvane::test::answered_wait(0, true).after(3.0) : Answer::stalled();
    });
    halvane::test::Environment environment = env();
    environment["HALVANE_AGENT_SPEAKER_SUBNETS"] = "198.18.0.0/24";
    auto hub = std::make_unique<halvane::test::Hub>(
        halvane::test::HubOptions{.args = {"run"}, .env = environment, .cwd = dir_.path()});
    hub->printed(NEVER_PRINTED, std::chrono::milliseconds(2500));
    const double before = halvane::bench::status_mb(hub->pid(), "VmRSS");
    const std::string route = "/agent/v1/orders/" + std::string(JOB) + "/result";
    const bool posted =
        halvane::test::eventually([&] { return !server_.requests("POST", route).empty(); }, std::chrono::seconds(60));
    std::optional<std::pair<double, double>> figures;
    if (posted) figures = std::make_pair(before, halvane::bench::status_mb(hub->pid(), "VmHWM"));
    hub->signal(SIGTERM);
    const auto ended = hub->wait();
    if (!figures) last_output = halvane::bench::what_it_said(ended, server_);
    return figures;
  }

  static constexpr const char* JOB = "6f0c1a52-7d1e-4f7e-9a4b-2c8d9e0f1a23";
};

void BM_SweepingA24(benchmark::State& state) {
  Sweeping rig;
  double rss = 0;
  double peak = 0;
  for (auto _ : state) {
    const auto figures = rig.measure();
    if (!figures) {
      std::fputs(rig.last_output.c_str(), stderr);
      state.SkipWithError("the hub never posted the sweep's result");
      return;
    }
    rss = std::max(rss, figures->first);
    peak = std::max(peak, figures->second);
  }
  state.counters["rss_mb"] = rss;
  state.counters["peak_mb"] = peak;
  state.counters["sweep_mb"] = peak - rss;
}
BENCHMARK(BM_SweepingA24)->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace

// Its own main: the tests' support library brings GoogleTest's.
BENCHMARK_MAIN();
