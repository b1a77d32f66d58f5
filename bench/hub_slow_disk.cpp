// How late the built hub's moments reach their speaker on a slow disk while it takes big plans beside them, as
// its user meets it: the hub runs under strace, which makes every fdatasync and fsync of its (and its children's)
// return the argument's milliseconds later, as a slow storage card does; it follows the fake agent server, which
// first hands it a signed plan of a moment every MOMENT_SPACING for MOMENTS moments on one Cast speaker (the
// castv2 receiver peer), the first some seconds after the plan is taken; then, from half a second after the first
// moment on, a new revision every TAKE_PERIOD of a plan of the second argument's entries holding the same moments
// (the long-poll answered with the next revision as it comes), so the hub fetches, verifies, stores and
// acknowledges plans while its moments fall due. The receiver logs every message it gets; the bench reads that
// log every POLL while it drains the hub's output, and notes the wall clock when a LOAD first shows there. Each
// moment's delay runs from its second to its LOAD so seen (the first seen at or after its second that no earlier
// moment took):
//   min_ms, p50_ms, max_ms  over the moments that played (on a slow disk min_ms holds the moment's own synced row);
//   late                    the moments more than LATE_MS past min_ms;
//   played                  the moments whose LOAD was seen over the moments due (1 when every one played);
//   taken, offered          the big revisions the hub acknowledged, and those the server named to it: a hub
//                           that cannot keep up with one every TAKE_PERIOD takes fewer than offered.
// The figures include up to POLL of the bench's looking. The fake server stands in for a machine elsewhere: its
// threads run in the idle class, so the only threads that compete with the hub are its own and the receiver's
// (taskset the benchmark to four processors to see the hub as a Raspberry Pi runs it; the hub, strace and the
// receiver inherit the set). strace only stops the hub at those two calls (a seccomp filter lets every other
// call through), and runs at 0 ms too, so that the three arguments differ in the syncs' delay alone.
// Needs strace and node with the tests' peers (tests/peers). Meaningful for the default preset's build configured
// with -DHALVANE_SERVER_PUBLIC_KEY_FILE=tests/keys/server_test.pub, run in a network namespace of its own as the
// tests are, whose addresses its speaker takes:
//   unshare -n bash -c 'scripts/namespace-network && taskset -c 0-3 build/default/bench/bench_hub_slow_disk'
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "following.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "halvane/json/json.h"
#include "halvane/time/instant.h"
#include "support/cast_peers.h"
#include "support/fake_agent_server.h"
#include "support/hub_process.h"
#include "support/serving_hub.h"
#include "support/speaker_entry.h"
#include "support/test_addresses.h"

namespace {

using halvane::json::Json;
using halvane::bench::percentile;
using halvane::test::Answer;
using halvane::test::CastPeer;
using halvane::test::media_step;
using halvane::test::wall_now;
using halvane::time::Instant;

constexpr int MOMENTS = 12;
constexpr std::chrono::seconds MOMENT_SPACING{5};
constexpr std::chrono::milliseconds TAKE_PERIOD{2000};
constexpr std::chrono::milliseconds FIRST_TAKE_AFTER{500};  // the first big revision, after the first moment
constexpr double LATE_MS = 20.0;
constexpr std::chrono::milliseconds POLL{2};
// From the hub's first long-poll to the first moment at the least: the hub takes the plan of the moments and its
// sound in that time (on the slowest disk some seconds), and then rests until the moments begin.
constexpr std::chrono::seconds LEAD{15};
// How long after its second a moment's LOAD is still waited for, the last one's included.
constexpr std::chrono::seconds STRAGGLE{10};

const std::string SPEAKER = "6f1c2f0e-9a51-4c1e-8d55-0b8b2f6a9a10";
const std::string DEVICE = "0b8b2f6a-0000-4000-8000-000000000001";
const std::string RULE = "0a3f1c52-8d1e-4c57-9a3b-2f0e5d7c9b11";
// The bench's network namespace is its own, so it takes the firing tests' speaker address.
const char* const SPEAKER_ADDRESS = halvane::test::FIRING_E2E_ADDRESSES.at(20);
// The moments' sound: the receiver never fetches it, so any bytes serve.
const std::string SOUND(4096, 'S');

// The first child of `pid` (strace's: the hub it started), or -1 when it has none yet.
pid_t first_child(pid_t pid) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = -1;
  if (!(children >> child)) return -1;
  return child;
}

