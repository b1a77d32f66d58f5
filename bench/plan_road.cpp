// The road of one plan, as the hub takes it (the busy home's plan of 1,500 entries, an answer of about 0.78 MB;
// the reading benchmarks also take the plan of 15,000, about 7 MB, as their argument):
//   BM_ParsePlanAnswer  reading the answer's text into a value (bench/python_json.py sets Python's json.loads
//                       beside it on the same bytes), and BM_ParsePlanAnswerBareSimdjson simdjson's own DOM
//                       parse of it;
//   BM_ReadPlanAnswerDocument  the same text read by json::Document, which builds no ordered values;
//   BM_TakePlanAnswerDocument  the same as the client reads a plan answer: Document::taking, which reads the
//                       received text where it lies and frees it; /cold:1 first gives back the reader's kept
//                       buffers and the heap's free pages (release_spare_memory and the hub's quiet hand-back of
//                       memory), as the hub's first plan read after a quiet spell is read; faults counts the pages
//                       each read took from the system;
//   BM_PlanReadingTree / BM_PlanReadingDocument  all the reading the road needs of the answer (its small
//                       members, the plan's head, the covered canonical text the digest and signature check, the
//                       stored text, and the compact text of each item of the lists a view keeps), from the
//                       parsed tree and from the Document (/1: one reading, and the resident memory it holds);
//   BM_PlanRoadStall    the answer read by the client, trusted, checked for age and saved to a store, while a
//                       1 ms timer ticks on the same loop: longest_busy_ms is the most processor time the loop's
//                       thread spent between two ticks (the time the road kept it from firing), longest_gap_ms the
//                       largest wall-clock gap beyond the millisecond (which a busy machine's scheduling adds to).
// The program runs under the hub's allocator settings (bench/main). With HALVANE_PLAN_ANSWER_FILE set, the bytes
// of each answer made are written there first (run one size at a time to keep that size's). The store's file
// lies in $HALVANE_BENCH_DIR, else the system's temporary directory.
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
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <simdjson.h>

#include "halvane/async/async.h"
#include "halvane/hash/sha256.h"
#include "halvane/http/http.h"
#include "halvane/json/document.h"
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
namespace supervisor = halvane_agent::supervisor;
namespace store = halvane_agent::store;
using halvane::json::Json;
using Clock = std::chrono::steady_clock;

const char* const HOME = "5f0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr int REVISION = 43;

struct Fixture {
  halvane::signing::KeyPair key = halvane::signing::key_pair();
  std::string answer;  // the /plan answer's body
};

constexpr int ENTRIES = 1500;

const Fixture& fixture(int entries = ENTRIES) {
  static std::map<int, Fixture> made;
  const auto found = made.find(entries);
  if (found != made.end()) return found->second;
  return made[entries] = [entries] {
    Fixture out;
    const Json plan = halvane::bench::busy_home_plan(HOME, REVISION, entries);
    const Json covered = supervisor::strip_per_answer(plan);
    Json answer = Json::object();
    answer["revision"] = REVISION;
    answer["plan"] = plan;
    answer["digest"] = supervisor::plan_digest(covered);
    answer["signature"] =
        halvane::signing::sign(out.key.seed_b64, covered, halvane::signing::Purpose{halvane::signing::SCHEDULE});
    out.answer = halvane::json::dumps(answer);
    if (const char* path = std::getenv("HALVANE_PLAN_ANSWER_FILE"); path != nullptr && *path != '\0') {
      std::ofstream(path, std::ios::binary) << out.answer;
    }
    return out;
  }();
}

std::int64_t answer_entries(const benchmark::State& state) { return state.range(0); }

// Page faults of this process so far (minor and major): each is a page taken from the system.
long page_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

