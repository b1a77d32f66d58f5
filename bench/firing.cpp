// The firer's costs that matter on a small machine: one pass over three held plans of 1,000 entries each when
// nothing is due (it runs every second); the delay from a moment's fire_at to the play call on each of its
// targets, through the real journal on disk and the real media server (p99, and how far apart the targets
// start); and, in a busy home's plan, the time from the pass that finds a moment due to its first play call: the
// firer's own way there (the pass, the journal, reading the moment from the plan), the media server's check of
// the file left out.
//   BM_DueToPlayCall  one plan of 1,500 entries over the day on 4 speakers with 6 sounds; each iteration is the
//     next moment falling due, the plans read again a pass before it, so that the pass timed finds them read as
//     most of the hub's passes do (it reads them at most a minute apart). Its time is the mean to the first play
//     call, p50_ms and p99_ms the same as percentiles. The journal lies on the storage $HALVANE_BENCH_DIR
//     chooses: on a disk its synchronous writes weigh most, on tmpfs the rest of the way does.
//   BM_DueToPlayCallBesideABusyProgram  the same while a program spins on the last processor this one may use, as
//     on a small machine shared with something busy: run it on two (`taskset -c 2,3 build/default/bench/bench_firing`).
//     The way from due to play keeps the process's weight, so it stays near its figure alone.
//   BM_DueToPlayCallBesideAPlanTaken and BM_MomentsOnTheirSecondsBesidePlansTaken  a moment beside a large plan
//     taken, and moments on their seconds beside plans taken every few seconds, on a slow storage card (below).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bench_support.h"
#include "halvane/async/async.h"
#include "halvane/hash/sha256.h"
#include "halvane_agent/firing/firer.h"
#include "halvane_agent/media_server.h"
#include "halvane_agent/plans.h"

namespace {

namespace async = halvane::async;
namespace delivery = halvane::delivery;
namespace firing = halvane_agent::firing;
namespace store = halvane_agent::store;
using halvane::bench::percentile;
using halvane::json::Json;
using halvane::time::Instant;

constexpr int ENTRIES = 1000;
constexpr int PLANS = 3;
constexpr int TARGETS = 3;

// A busy home's day: 1,500 moments 57 s apart, each on two of its speakers with one of its sounds.
constexpr int BUSY_ENTRIES = 1500;
constexpr int BUSY_SPEAKERS = 4;
constexpr int BUSY_SOUNDS = 6;
constexpr std::chrono::seconds BUSY_SPACING{57};

const Instant START = halvane::time::parse_instant("2026-03-01T00:00:00Z");

class SetClock final : public async::Clock {
 public:
  // From `running_since` on, it runs on from now_ as the machine's clock does (a pass then takes time, as in the hub).
  Instant now() const override {
    if (!running_since) return now_;
    return now_ + std::chrono::duration_cast<Instant::duration>(std::chrono::steady_clock::now() - *running_since);
  }
  double monotonic() const override { return 0.0; }
  Instant now_ = START;
  std::optional<std::chrono::steady_clock::time_point> running_since;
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

// The plan of a busy home's day from `day` (or its `count` moments on, `spacing` apart), as the server sends it;
// `sounds` are the digests of the sounds held.
Json busy_day(Instant day, const std::vector<std::string>& sounds, int count = BUSY_ENTRIES,
              std::chrono::seconds spacing = BUSY_SPACING) {
  Json speakers = Json::array();
  for (int s = 0; s < BUSY_SPEAKERS; ++s) {
    speakers.push_back(Json{{"id", speaker_text(s)},
                            {"platform", "cast"},
                            {"name", "Speaker " + std::to_string(s)},
                            {"address", "198.18.0." + std::to_string(20 + s)},
                            {"identifier", "cast-" + std::to_string(s)}});
  }
  Json audio = Json::array();
  for (std::size_t k = 0; k < sounds.size(); ++k) {
    const std::string ref = "sound-" + std::to_string(k);
    audio.push_back(Json{{"ref", ref},
                         {"sha256", sounds[k]},
                         {"bytes", 64 * 1024},
                         {"url", "https://cdn.halvane.example/a/" + ref + "?expires=1740000000&sig=0"}});
  }
  Json entries = Json::array();
  for (int n = 0; n < count; ++n) {
    entries.push_back(
        Json{{"rule_id", rule_text(9, n)},
             {"fire_at", halvane::time::utc_text(day + spacing * n)},
             {"action", "announce"},
             {"speaker_ids", Json::array({speaker_text(n % BUSY_SPEAKERS), speaker_text((n + 1) % BUSY_SPEAKERS)})},
             {"audio_ref", "sound-" + std::to_string(n % static_cast<int>(sounds.size()))},
             {"volume", 5 * (n % 20)},
             {"duration_s", 4.0 + n % 30},
             {"skip", nullptr},
             {"label", "Moment " + std::to_string(n)}});
  }
  return Json{
      {"format", 2},
      {"revision", 1},
      {"built_at", halvane::time::utc_text(day)},
      {"home", {{"home_id", "5f0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b"}, {"timezone", "UTC"}, {"dnd_until", nullptr}}},
      {"entries", entries},
      {"speakers", speakers},
      {"audio", audio}};
}

// A store in a directory of its own holding `sounds` small sounds, and the firer over it, whose play calls are
// noted and answered at once. Its URLs come from the real media server, or, without one, are answered at once.
struct Rig {
  std::filesystem::path dir = halvane::bench::bench_dir("firing");
  halvane::async::Loop loop;
  SetClock clock;
  halvane_agent::config::AgentConfig config;
  store::Store db;
  std::vector<std::string> sounds;  // the digest of each
  std::unique_ptr<halvane_agent::media_server::MediaServer> media;
  std::unique_ptr<firing::Speakers> speakers;
  std::unique_ptr<halvane_agent::Refinds> refinds;
  std::unique_ptr<firing::Firer> firer;
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> calls;  // the play calls of the moment under way
  std::vector<std::optional<int>> call_volumes;               // the volume each of them asked for