double seconds_until(Instant at) { return std::chrono::duration<double>(at - wall_now()).count(); }

struct SlowDisk : halvane::test::ServingHub {
  void TestBody() override {}

  Instant first_moment{};
  std::vector<Answer> plans;  // by revision: 1 the moments' own, 2 on the big ones
  std::string last_output;

  // The moments' instants, first moment on.
  Instant moment(int n) const { return first_moment + MOMENT_SPACING * n; }
  // When the server comes to hold `revision` (the first from the start).
  Instant offered_at(std::int64_t revision) const {
    if (revision <= 1) return Instant{};
    return first_moment + FIRST_TAKE_AFTER + TAKE_PERIOD * (revision - 2);
  }
  std::int64_t last_revision() const { return static_cast<std::int64_t>(plans.size()) - 1; }
  // The revision the server holds at `now`.
  std::int64_t current(Instant now) const {
    std::int64_t revision = 1;
    while (revision < last_revision() && offered_at(revision + 1) <= now) ++revision;
    return revision;
  }

  // The plan of `entries` moments of the rule, MOMENT_SPACING apart from the first moment, on the one speaker.
  Json moments_plan(std::int64_t revision, int entries) const {
    Json plan = halvane::test::plan_with_served_sound(server_, SOUND, revision);
    plan.erase("homekit");
    plan["speakers"] = Json::array({halvane::test::speaker_entry(SPEAKER, "cast", "Kitchen", SPEAKER_ADDRESS, DEVICE)});
    Json listed = Json::array();
    for (int n = 0; n < entries; ++n) {
      Json entry = Json::object();
      entry["rule_id"] = RULE;
      entry["fire_at"] = halvane::time::utc_text(moment(n));
      entry["action"] = "announce";
      entry["skip"] = nullptr;
      entry["audio_ref"] = "a1";
      entry["speaker_ids"] = Json::array({SPEAKER});
      entry["duration_s"] = 1.0;
      listed.push_back(std::move(entry));
    }
    plan["entries"] = std::move(listed);
    return plan;
  }

  // Signs the moments' plan and every big revision the run offers, the first moment LEAD after they are ready
  // (the signing's own length estimated from one plan's).
  void sign_plans(int entries) {
    first_moment = std::chrono::ceil<std::chrono::seconds>(wall_now());
    const auto probe_began = std::chrono::steady_clock::now();
    (void)halvane::test::signed_plan_answer(2, moments_plan(2, entries));
    const auto each = std::chrono::steady_clock::now() - probe_began;
    const int big = static_cast<int>((MOMENT_SPACING * MOMENTS - FIRST_TAKE_AFTER) / TAKE_PERIOD) + 1;
    const auto signing = std::chrono::duration_cast<Instant::duration>(each * big * 3 / 2);
    first_moment = std::chrono::ceil<std::chrono::seconds>(wall_now() + signing + LEAD + std::chrono::seconds(5));
    plans.assign(static_cast<std::size_t>(big) + 2, Answer{});
    plans[1] = Answer::json(halvane::test::signed_plan_answer(1, moments_plan(1, MOMENTS)));
    for (std::int64_t revision = 2; revision <= big + 1; ++revision) {
      plans[static_cast<std::size_t>(revision)] =
          Answer::json(halvane::test::signed_plan_answer(revision, moments_plan(revision, entries)));
    }
  }

