// Resident memory of the built hub following the fake agent server with the plan of a busy home (about 0.77 MB)
// kept and acknowledged and its HomeKit bridge running: rss_mb is VmRSS a few seconds after the acknowledgement,
// peak_mb the process's VmHWM, bridge_started whether the hub said its bridge started in every iteration (1) or
// not (0). Run in a network namespace of its own, as the tests are (the bridge announces itself).
// Meaningful for the default preset's build only, the one scripts/run and the container ship, configured with
// -DHALVANE_SERVER_PUBLIC_KEY_FILE=tests/keys/server_test.pub so that it trusts the fake server's plans (a
// sanitized hub carries its shadow memory, and a build for speed has more code resident). Each iteration starts a
// fresh hub on a fresh state directory. With HALVANE_BENCH_SMAPS naming a file, the hub's /proc/<pid>/smaps at
// the moment of measuring is copied there, to see which mappings (libraries, heap, arenas) the figure is made of.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "following.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "halvane/hash/sha256.h"
#include "halvane/time/instant.h"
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

  void serve_plan() {
    const std::string sound(4096, 'S');
    Json plan = halvane::bench::busy_home_plan(halvane::test::HOME_ID, REVISION);
    // Every sound is the one the server serves, and every moment is still to come, so the hub fetches it once
    // and then holds the whole plan's sounds.
    server_.on("GET", "/media/a1.mp3", Answer::text(200, sound, "audio/mpeg"));
    for (Json& item : plan["audio"]) {
      item["url"] = server_.url() + "/media/a1.mp3?sig=1";
      item["sha256"] = halvane::hash::sha256_hex(sound);
      item["bytes"] = sound.size();
    }
    const auto now = std::chrono::system_clock::now();
    int minutes = 60;
    for (Json& entry : plan["entries"]) {
      entry["fire_at"] = halvane::time::utc_text(
          std::chrono::time_point_cast<halvane::time::Instant::duration>(now + std::chrono::minutes(minutes)));
      minutes += 10;
    }
    server_.on("GET", "/agent/v1/plan", Answer::json(halvane::test::signed_plan_answer(REVISION, plan)));
    halvane::bench::answer_beat_and_ack(server_, REVISION);
  }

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

}  // namespace

// Its own main: the tests' support library brings GoogleTest's.
BENCHMARK_MAIN();