void BM_ParsePlanAnswer(benchmark::State& state) {
  const std::string& text = fixture(static_cast<int>(answer_entries(state))).answer;
  for (auto _ : state) {
    Json value = halvane::json::parse(text, halvane_agent::client::MAX_ANSWER_BYTES);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["answer_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParsePlanAnswer)->Unit(benchmark::kMillisecond)->Arg(ENTRIES)->Arg(15000);

// The floor beside it: simdjson's own DOM parse of the same text, with a parser kept across reads as its
// documentation advises (the hub's reader makes nothing it does not keep).
void BM_ParsePlanAnswerBareSimdjson(benchmark::State& state) {
  const simdjson::padded_string text(fixture(static_cast<int>(answer_entries(state))).answer);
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
BENCHMARK(BM_ParsePlanAnswerBareSimdjson)->Unit(benchmark::kMillisecond)->Arg(ENTRIES)->Arg(15000);

void BM_ReadPlanAnswerDocument(benchmark::State& state) {
  const std::string& text = fixture(static_cast<int>(answer_entries(state))).answer;
  for (auto _ : state) {
    halvane::json::Document value(text, halvane_agent::client::MAX_ANSWER_BYTES);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadPlanAnswerDocument)->Unit(benchmark::kMillisecond)->Arg(ENTRIES)->Arg(15000);

// The client's reading of a plan answer: the received text (with room for simdjson's padding behind it, as the
// client receives it) taken, read where it lies and freed; the document is let go as the next one is read.
void BM_TakePlanAnswerDocument(benchmark::State& state) {
  const std::string& text = fixture(static_cast<int>(answer_entries(state))).answer;
  const bool cold = state.range(1) == 1;
  // What making the fixture left freed goes back, as the hub's memory goes back after each busy stretch.
  halvane_agent::platform::return_freed_memory();
  long faults = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string received;
    received.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    received.assign(text);
    if (cold) {
      halvane::json::release_spare_memory();
      halvane_agent::platform::return_freed_memory();
    }
    const long before = page_faults();
    state.ResumeTiming();
    halvane::json::Document value =
        halvane::json::Document::taking(std::move(received), halvane_agent::client::MAX_ANSWER_BYTES);
    benchmark::DoNotOptimize(value);
    state.PauseTiming();
    faults += page_faults() - before;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["faults"] = benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TakePlanAnswerDocument)
    ->Unit(benchmark::kMillisecond)
    ->ArgNames({"entries", "cold"})
    ->ArgsProduct({{ENTRIES, 15000}, {0, 1}});

// What the reading of a plan answer yields, whichever way it is made.
struct PlanReading {
  Json small;  // the answer less its plan
  Json head;   // the plan less its lists
  std::string covered;
  std::string stored;
  std::vector<std::string> items;
};
constexpr std::string_view ANSWER_PLAN[] = {"plan"};
constexpr std::string_view PLAN_LISTS[] = {"entries", "audio", "speakers"};
constexpr halvane::json::LeftOut COVERED[] = {{"audio", "url"}, {"homekit", "pairing_code"}};
constexpr halvane::json::DumpOptions ITEM_FORM{.ensure_ascii = false, .item_separator = ",", .key_separator = ":"};

// Resident megabytes of this process: the second field of /proc/self/statm, in pages.
double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The same once the allocator has given back the pages nothing uses: what is held.
double resident_in_use_mb() {
  ::malloc_trim(0);
  return resident_mb();
}

// With the argument 1, one reading and its memory: working_mb what it holds at its end (its working value, the
// tree or the Document, and what it yielded), yielded_mb what it yielded alone, both resident. (Giving pages back
// to measure would slow the readings timed with the argument 0.)
void count_memory(benchmark::State& state, double working_mb, double yielded_mb) {
  state.counters["working_mb"] = working_mb;
  state.counters["yielded_mb"] = yielded_mb;
  state.counters["answer_mb"] = static_cast<double>(fixture().answer.size()) / (1024.0 * 1024.0);
}

void BM_PlanReadingTree(benchmark::State& state) {
  const std::string& text = fixture().answer;
  const bool measure = state.range(0) == 1;
  double working_mb = 0;
  double yielded_mb = 0;
  for (auto _ : state) {
    const double before = measure ? resident_in_use_mb() : 0;
    PlanReading out;
    Json answer = halvane::json::parse(text, halvane_agent::client::MAX_ANSWER_BYTES);
    Json plan = std::move(answer["plan"]);
    answer.erase("plan");
    out.small = std::move(answer);
    out.head = plan;
    for (const std::string_view list : PLAN_LISTS) out.head.erase(std::string(list));
    halvane::json::append_canonical(out.covered, plan, COVERED);
    out.stored = halvane::json::dumps(plan);
    for (const std::string_view list : PLAN_LISTS) {
      for (const Json& item : plan[std::string(list)]) out.items.push_back(halvane::json::dumps(item, ITEM_FORM));
    }
    benchmark::DoNotOptimize(out);
    if (!measure) continue;
    working_mb = resident_in_use_mb() - before;
    Json().swap(plan);
    yielded_mb = resident_in_use_mb() - before;
  }
  if (measure) count_memory(state, working_mb, yielded_mb);
}
BENCHMARK(BM_PlanReadingTree)->Unit(benchmark::kMillisecond)->Arg(0);
BENCHMARK(BM_PlanReadingTree)->Unit(benchmark::kMillisecond)->Arg(1)->Iterations(1);

void BM_PlanReadingDocument(benchmark::State& state) {
  const std::string& text = fixture().answer;
  const bool measure = state.range(0) == 1;
  const std::string_view picked[] = {"fire_at", "rule_id", "volume", "ref", "id"};
  double working_mb = 0;
  double yielded_mb = 0;
  for (auto _ : state) {
    const double before = measure ? resident_in_use_mb() : 0;
    PlanReading out;
    std::optional<halvane::json::Document> read(std::in_place, text, halvane_agent::client::MAX_ANSWER_BYTES);
    halvane::json::Document& answer = *read;
    out.small = answer.without(ANSWER_PLAN);
    answer.enter("plan");
    out.head = answer.without(PLAN_LISTS);
    answer.append_canonical(out.covered, COVERED);
    out.stored = answer.dumps();
    for (const std::string_view list : PLAN_LISTS) {
      answer.for_each_item(list, picked,
                           [&](halvane::json::Document::Item&& item) { out.items.push_back(std::move(item.text)); });
    }
    benchmark::DoNotOptimize(out);
    if (!measure) continue;
    working_mb = resident_in_use_mb() - before;
    read.reset();
    yielded_mb = resident_in_use_mb() - before;
  }
  if (measure) count_memory(state, working_mb, yielded_mb);
}
BENCHMARK(BM_PlanReadingDocument)->Unit(benchmark::kMillisecond)->Arg(0);
BENCHMARK(BM_PlanReadingDocument)->Unit(benchmark::kMillisecond)->Arg(1)->Iterations(1);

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
  auto check = [&answer, home, &key] { return supervisor::answer_refusal(answer, home, key); };
  const auto refused = co_await async::offload(std::move(check));
  if (refused) throw std::runtime_error("the plan was refused: " + *refused);
  {
    // Let go before saving, as the supervisor does: the plan replaced must be freed by the store's worker, not
    // by this last reference on the loop.
    const auto held = co_await kept.latest_document();
    if (held && supervisor::older_than_held(*answer.plan, *held)) throw std::runtime_error("the plan is older");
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
  halvane::async::Loop io_;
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

// What taking one plan and holding it adds to the resident memory of a process that had taken none: the
// answer read, trusted and saved as above, then held by the store. Only a process's first plan shows it, so run
// it on its own (--benchmark_filter=BM_PlanHeldMemory). held_mb is the growth with the plan held, peak_mb the
// most the road added while under way (sampled on the loop each millisecond).
void BM_PlanHeldMemory(benchmark::State& state) {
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
