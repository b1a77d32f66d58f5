// The store's two hot paths, through the whole awaitable (hand-off to a worker, statement, answer):
//   BM_Start        the durable insert that comes before every play (synchronous FULL, so one sync per call);
//   BM_Unreported   unreported(200) over a journal of one million rows, served by the partial index.
// Each reports p50 and p99 of its own calls as counters (milliseconds). The files lie in $HALVANE_BENCH_DIR, else
// the system's temporary directory: put it on the storage the hub will use, since a tmpfs never really syncs.
#include <benchmark/benchmark.h>

#include "halvane/async/async.h"
#include "bench_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "halvane_agent/store.h"

namespace {

namespace store = halvane_agent::store;
using Clock = std::chrono::steady_clock;

std::filesystem::path bench_dir() { return halvane::bench::bench_dir("bench-store"); }

void report_percentiles(benchmark::State& state, std::vector<double>& samples_ms) {
  if (samples_ms.empty()) return;
  std::sort(samples_ms.begin(), samples_ms.end());
  const auto at = [&](double fraction) {
    return samples_ms[std::min(samples_ms.size() - 1, static_cast<std::size_t>(fraction * samples_ms.size()))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}

void BM_Start(benchmark::State& state) {
  const auto dir = bench_dir();
  halvane::async::Loop io;
  auto opened = halvane::async::run_until_complete(io, store::Store::open(dir / store::STORE_FILE));
  const auto rule = *halvane::time::Uuid::parse("0a3f1c52-8d1e-4c57-9a3b-2f0e5d7c9b11");
  auto moment = halvane::time::parse_instant(std::string_view("2026-03-01T00:00:00Z"));
  std::vector<double> samples;
  for (auto _ : state) {
    moment += std::chrono::seconds(1);
    const auto began = Clock::now();
    const bool written = halvane::async::run_until_complete(io, opened.start(rule, moment));
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    benchmark::DoNotOptimize(written);
  }
  report_percentiles(state, samples);
  halvane::async::run_until_complete(io, opened.close());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Start)->Unit(benchmark::kMillisecond)->Iterations(500);

// A journal of one million moments of 50 rules, a minute apart; the last `unreported` of them still wait for
// the server's answer (a few for a hub that reports all the time, up to every row of one that never could).
void BM_Unreported(benchmark::State& state) {
  const std::int64_t rows = 1'000'000;
  const std::int64_t unreported = state.range(0);
  const auto dir = bench_dir();
  const auto path = dir / store::STORE_FILE;
  halvane::async::Loop io;
  halvane::async::run_until_complete(io, halvane::async::run_until_complete(io, store::Store::open(path)).close());
  {
    auto raw = store::sqlite::Connection::open(path.string());
    raw.exec("PRAGMA synchronous=OFF");
    raw.execute(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1) "
        "INSERT INTO journal (rule_id, fire_at, status, attempts, results, completed_at, reported) "
        "SELECT printf('%08x-0000-4000-8000-000000000000', i % 50), "
        "strftime('%Y-%m-%dT%H:%M:%SZ', 1767225600 + (i / 50) * 60, 'unixepoch'), 'played', 1, "
        "'[{\"speaker\": \"Kitchen\", \"status\": \"played\"}]', "
        "strftime('%Y-%m-%dT%H:%M:%SZ', 1767225605 + (i / 50) * 60, 'unixepoch'), "
        "CASE WHEN i < ?1 - ?2 THEN 'accepted' END FROM n",
        {rows, unreported});
    static bool shown = false;
    if (!shown) {
      shown = true;
      for (const auto& step : raw.fetch("EXPLAIN QUERY PLAN SELECT rule_id, fire_at, status, attempts, results, "
                                        "completed_at, reported FROM journal WHERE reported IS NULL AND status != ? "
                                        "ORDER BY fire_at, rule_id LIMIT ?",
                                        {std::string("started"), std::int64_t{200}})) {
        std::fprintf(stderr, "query plan: %s\n", std::get<std::string>(step.at(3)).c_str());
      }
    }
  }
  auto opened = halvane::async::run_until_complete(io, store::Store::open(path));
  std::vector<double> samples;
  for (auto _ : state) {
    const auto began = Clock::now();
    const auto found = halvane::async::run_until_complete(io, opened.unreported(200));
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    if (found.size() != static_cast<std::size_t>(std::min<std::int64_t>(200, unreported))) {
      state.SkipWithError("unreported answered the wrong number of rows");
      break;
    }
  }
  report_percentiles(state, samples);
  halvane::async::run_until_complete(io, opened.close());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Unreported)->Arg(1'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