  Rig(int sound_count, bool media_server, std::shared_ptr<halvane_agent::plans::Views> views = nullptr) {
    db = async::run_until_complete(loop, store::Store::open(dir / store::STORE_FILE));
    for (int k = 0; k < sound_count; ++k) {
      const std::string sound(64 * 1024, static_cast<char>('x' - k));
      const std::string sha256 = halvane::hash::sha256_hex(sound);
      const auto file = dir / (sha256 + ".mp3");
      std::ofstream(file, std::ios::binary) << sound;
      async::run_until_complete(loop, db.put_audio(sha256, file, static_cast<std::int64_t>(sound.size()), START));
      sounds.push_back(sha256);
    }
    if (media_server) media = std::make_unique<halvane_agent::media_server::MediaServer>(0, "127.0.0.1");
    speakers = std::make_unique<firing::Speakers>();
    refinds = std::make_unique<halvane_agent::Refinds>(db);
    firing::FirerOptions options;
    options.clock = &clock;
    options.views = std::move(views);
    options.play = [this](delivery::PlayRequest request) -> async::Awaitable<firing::PlayAnswer> {
      const delivery::SpeakerTarget& target = request.target;
      {
        const std::lock_guard lock(mutex);
        calls.push_back(std::chrono::steady_clock::now());
        call_volumes.push_back(request.volume);
      }
      co_return firing::PlayAnswer{delivery::PlayResult{.speaker_id = target.id, .ok = true}, std::nullopt};
    };
    auto url_for = [this](const std::string& sha256, const std::filesystem::path& path,
                          const std::vector<std::optional<std::string>>& addresses) {
      if (!media) return "http://127.0.0.1:8123/" + sha256 + ".mp3";
      return media->url_for(sha256, path, addresses);
    };
    firer = std::make_unique<firing::Firer>(config, db, url_for, *speakers, *refinds, std::move(options));
  }

