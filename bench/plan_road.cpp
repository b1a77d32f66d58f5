// The road of one plan of about 0.77 MB, as the hub takes it:
//   BM_ParsePlanAnswer  reading the answer's text into a value (bench/python_json.py sets Python's json.loads
//                       beside it on the same bytes), and BM_ParsePlanAnswerBareSimdjson simdjson's own DOM
//                       parse of it;
//   BM_PlanRoadStall    the answer read by the client, trusted, checked for age and saved to a store, while a
//                       1 ms timer ticks on the same loop: longest_busy_ms is the most processor time the loop's
//                       thread spent between two ticks (the time the road kept it from firing), longest_gap_ms the
//                       largest wall-clock gap beyond the millisecond (which a busy machine's scheduling adds to).
// With HALVANE_PLAN_ANSWER_FILE set, the answer's bytes are written there first. The store's file lies in
// $HALVANE_BENCH_DIR, else the system's temporary directory.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <simdjson.h>

#include "halvane/hash/sha256.h"
#include "halvane/http/http.h"
#include "halvane/json/json.h"
#include "halvane/signing.h"
#include "halvane/time/uuid.h"
#include "halvane_agent/client.h"
#include "halvane_agent/credential.h"
#include "halvane_agent/platform/this_process.h"
#include "halvane_agent/store.h"
#include "halvane_agent/supervisor/plan_trust.h"

