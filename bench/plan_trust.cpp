// Trusting a plan answer of about 1 MB as the supervisor does on its event loop: the copy without the
// per-answer fields, its digest, the signature over it, and the home and revision tests; then the age test
// against a held plan of the same size. The loop fires moments every second, so this must stay short.
#include <string>

#include <benchmark/benchmark.h>

#include "halvane/json/json.h"
#include "halvane/signing.h"
#include "halvane/time/uuid.h"
#include "halvane_agent/supervisor/plan_trust.h"

namespace {

namespace supervisor = halvane_agent::supervisor;
using halvane::json::Json;

const char* const HOME = "5f0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b";

// A fortnight's plan for a busy home, grown to about 1 MB of canonical text: entries with their times, rules
// and targets, and the sounds they play, each with a signed download URL.
Json large_plan(std::int64_t revision) {
  Json entries = Json::array();
  Json audio = Json::array();
  for (int i = 0; i < 2600; ++i) {
    const std::string ref = "sound-" + std::to_string(i);
    entries.push_back(Json{{"rule_id", "0a3f1c52-8d1e-4c57-9a3b-" + std::to_string(100000000000 + i)},
                           {"fire_at", "2025-03-" + std::to_string(10 + i % 14) + "T0" + std::to_string(i % 10) + ":" +
                                           std::to_string(10 + i % 50) + ":00Z"},
                           {"audio", ref},
                           {"volume", 0.05 * (i % 20)},
                           {"speakers", Json::array({"kitchen", "living room"})},
                           {"label", "Fajr à la mosquée " + std::to_string(i)}});
    audio.push_back(
        Json{{"ref", ref},
             {"sha256", std::string(64, 'a' + i % 6)},
             {"bytes", 100000 + i},
             {"url", "https://cdn.halvane.example/a/" + ref + "?expires=1740000000&sig=" + std::string(43, 'x')}});
  }
  return Json{{"format", 2},
              {"revision", revision},
              {"built_at", "2025-03-10T00:00:00Z"},
              {"home", {{"home_id", HOME}, {"timezone", "Europe/London"}, {"dnd_until", nullptr}}},
              {"days", Json::array({"2025-03-10", "2025-03-11"})},
              {"entries", entries},
              {"speakers", Json::array()},
              {"audio", audio},
              {"homekit", {{"pairing_code", "111-22-333"}}}};
}

void BM_TrustLargePlan(benchmark::State& state) {
  const halvane::signing::KeyPair key = halvane::signing::key_pair();
  const halvane::time::Uuid home = *halvane::time::Uuid::parse(HOME);
  const Json plan = large_plan(43);
  const Json covered = supervisor::strip_per_answer(plan);
  const halvane_agent::client::PlanAnswer answer{
      43, plan, supervisor::plan_digest(covered),
      halvane::signing::sign(key.seed_b64, covered, halvane::signing::Purpose{halvane::signing::SCHEDULE})};
  const Json held = large_plan(42);
  for (auto _ : state) {
    const auto refusal = supervisor::plan_refusal(answer, home, &held, key.public_b64);
    if (refusal) state.SkipWithError("the plan was refused");
    benchmark::DoNotOptimize(refusal);
  }
  state.counters["canonical_bytes"] = static_cast<double>(halvane::json::canonical(plan).size());
}
BENCHMARK(BM_TrustLargePlan)->Unit(benchmark::kMillisecond);

}  // namespace