  // Holds `plan` as acknowledged, handed over at `handover_at`.
  void hold(std::int64_t revision, Json plan, Instant handover_at) {
    async::run_until_complete(loop, db.save_plan(revision, std::move(plan), START));
    async::run_until_complete(loop, db.acknowledge(revision, handover_at));
  }

  // One pass at `now`, and the plays it started, to their end.
  void pass_at(Instant now) {
    clock.now_ = now;
    async::run_until_complete(loop, firer->tick());
    async::run_until_complete(loop, firer->settle());
  }

  ~Rig() {
    if (media) media->stop();
    async::run_until_complete(loop, db.close());
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// Three plans of ENTRIES moments one a second from an hour ahead, every plan's hand-over passed.
std::unique_ptr<Rig> three_plans() {
  auto rig = std::make_unique<Rig>(1, true);
  for (int p = 1; p <= PLANS; ++p) {
    rig->hold(p, plan_of(p, START + std::chrono::hours(1), rig->sounds[0]), START - std::chrono::hours(PLANS - p + 1));
  }
  return rig;
}

void BM_TickNothingDue(benchmark::State& state) {
  const auto rig = three_plans();
  async::run_until_complete(rig->loop, rig->firer->tick());  // the first pass reads the plans
  for (auto _ : state) async::run_until_complete(rig->loop, rig->firer->tick());
}
BENCHMARK(BM_TickNothingDue)->Unit(benchmark::kMicrosecond);

void BM_FireAtToPlayCall(benchmark::State& state) {
  const auto rig = three_plans();
  // The first moment reads the plans again (an hour on) and starts the media server: both once per process.
  rig->pass_at(START + std::chrono::hours(1));
  std::vector<double> delays_ms;
  std::vector<double> spreads_ms;
  int moment = 1;
  for (auto _ : state) {
    // The pass that finds the moment due begins at its fire_at; every 60 s of moments it reads the plans again.
    rig->clock.now_ = START + std::chrono::hours(1) + std::chrono::seconds(moment++);
    rig->calls.clear();
    const auto fire_at = std::chrono::steady_clock::now();
    async::run_until_complete(rig->loop, rig->firer->tick());
    async::run_until_complete(rig->loop, rig->firer->settle());
    state.PauseTiming();
    for (const auto call : rig->calls) {
      delays_ms.push_back(std::chrono::duration<double, std::milli>(call - fire_at).count());
    }
    if (!rig->calls.empty()) {
      const auto [first, last] = std::minmax_element(rig->calls.begin(), rig->calls.end());
      spreads_ms.push_back(std::chrono::duration<double, std::milli>(*last - *first).count());
    }
    state.ResumeTiming();
  }
  state.counters["p99_fire_to_play_ms"] = percentile(delays_ms, 99);
  state.counters["p99_target_spread_ms"] = percentile(spreads_ms, 99);
}
BENCHMARK(BM_FireAtToPlayCall)->Iterations(200)->Unit(benchmark::kMillisecond);

// BM_DueToPlayCall's iterations, on `rig`.
void due_to_play_call(benchmark::State& state, Rig& rig) {
  const Instant day = START + std::chrono::hours(1);
  rig.hold(1, busy_day(day, rig.sounds), START);
  rig.pass_at(day - std::chrono::seconds(1));  // reads the plan before any of its moments is due
  std::vector<double> delays_ms;
  int moment = 0;
  for (auto _ : state) {
    const Instant fire_at = day + BUSY_SPACING * moment++;
    // The pass a second before reads the plans afresh, so that the pass timed finds them read.
    rig.firer->plans_changed();
    rig.pass_at(fire_at - std::chrono::seconds(1));
    rig.calls.clear();
    rig.clock.now_ = fire_at;
    const auto due = std::chrono::steady_clock::now();
    async::run_until_complete(rig.loop, rig.firer->tick());
    async::run_until_complete(rig.loop, rig.firer->settle());
    if (rig.calls.empty()) {
      state.SkipWithError("the moment due was not played");
      break;
    }
    const auto first = *std::min_element(rig.calls.begin(), rig.calls.end());
    const std::chrono::duration<double> delay = first - due;
    state.SetIterationTime(delay.count());
    delays_ms.push_back(delay.count() * 1000.0);
  }
  state.counters["p50_ms"] = percentile(delays_ms, 50);
  state.counters["p99_ms"] = percentile(delays_ms, 99);
}
void BM_DueToPlayCall(benchmark::State& state) {
  Rig rig(BUSY_SOUNDS, false);
  due_to_play_call(state, rig);
}
BENCHMARK(BM_DueToPlayCall)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_DueToPlayCallBesideABusyProgram(benchmark::State& state) {
  const std::vector<int> cpus = halvane::bench::allowed_cpus();
  if (cpus.size() < 2) {
    state.SkipWithError("needs two processors");
    return;
  }
  Rig rig(BUSY_SOUNDS, false);
  const halvane::bench::BusyPrograms busy({cpus.back()}, 1);
  due_to_play_call(state, rig);
}
BENCHMARK(BM_DueToPlayCallBesideABusyProgram)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A moment falling due in the second a plan of TAKEN_ENTRIES moments (BUSY_ENTRIES' kind, about 3.6 MB stored) is
// taken, its store's steps as the hub takes it: the plan saved, read into its view on a worker (the audio cache's
// preparation, whose view the firer shares), the note of its acknowledgement, the answered acknowledgement with
// its facts, the plans it replaces pruned, the firer told. As in the hub, the pass that finds the moment due begins a
// second after the pass before it (which opens the moment's way ahead of it), and the take begins the argument's
// milliseconds before the pass that finds the moment due. Its time is the mean from that pass to the first play call
// (max_ms the longest); save_ms, ack_ms and prune_ms are the mean lengths of those steps of the take. On a slow
// storage card (every sync delayed: `strace -f -e inject=fdatasync:delay_exit=100000`) the take's transactions
// last a good part of a second, and the moment's own synced start a tenth.
constexpr int TAKEN_ENTRIES = 15000;

// `work`, its length in milliseconds added to `step`'s.
async::Awaitable<void> timed(std::vector<double>& step, async::Awaitable<void> work) {
  const auto began = std::chrono::steady_clock::now();
  co_await std::move(work);
  step.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
}

async::Awaitable<void> pruned(store::Store& db, Instant now) { co_await db.prune_plans(now); }

// The store's steps of taking `held`, at the rig's instant, as the hub takes a plan; each step's length in
// `steps_ms`.
async::Awaitable<void> take_plan(Rig& rig, std::shared_ptr<halvane_agent::plans::Views> views,
                                 std::shared_ptr<store::HeldPlan> held, std::map<std::string, std::vector<double>>& steps_ms) {
  const std::int64_t revision = held->revision;
  const Instant now = rig.clock.now_;
  co_await timed(steps_ms["save_ms"], rig.db.save_plan(held));
  auto read = [&held] { return std::make_shared<const halvane_agent::plans::PlanView>(*held); };
  std::shared_ptr<const halvane_agent::plans::PlanView> view = co_await async::offload(std::move(read));
  auto viewed = std::pair(views->keep_prepared(std::move(view)), std::move(held));
  co_await async::free_off_loop(std::move(viewed));
  Json note = Json::object();
  note["revision"] = revision;
  co_await rig.db.set("ack_pending", std::move(note));
  std::vector<std::pair<std::string, Json>> facts;
  facts.emplace_back("ack_pending", Json());
  co_await timed(steps_ms["ack_ms"], rig.db.acknowledge_answered(revision, now - std::chrono::seconds(2), facts));
  co_await timed(steps_ms["prune_ms"], pruned(rig.db, now));
  rig.firer->plans_changed();
}

// `take` and `pass` on the rig's loop together, to the end of both.
void together(Rig& rig, async::Awaitable<void> take, async::Awaitable<void> pass) {
  auto both = [&take, &pass]() -> async::Awaitable<void> {
    std::vector<async::Awaitable<void>> work;
    work.push_back(std::move(take));
    work.push_back(std::move(pass));
    co_await async::when_all(std::move(work));
  };
  async::run_until_complete(rig.loop, both());
}

// Each step's mean length as its counter.
void mean_steps(benchmark::State& state, const std::map<std::string, std::vector<double>>& steps_ms) {
  for (const auto& [step, lengths] : steps_ms) {
    double total = 0;
    for (const double length : lengths) total += length;
    state.counters[step] = lengths.empty() ? 0.0 : total / static_cast<double>(lengths.size());
  }
}

void BM_DueToPlayCallBesideAPlanTaken(benchmark::State& state) {
  const auto ahead_s = static_cast<double>(state.range(0)) / 1000.0;
  auto views = std::make_shared<halvane_agent::plans::Views>();
  Rig rig(BUSY_SOUNDS, false, views);
  const Instant day = START + std::chrono::hours(1);
  rig.hold(1, busy_day(day, rig.sounds), START);
  rig.pass_at(day - std::chrono::seconds(1));
  std::vector<double> delays_ms;
  std::map<std::string, std::vector<double>> steps_ms;
  std::int64_t revision = 1;
  int moment = 0;
  for (auto _ : state) {
    const Instant fire_at = day + BUSY_SPACING * moment++;
    auto held = std::make_shared<store::HeldPlan>();
    held->revision = ++revision;
    held->plan = busy_day(day, rig.sounds, TAKEN_ENTRIES);
    held->plan["revision"] = revision;
    held->fetched_at = fire_at;
    held->digest = halvane::hash::sha256_hex(std::to_string(revision));
    rig.firer->plans_changed();
    rig.pass_at(fire_at - std::chrono::seconds(1));
    rig.calls.clear();
    rig.clock.now_ = fire_at;
    auto take = [&]() -> async::Awaitable<void> {
      co_await async::sleep(firing::TICK_S - ahead_s);
      co_await take_plan(rig, views, held, steps_ms);
    };
    std::chrono::steady_clock::time_point due;
    auto pass = [&]() -> async::Awaitable<void> {
      co_await async::sleep(firing::TICK_S);
      due = std::chrono::steady_clock::now();
      co_await rig.firer->tick();
      co_await rig.firer->settle();
    };
    together(rig, take(), pass());
    if (rig.calls.empty()) {
      state.SkipWithError("the moment due was not played");
      break;
    }
    const std::chrono::duration<double> delay = *std::min_element(rig.calls.begin(), rig.calls.end()) - due;
    state.SetIterationTime(delay.count());
    delays_ms.push_back(delay.count() * 1000.0);
  }
  state.counters["max_ms"] = percentile(delays_ms, 100);
  mean_steps(state, steps_ms);
}
BENCHMARK(BM_DueToPlayCallBesideAPlanTaken)
    ->DenseRange(0, 1000, 100)
    ->Iterations(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Moments on their seconds beside plans taken, as the running hub meets them: a pass on each second of the machine's
// clock for the second argument's seconds, a moment every first argument's seconds, and, every third argument's
// seconds (none for 0), a plan of TAKEN_ENTRIES holding the same moments taken beside them (the next begun once the
// one before has ended), the first half a second in. Each moment's delay runs from the pass that finds it due to its
// first play call: min_ms (on a slow storage card the moment's own synced row), p50_ms, max_ms, and late, the
// moments more than LATE_MS past min_ms.
constexpr double LATE_MS = 20.0;

// `count` moments `spacing` apart from `day`, each asking for the volume of its place (modulo 100), which tells its
// play calls apart.
Json moments_every(Instant day, const std::vector<std::string>& sounds, int count, std::chrono::seconds spacing) {
  Json plan = busy_day(day, sounds, count, spacing);
  int n = 0;
  for (Json& entry : plan["entries"]) entry["volume"] = n++ % 100;
  return plan;
}

async::Awaitable<void> until(std::chrono::steady_clock::time_point at) {
  co_await async::sleep(std::max(0.0, std::chrono::duration<double>(at - std::chrono::steady_clock::now()).count()));
}

void BM_MomentsOnTheirSecondsBesidePlansTaken(benchmark::State& state) {
  const auto spacing = std::chrono::seconds(state.range(0));
  const int seconds = static_cast<int>(state.range(1));
  const auto period = std::chrono::duration<double>(static_cast<double>(state.range(2)));
  auto views = std::make_shared<halvane_agent::plans::Views>();
  Rig rig(BUSY_SOUNDS, false, views);
  const Instant day = START + std::chrono::hours(1);
  rig.hold(1, moments_every(day, rig.sounds, BUSY_ENTRIES, spacing), START);
  rig.pass_at(day - std::chrono::seconds(1));
  std::map<std::string, std::vector<double>> steps_ms;
  std::vector<std::chrono::steady_clock::time_point> due;  // of each moment, its pass's start
  std::int64_t revision = 1;
  for (auto _ : state) {
    const auto first = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    auto passes = [&]() -> async::Awaitable<void> {
      for (int k = 0; k < seconds; ++k) {
        co_await until(first + std::chrono::seconds(k));
        rig.clock.now_ = day + std::chrono::seconds(k);
        rig.clock.running_since = std::chrono::steady_clock::now();
        if (k % spacing.count() == 0) due.push_back(std::chrono::steady_clock::now());
        co_await rig.firer->tick();
      }
      co_await rig.firer->settle();
    };
    auto takes = [&]() -> async::Awaitable<void> {
      if (period.count() <= 0) co_return;
      for (auto at = std::chrono::duration<double>(0.5); at.count() < seconds; at += period) {
        auto made = [&rig, day, spacing] { return moments_every(day, rig.sounds, TAKEN_ENTRIES, spacing); };
        auto held = std::make_shared<store::HeldPlan>();
        held->plan = co_await async::offload(std::move(made));  // off the loop the passes run on
        held->revision = ++revision;
        held->plan["revision"] = revision;
        co_await until(first + std::chrono::duration_cast<std::chrono::steady_clock::duration>(at));
        held->fetched_at = rig.clock.now();
        held->digest = halvane::hash::sha256_hex(std::to_string(revision));
        co_await take_plan(rig, views, held, steps_ms);
      }
    };
    together(rig, takes(), passes());
  }
  std::vector<double> delays_ms(due.size(), -1.0);
  for (std::size_t c = 0; c < rig.calls.size(); ++c) {
    const std::size_t n = static_cast<std::size_t>(rig.call_volumes[c].value_or(0));
    if (n >= due.size()) continue;
    const double ms = std::chrono::duration<double, std::milli>(rig.calls[c] - due[n]).count();
    if (delays_ms[n] < 0 || ms < delays_ms[n]) delays_ms[n] = ms;
  }
  if (std::ranges::any_of(delays_ms, [](double ms) { return ms < 0; })) {
    state.SkipWithError("a moment due was not played");
    return;
  }
  const double fastest = percentile(delays_ms, 0);
  state.counters["min_ms"] = fastest;
  state.counters["p50_ms"] = percentile(delays_ms, 50);
  state.counters["max_ms"] = percentile(delays_ms, 100);
  state.counters["late"] =
      static_cast<double>(std::ranges::count_if(delays_ms, [fastest](double ms) { return ms > fastest + LATE_MS; }));
  mean_steps(state, steps_ms);
}
// A moment every 5 s beside a plan taken every 2 s or 3 s, and a moment every second with none taken.
BENCHMARK(BM_MomentsOnTheirSecondsBesidePlansTaken)
    ->Args({5, 60, 2})
    ->Args({5, 60, 3})
    ->Args({1, 60, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
