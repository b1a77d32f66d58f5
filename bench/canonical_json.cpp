// Canonical writing and parsing of a plan-sized document (about 1 MB). The plan check runs canonical() on the
// event loop next to the firing tick, so this is the figure that says whether the loop stays responsive.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "halvane/json/json.h"

namespace {

using halvane::json::Json;

using halvane::bench::hex;

// An object with thousands of entries shaped like a plan's: ids, instants, signed URLs, digests, sizes, computed
// durations (floats whose shortest digits are long) and nested targets, with members in no sorted order.
Json make_plan() {
  std::mt19937_64 random(20250301);
  Json plan = Json::object();
  plan["revision"] = 48213;
  plan["home"] = hex(random, 32);
  plan["built_at"] = "2025-03-01T09:00:00+01:00";
  Json entries = Json::array();
  for (int i = 0; i < 1800; ++i) {
    char at[32];
    std::snprintf(at, sizeof at, "2025-03-%02dT%02d:%02d:00Z", 1 + i % 28, i % 24, (i * 7) % 60);
    Json entry = Json::object();
    entry["url"] =
        "https://media.example.invalid/sounds/" + std::to_string(i) + ".mp3?expires=1740819600&sig=" + hex(random, 40);
    entry["id"] =
        hex(random, 8) + "-" + hex(random, 4) + "-4" + hex(random, 3) + "-a" + hex(random, 3) + "-" + hex(random, 12);
    entry["at"] = at;
    entry["sha256"] = hex(random, 64);
    entry["size"] = static_cast<std::int64_t>(random() % 50000000);
    entry["duration_s"] = static_cast<double>(random() % 10000000) / 44100.0;
    entry["volume"] = 0.65;
    entry["title"] =
        "Morgenl\xc3\xa4uten \xe2\x80\x93 K\xc3\xbc"
        "che #" +
        std::to_string(i);
    Json targets = Json::array();
    for (int t = 0; t < 2; ++t) {
      Json target = Json::object();
      target["name"] =
          "K\xc3\xbc"
          "che " +
          std::to_string(t);
      target["kind"] = t == 0 ? "speaker" : "group";
      target["aid"] = 10 + t;
      target["options"] = Json::object({{"repeat", 1}, {"fade_s", 2.5}, {"enabled", true}});
      targets.push_back(std::move(target));
    }
    entry["targets"] = std::move(targets);
    entries.push_back(std::move(entry));
  }
  plan["entries"] = std::move(entries);
  return plan;
}

const Json& plan() {
  static const Json value = make_plan();
  return value;
}

void BM_canonical(benchmark::State& state) {
  const Json& value = plan();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = halvane::json::canonical(value);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["document_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_canonical)->Unit(benchmark::kMillisecond);

void BM_dumps(benchmark::State& state) {
  const Json& value = plan();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = halvane::json::dumps(value);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_dumps)->Unit(benchmark::kMillisecond);

void BM_parse(benchmark::State& state) {
  const std::string text = halvane::json::dumps(plan());
  for (auto _ : state) {
    Json value = halvane::json::parse(text, 16 << 20);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_parse)->Unit(benchmark::kMillisecond);

// One object with tens of thousands of members: every name must be checked against the earlier ones.
void BM_parse_wide_object(benchmark::State& state) {
  std::string text = "{";
  for (int i = 0; i < 80000; ++i) text += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  for (auto _ : state) {
    Json value = halvane::json::parse(text, 16 << 20);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_parse_wide_object)->Unit(benchmark::kMillisecond);

}  // namespace
