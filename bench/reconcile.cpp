// How long the reconciler takes to report a backlog of 1,500 finished moments (15 days of 100 moments) to the
// tests' fake server, in back-to-back calls of 200, each row marked by the answer, on a real store.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "halvane/async/async.h"
#include "halvane_agent/reconcile.h"
#include "support/fake_agent_server.h"
#include "support/hub_process.h"

namespace {

namespace async = halvane::async;
using halvane::json::Json;
using halvane_agent::reconcile::Reconciler;

// Rows recorded before each timed run, and the total the run must report: at 200 a call, seven
// full calls and one of 100.
constexpr int BACKLOG = 1500;

// Answers every lookup with an empty list and drops nothing, so the figure holds no refind work.
struct NoRefinds {
  async::Awaitable<std::vector<Json>> of(halvane::time::Uuid, halvane::time::Instant) { co_return std::vector<Json>{}; }
  async::Awaitable<void> drop(std::vector<halvane_agent::store::Moment>) { co_return; }
};

// Pads n to the twelve digits of the last group, so rule(7) ends in 000000000007 and each n gives
// its own id. The 36 characters and the terminator fit in text.
halvane::time::Uuid rule(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return *halvane::time::Uuid::parse(text);
}

void BM_ReportBacklog(benchmark::State& state) {
  halvane::test::FakeAgentServer server;
  server.on("POST", "/agent/v1/outcomes", [](const halvane::test::RecordedRequest& request) {
    Json items = Json::array();
    // Held in a named value because the loop below walks a reference into it.
    const Json body = request.json();
    for (const Json& outcome : body.at("outcomes")) {
      items.push_back({{"accepted", true},
                       {"rule_id", outcome.at("rule_id")},
                       {"fire_at", outcome.at("fire_at")},
                       {"duplicate", false}});
    }
    return halvane::test::Answer::json({{"outcomes", items}});
  });
  const auto start = halvane::time::parse_instant("2026-03-01T00:00:00Z");
  for (auto _ : state) {
    state.PauseTiming();
    // Declared first and so destroyed last, after the loop and the store whose file lies in it.
    halvane::test::TempDir dir;
    halvane::async::Loop loop;
    auto store = async::run_until_complete(
        loop, halvane_agent::store::Store::open(dir.path() / halvane_agent::store::STORE_FILE));
    for (int n = 0; n < BACKLOG; ++n) {
      // Steps of 14 minutes give about 103 moments a day; the last, n = 1499, falls 20,986 minutes
      // (some 14.6 days) after start.
      const auto fire_at = start + std::chrono::minutes(n * 14);
      async::run_until_complete(loop, store.record(rule(n), fire_at, "missed",
                                                   Json::array({{{"reason", "agent_not_running"}}}),
                                                   fire_at + std::chrono::minutes(2)));
    }
    halvane_agent::client::Client client(server.url(), std::make_shared<const halvane_agent::credential::Credential>(
                                                           "hv_ag_" + std::string(64, 'b'), rule(0), "Home", start));
    NoRefinds refinds;
    Reconciler reconciler(store, client, halvane_agent::reconcile::refinds_of(refinds));
    state.ResumeTiming();

    std::int64_t reported = 0;
    for (;;) {
      const std::int64_t settled = async::run_until_complete(loop, reconciler.report_once());
      // Zero also ends a run that stops making progress, which the count below then catches.
      if (settled == 0) break;
      reported += settled;
    }

    state.PauseTiming();
    if (reported != BACKLOG) state.SkipWithError("the backlog was not reported whole");
    // Both closes need the loop, so they run while it still exists, outside the timed part.
    async::run_until_complete(loop, client.aclose());
    async::run_until_complete(loop, store.close());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ReportBacklog)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
