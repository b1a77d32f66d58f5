// The firer's two costs that matter on a small machine: one pass over three held plans of 1,000 entries each
// when nothing is due (it runs every second), and the delay from a moment's fire_at to the play call on each of
// its targets, through the real journal on disk and the real media server (p99, and how far apart the targets
// start).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bench_support.h"
#include "halvane/hash/sha256.h"
#include "halvane_agent/firing/firer.h"
#include "halvane_agent/media_server.h"

namespace {

namespace async = halvane::async;
namespace delivery = halvane::delivery;
namespace firing = halvane_agent::firing;
namespace store = halvane_agent::store;
using halvane::json::Json;
using halvane::time::Instant;

constexpr int ENTRIES = 1000;
constexpr int PLANS = 3;
constexpr int TARGETS = 3;

const Instant START = halvane::time::parse_instant("2026-03-01T00:00:00Z");

class SetClock final : public async::Clock {
 public:
  Instant now() const override { return now_; }
  double monotonic() const override { return 0.0; }
  Instant now_ = START;
};

std::string rule_text(int plan, int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8%03d-%012d", plan, n);
  return text;
}

std::string speaker_text(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "11111111-0000-4000-8000-%012d", n);
  return text;
}

// A plan whose entries fall one a second from `first`, each on every speaker with the one held sound.
Json plan_of(int plan, Instant first, const std::string& sha256) {
  Json entries = Json::array();
  Json ids = Json::array();
  Json speakers = Json::array();
  for (int s = 0; s < TARGETS; ++s) {
    ids.push_back(speaker_text(s));
    speakers.push_back(Json{{"id", speaker_text(s)},
                            {"platform", "cast"},
                            {"name", "Speaker " + std::to_string(s)},
                            {"address", "198.18.0." + std::to_string(10 + s)},
                            {"identifier", "cast-" + std::to_string(s)}});
  }
  for (int n = 0; n < ENTRIES; ++n) {
    entries.push_back(Json{{"rule_id", rule_text(plan, n)},
                           {"fire_at", halvane::time::utc_text(first + std::chrono::seconds(n))},
                           {"action", "announce"},
                           {"speaker_ids", ids},
                           {"audio_ref", "a1"},
                           {"skip", nullptr},
                           {"duration_s", 4.0}});
  }
  return Json{{"revision", plan},
              {"home", {{"dnd_until", nullptr}}},
              {"entries", entries},
              {"speakers", speakers},
              {"audio", Json::array({Json{{"ref", "a1"}, {"sha256", sha256}}})}};
}

struct Rig {
  std::filesystem::path dir = halvane::bench::bench_dir("firing");
  boost::asio::io_context loop;
  SetClock clock;
  halvane_agent::config::AgentConfig config;
  store::Store db;
  std::unique_ptr<halvane_agent::media_server::MediaServer> media;
  std::unique_ptr<firing::Speakers> speakers;
  std::unique_ptr<halvane_agent::Refinds> refinds;
  std::unique_ptr<firing::Firer> firer;
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> calls;  // the play calls of the moment under way

  Rig() {
    const std::string sound(64 * 1024, 'x');
    const std::string sha256 = halvane::hash::sha256_hex(sound);
    const auto file = dir / (sha256 + ".mp3");
    std::ofstream(file, std::ios::binary) << sound;
    db = async::run_until_complete(loop, store::Store::open(dir / store::STORE_FILE));
    async::run_until_complete(loop, db.put_audio(sha256, file, static_cast<std::int64_t>(sound.size()), START));
    for (int p = 1; p <= PLANS; ++p) {
      // Every plan's hand-over has passed; their entries run from an hour ahead.
      async::run_until_complete(loop, db.save_plan(p, plan_of(p, START + std::chrono::hours(1), sha256), START));
      async::run_until_complete(loop, db.acknowledge(p, START - std::chrono::hours(PLANS - p + 1)));
    }
    media = std::make_unique<halvane_agent::media_server::MediaServer>(0, "127.0.0.1");
    speakers = std::make_unique<firing::Speakers>();
    refinds = std::make_unique<halvane_agent::Refinds>(db);
    firing::FirerOptions options;
    options.clock = &clock;
    options.play = [this](delivery::SpeakerTarget target, std::string, std::optional<int>, double,
                          const delivery::RefindSettings&) -> async::Awaitable<firing::PlayAnswer> {
      {
        const std::lock_guard lock(mutex);
        calls.push_back(std::chrono::steady_clock::now());
      }
      co_return firing::PlayAnswer{delivery::PlayResult{.speaker_id = target.id, .ok = true}, std::nullopt};
    };
    auto url_for = [this](const std::string& sha256, const std::filesystem::path& path,
                          const std::vector<std::optional<std::string>>& addresses) {
      return media->url_for(sha256, path, addresses);
    };
    firer = std::make_unique<firing::Firer>(config, db, url_for, *speakers, *refinds, std::move(options));
  }

  ~Rig() {
    media->stop();
    async::run_until_complete(loop, db.close());
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

void BM_TickNothingDue(benchmark::State& state) {
  Rig rig;
  async::run_until_complete(rig.loop, rig.firer->tick());  // the first pass reads the plans
  for (auto _ : state) async::run_until_complete(rig.loop, rig.firer->tick());
}
BENCHMARK(BM_TickNothingDue)->Unit(benchmark::kMicrosecond);

void BM_FireAtToPlayCall(benchmark::State& state) {
  Rig rig;
  // The first moment reads the plans again (an hour on) and starts the media server: both once per process.
  rig.clock.now_ = START + std::chrono::hours(1);
  async::run_until_complete(rig.loop, rig.firer->tick());
  async::run_until_complete(rig.loop, rig.firer->settle());
  std::vector<double> delays_ms;
  std::vector<double> spreads_ms;
  int moment = 1;
  for (auto _ : state) {
    // The pass that finds the moment due begins at its fire_at; every 60 s of moments it reads the plans again.
    rig.clock.now_ = START + std::chrono::hours(1) + std::chrono::seconds(moment++);
    rig.calls.clear();
    const auto fire_at = std::chrono::steady_clock::now();
    async::run_until_complete(rig.loop, rig.firer->tick());
    async::run_until_complete(rig.loop, rig.firer->settle());
    state.PauseTiming();
    for (const auto call : rig.calls) {
      delays_ms.push_back(std::chrono::duration<double, std::milli>(call - fire_at).count());
    }
    if (!rig.calls.empty()) {
      const auto [first, last] = std::minmax_element(rig.calls.begin(), rig.calls.end());
      spreads_ms.push_back(std::chrono::duration<double, std::milli>(*last - *first).count());
    }
    state.ResumeTiming();
  }
  const auto p99 = [](std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * 99 / 100)];
  };
  state.counters["p99_fire_to_play_ms"] = p99(delays_ms);
  state.counters["p99_target_spread_ms"] = p99(spreads_ms);
}
BENCHMARK(BM_FireAtToPlayCall)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