  // The server's part: the plan it holds at each request's time, the long-poll answered as soon as it holds a
  // revision newer than the hub's (at once when it does already), each acknowledgement taken.
  void serve() {
    server_.on("GET", "/media/a1.mp3", Answer::text(200, SOUND, "audio/mpeg"));
    server_.on("POST", "/agent/v1/status", Answer::json({{"accepts", Json::array()}}));
    auto ledger = std::make_shared<halvane::test::OutcomeLedger>();
    server_.on("POST", "/agent/v1/outcomes", [ledger](const halvane::test::RecordedRequest& request) {
      return Answer::json(ledger->answer(request));
    });
    server_.on("GET", "/agent/v1/plan", [this](const halvane::test::RecordedRequest&) {
      return plans[static_cast<std::size_t>(current(wall_now()))];
    });
    server_.on("GET", "/agent/v1/wait", [this](const halvane::test::RecordedRequest& request) {
      const std::size_t named = request.query.find("plan_revision=");
      const std::int64_t held = named == std::string::npos ? 0 : std::atoll(request.query.c_str() + named + 14);
      const Instant now = wall_now();
      std::int64_t next = current(now);
      Instant at = now;
      if (next <= held) {
        if (held >= last_revision()) return Answer::stalled();
        next = held + 1;
        at = offered_at(next);
      }
      Answer answer =
          Answer::json({{"plan_revision", next}, {"orders", false}, {"server_time", halvane::time::utc_text(at)}});
      return answer.after(std::max(0.0, std::chrono::duration<double>(at - now).count()));
    });
    server_.on("POST", "/agent/v1/plan/ack", [](const halvane::test::RecordedRequest& request) {
      const Instant now = wall_now();
      return halvane::test::acked_answer(request.json().value("revision", std::int64_t{0}), now,
                                         now - std::chrono::minutes(1));
    });
  }

  // The revisions the hub acknowledged.
  std::vector<std::int64_t> acknowledged() const {
    std::vector<std::int64_t> revisions;
    for (const auto& request : server_.requests("POST", "/agent/v1/plan/ack")) {
      revisions.push_back(request.json().value("revision", std::int64_t{0}));
    }
    return revisions;
  }