namespace {

namespace async = halvane::async;
namespace service = halvane_agent::service;
namespace store = halvane_agent::store;
using halvane::json::Json;
using Clock = std::chrono::steady_clock;

const char* const HOME = "5f0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr int REVISION = 43;

struct Fixture {
  halvane::signing::KeyPair key = halvane::signing::key_pair();
  std::string answer;  // the /plan answer's body
};

const Fixture& fixture() {
  static const Fixture made = [] {
    Fixture out;
    const Json plan = halvane::bench::busy_home_plan(HOME, REVISION);
    const Json covered = service::strip_per_answer(plan);
    Json answer = Json::object();
    answer["revision"] = REVISION;
    answer["plan"] = plan;
    answer["digest"] = service::plan_digest(covered);
    answer["signature"] =
        halvane::signing::sign(out.key.seed_b64, covered, halvane::signing::Purpose{halvane::signing::SCHEDULE});
    out.answer = halvane::json::dumps(answer);
    if (const char* path = std::getenv("HALVANE_PLAN_ANSWER_FILE"); path != nullptr && *path != '\0') {
      std::ofstream(path, std::ios::binary) << out.answer;
    }
    return out;
  }();
  return made;
}

void BM_ParsePlanAnswer(benchmark::State& state) {
  const std::string& text = fixture().answer;
  for (auto _ : state) {
    Json value = halvane::json::parse(text, halvane_agent::client::MAX_ANSWER_BYTES);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["answer_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParsePlanAnswer)->Unit(benchmark::kMillisecond);

// The floor beside it: simdjson's own DOM parse of the same text, with a parser kept across reads as its
// documentation advises (the hub's reader makes nothing it does not keep).
void BM_ParsePlanAnswerBareSimdjson(benchmark::State& state) {
  const simdjson::padded_string text(fixture().answer);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element value;
    if (parser.parse(text).get(value) != simdjson::SUCCESS) {
      state.SkipWithError("simdjson refused the answer");
      return;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParsePlanAnswerBareSimdjson)->Unit(benchmark::kMillisecond);

// Answers every request with the plan answer, as the server would.
class PlanServer : public halvane::http::Transport {
 public:
  explicit PlanServer(const std::string& body) : body_(body) {}
  async::Awaitable<halvane::http::Response> send(halvane::http::Request) override {
    halvane::http::Response response;
    response.status = 200;
    response.reason = "OK";
    response.body = body_;
    co_return response;
  }
  async::Awaitable<void> close() override { co_return; }

 private:
  const std::string& body_;
};

double thread_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

std::filesystem::path bench_dir() { return halvane::bench::bench_dir("bench-plan-road"); }

// The steps of taking a plan, as the supervisor makes them: fetch and read, trust, age against the plan held,
// save. Throws when the plan is refused (the bench would measure nothing).
async::Awaitable<void> take_plan(halvane_agent::client::Client& client, store::Store& kept, const std::string& key) {
  halvane_agent::client::PlanAnswer answer = co_await client.plan();
  const auto home = *halvane::time::Uuid::parse(HOME);
  auto check = [&answer, home, &key] { return service::answer_refusal(answer, home, key); };
  const auto refused = co_await async::offload(std::move(check));
  if (refused) throw std::runtime_error("the plan was refused: " + *refused);
  {
    // Let go before saving, as the supervisor does: the plan replaced must be freed by the store's worker, not
    // by this last reference on the loop.
    const auto held = co_await kept.latest_document();
    if (held && service::older_than_held(*answer.plan, *held)) throw std::runtime_error("the plan is older");
  }
  auto plan = std::make_shared<store::HeldPlan>();
  plan->revision = answer.revision;
  plan->plan = std::move(*answer.plan);
  plan->fetched_at = std::chrono::time_point_cast<halvane::time::Instant::duration>(std::chrono::system_clock::now());
  plan->digest = std::move(answer.digest);
  plan->signature = std::move(answer.signature);
  // Handed over whole, so that the store's worker, not this loop, frees the plan once it is written.
  co_await kept.save_plan(std::move(plan));
}

// A store in a scratch directory and a client whose server answers with the plan answer, on one loop.
class Road {
 public:
  Road() : dir_(bench_dir()) {
    kept_ = async::run_until_complete(io_, store::Store::open(dir_ / store::STORE_FILE));
    halvane_agent::client::ClientOptions options;
    options.transport = std::make_shared<PlanServer>(fixture().answer);
    const auto credential = std::make_shared<const halvane_agent::credential::Credential>(
        std::string(halvane_agent::credential::TOKEN_TAG) + std::string(64, 'a'), *halvane::time::Uuid::parse(HOME),
        "Home", std::chrono::time_point_cast<halvane::time::Instant::duration>(std::chrono::system_clock::now()));
    client_ = std::make_unique<halvane_agent::client::Client>("https://agent.invalid", credential, options);
  }
  ~Road() {
    async::run_until_complete(io_, kept_.close());
    std::filesystem::remove_all(dir_);
  }

  // Takes the plan once, calling `each_ms` on the loop about every millisecond until it is taken.
  void take(const std::function<void()>& each_ms) {
    bool done = false;
    auto ticking = [&]() -> async::Awaitable<void> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      while (!done) {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
        each_ms();
      }
    };
    auto road = [&]() -> async::Awaitable<void> {
      co_await take_plan(*client_, kept_, fixture().key.public_b64);
      done = true;
    };
    auto both = [&]() -> async::Awaitable<void> {
      std::vector<async::Awaitable<void>> work;
      work.push_back(ticking());
      work.push_back(road());
      co_await async::when_all(std::move(work));
    };
    async::run_until_complete(io_, both());
  }

 private:
  std::filesystem::path dir_;
  boost::asio::io_context io_;
  store::Store kept_;
  std::unique_ptr<halvane_agent::client::Client> client_;
};

void BM_PlanRoadStall(benchmark::State& state) {
  Road road;
  double longest_gap_ms = 0;
  double longest_busy_ms = 0;
  for (auto _ : state) {
    auto last = Clock::now();
    double last_cpu = thread_cpu_ms();
    road.take([&] {
      const auto now = Clock::now();
      const double cpu = thread_cpu_ms();
      longest_gap_ms = std::max(longest_gap_ms, std::chrono::duration<double, std::milli>(now - last).count() - 1.0);
      longest_busy_ms = std::max(longest_busy_ms, cpu - last_cpu);
      last = now;
      last_cpu = cpu;
    });
  }
  state.counters["longest_busy_ms"] = longest_busy_ms;
  state.counters["longest_gap_ms"] = longest_gap_ms;
}
BENCHMARK(BM_PlanRoadStall)->Unit(benchmark::kMillisecond)->Iterations(20);

// Resident megabytes of this process: the second field of /proc/self/statm, in pages.
double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// What taking one plan and holding it adds to the resident memory of a process that had taken none: the
// answer read, trusted and saved as above, then held by the store. Only a process's first plan shows it, so run
// it on its own (--benchmark_filter=BM_PlanHeldMemory). held_mb is the growth with the plan held, peak_mb the
// most the road added while under way (sampled on the loop each millisecond).
void BM_PlanHeldMemory(benchmark::State& state) {
  // The allocator shaped as the hub's main shapes it before anything is made.
  halvane_agent::platform::tune_allocator();
  fixture();
  Road road;
  // What making the fixture left freed is given back first, so that only the road counts.
  ::malloc_trim(0);
  double held_mb = 0;
  double peak_mb = 0;
  for (auto _ : state) {
    const double before = resident_mb();
    double most = before;
    road.take([&] { most = std::max(most, resident_mb()); });
    held_mb = resident_mb() - before;
    peak_mb = std::max(most, resident_mb()) - before;
  }
  state.counters["held_mb"] = held_mb;
  state.counters["peak_mb"] = peak_mb;
}
BENCHMARK(BM_PlanHeldMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
