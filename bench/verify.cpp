// Checking a server's signature over a large plan: canonical writing of the whole payload and Ed25519 over its
// envelope, as the hub does on its event loop for every answered plan.
#include <string>

#include <benchmark/benchmark.h>

#include "halvane/json/json.h"
#include "halvane/signing.h"

namespace {

using halvane::json::Json;

// About 1 MB of canonical text shaped like a schedule: many events with times, texts, floats and nested members.
Json large_plan() {
  Json events = Json::array();
  for (int i = 0; events.size() < 4300; ++i) {
    events.push_back(Json{
        {"id", "evt-" + std::to_string(i) + "-6f1c1f0e-6c1b-4a43"},
        {"at", "2025-03-" + std::to_string(10 + i % 18) + "T07:" + std::to_string(10 + i % 50) + ":00Z"},
        {"sound", {{"name", "Morgen Vögel " + std::to_string(i)}, {"file", "birds-" + std::to_string(i) + ".mp3"}}},
        {"volume", 0.05 * (i % 20)},
        {"duration_s", (i * 7919 % 100000) / 44100.0},
        {"speakers", Json::array({"kitchen", "living room", i})},
        {"repeat", i % 3 == 0}});
  }
  return Json{{"plan_id", "6f1c1f0e-6c1b-4a43-9d59-2b4f3d1a7e10"}, {"revision", 42}, {"events", events}};
}

void BM_VerifyLargePlan(benchmark::State& state) {
  const halvane::signing::Purpose purpose{halvane::signing::SCHEDULE};
  const halvane::signing::KeyPair key = halvane::signing::key_pair();
  const Json plan = large_plan();
  const Json signature = halvane::signing::sign(key.seed_b64, plan, purpose);
  const std::size_t bytes = halvane::signing::canonical(plan).size();
  for (auto _ : state) {
    const bool good = halvane::signing::verify(key.public_b64, plan, signature, purpose);
    if (!good) state.SkipWithError("the signature did not verify");
    benchmark::DoNotOptimize(good);
  }
  state.counters["payload_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_VerifyLargePlan)->Unit(benchmark::kMillisecond);

}  // namespace