  // The hub under strace, each of its syncs `delay_ms` longer.
  std::unique_ptr<halvane::test::Hub> start_slowed(int delay_ms) const {
    std::vector<std::string> args = {"-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "-e", "trace=fdatasync,fsync"};
    if (delay_ms > 0) {
      args.emplace_back("-e");
      args.push_back("inject=fdatasync,fsync:delay_exit=" + std::to_string(delay_ms * 1000));
    }
    args.push_back(halvane::test::hub_program().string());
    args.emplace_back("run");
    halvane::test::Environment environment = env();
    environment["HALVANE_AGENT_PUBLISH_IP"] = halvane::test::OWN_ADDRESS;
    environment["PATH"] = "/usr/bin:/bin";
    return std::make_unique<halvane::test::Hub>(halvane::test::HubOptions{
        .args = std::move(args), .env = environment, .program = "/usr/bin/strace", .cwd = dir_.path()});
  }

  struct Figures {
    std::vector<double> delays_ms;  // of the moments that played, in order
    std::string each;               // every moment's delay, or "-" for one that did not play, and the LOADs seen
    std::size_t taken = 0;
    std::size_t offered = 0;
  };

  std::optional<Figures> measure(int delay_ms, const CastPeer& speaker) {
    enrol_on_disk();
    auto strace = start_slowed(delay_ms);
    // The hub follows once it asks for the moments' plan, and holds it once it acknowledges it.
    const bool holding = halvane::test::eventually(
        [&] { return !server_.requests("POST", "/agent/v1/plan/ack").empty(); }, std::chrono::seconds(60));
    const pid_t hub = first_child(strace->pid());
    std::optional<Figures> figures;
    if (holding && hub > 0 && seconds_until(first_moment) > 2.0) {
      std::vector<std::optional<double>> delays(MOMENTS);
      std::size_t seen = 0;
      const Instant until = moment(MOMENTS - 1) + STRAGGLE;
      while (wall_now() < until && std::ranges::any_of(delays, [](const auto& delay) { return !delay; })) {
        const std::size_t sent = speaker.loads();
        for (; seen < sent; ++seen) {
          const Instant now = wall_now();
          for (int n = 0; n < MOMENTS; ++n) {
            // A LOAD a little ahead of its second is still that moment's (none is meant to come ahead).
            if (delays[n] || moment(n) - std::chrono::seconds(1) > now) continue;
            delays[n] = std::chrono::duration<double, std::milli>(now - moment(n)).count();
            break;
          }
        }
        // Reads the hub's output meanwhile, which would otherwise fill its pipe and stall the hub.
        strace->printed("\x01", POLL);
      }
      figures.emplace();
      for (const auto& delay : delays) {
        if (delay) figures->delays_ms.push_back(*delay);
        figures->each += delay ? std::to_string(static_cast<int>(*delay + 0.5)) + " " : std::string("- ");
      }
      figures->each += "(" + std::to_string(seen) + " LOADs)";
      for (const std::int64_t revision : acknowledged()) figures->taken += revision >= 2 ? 1 : 0;
      figures->offered = static_cast<std::size_t>(std::max<std::int64_t>(0, current(wall_now()) - 1));
    }
    if (hub > 0) ::kill(hub, SIGTERM);
    const auto ended = strace->wait(std::chrono::seconds(60));
    if (!figures) last_output = halvane::bench::what_it_said(ended, server_);
    return figures;
  }
};

void BM_HubMomentsOnASlowDiskBesidePlansTaken(benchmark::State& state) {
  const int delay_ms = static_cast<int>(state.range(0));
  const int entries = static_cast<int>(state.range(1));
  SlowDisk rig;
  CastPeer speaker("cast_receiver.js", SPEAKER_ADDRESS,
                   Json{{"port", 8009},
                        {"media", Json::array({media_step("BUFFERING"), media_step("PLAYING", 100),
                                               media_step("IDLE", 500, "FINISHED")})}});
  rig.sign_plans(entries);
  rig.serve();
  halvane::bench::idle_other_threads();
  std::optional<SlowDisk::Figures> figures;
  for (auto _ : state) figures = rig.measure(delay_ms, speaker);
  if (!figures) {
    std::fputs(rig.last_output.c_str(), stderr);
    state.SkipWithError("the hub never took the moments' plan, or took it too late for them");
    return;
  }
  // Which moments came late: a big revision is named 0.5 s before each odd moment, and 1.5 s before each even one
  // but the first (when the hub keeps up with them).
  std::fprintf(stderr, "each moment's delay, ms: %s\n", figures->each.c_str());
  if (figures->delays_ms.empty()) {
    state.SkipWithError("no moment played");
    return;
  }
  const double fastest = percentile(figures->delays_ms, 0);
  state.counters["min_ms"] = fastest;
  state.counters["p50_ms"] = percentile(figures->delays_ms, 50);
  state.counters["max_ms"] = percentile(figures->delays_ms, 100);
  state.counters["late"] = static_cast<double>(
      std::ranges::count_if(figures->delays_ms, [fastest](double ms) { return ms > fastest + LATE_MS; }));
  state.counters["played"] = static_cast<double>(figures->delays_ms.size()) / MOMENTS;
  state.counters["taken"] = static_cast<double>(figures->taken);
  state.counters["offered"] = static_cast<double>(figures->offered);
}
// Each sync as it is, 100 ms and 300 ms longer, beside plans of 15,000 entries.
BENCHMARK(BM_HubMomentsOnASlowDiskBesidePlansTaken)
    ->ArgNames({"sync_delay_ms", "entries"})
    ->Args({0, 15000})
    ->Args({100, 15000})
    ->Args({300, 15000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// Its own main: the tests' support library brings GoogleTest's.
BENCHMARK_MAIN();
