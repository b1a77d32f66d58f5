// What the hub keeps of a plan for as long as the plan governs: the view of a busy home's plan (as many sounds as
// entries), built from the plan's document as the audio cache builds it when the plan is taken.
//   BM_PlanViewFromDocument/<entries>  the time to build the view (the document read beforehand, untimed);
//     view_bytes        the heap the view holds once the document is freed: mallinfo2's bytes in use (those
//                       mapped on their own included) with the view, less the same without it;
//     build_peak_bytes  the most the C++ heap grew above the document while the view was built (the view itself
//                       and whatever its building held for a while);
//     record_bytes      the records of its entries and sounds themselves, before the texts and lists they name;
//     answer_bytes      the size of the plan's answer.
// Run with taskset on processors of their own: the figures are per iteration, averaged.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "halvane/json/document.h"
#include "halvane/json/json.h"
#include "halvane_agent/client.h"
#include "halvane_agent/plans.h"
#include "halvane_agent/store.h"

// The C++ heap as this program's allocations leave it: in use now, and the most in use since the last reset.
namespace {
std::atomic<std::size_t> in_use{0};
std::atomic<std::size_t> most_in_use{0};

void* counted(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  const std::size_t now = in_use += malloc_usable_size(block);
  std::size_t most = most_in_use.load();
  while (now > most && !most_in_use.compare_exchange_weak(most, now)) {
  }
  return block;
}

void uncounted(void* block) {
  if (block == nullptr) return;
  in_use -= malloc_usable_size(block);
  std::free(block);
}
}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { uncounted(block); }
void operator delete[](void* block) noexcept { uncounted(block); }
void operator delete(void* block, std::size_t) noexcept { uncounted(block); }
void operator delete[](void* block, std::size_t) noexcept { uncounted(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { uncounted(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { uncounted(block); }

namespace {

namespace plans = halvane_agent::plans;
namespace store = halvane_agent::store;
using halvane::json::Json;

const char* const HOME = "5f0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr int REVISION = 43;
constexpr std::string_view PLAN_LISTS[] = {"entries", "audio", "speakers"};

// The /plan answer of a busy home's plan of `entries` entries, made once per size.
const std::string& answer(int entries) {
  static std::map<int, std::string> made;
  auto [place, fresh] = made.try_emplace(entries);
  if (fresh) {
    Json body = Json::object();
    body["revision"] = REVISION;
    body["plan"] = halvane::bench::busy_home_plan(HOME, REVISION, entries);
    body["digest"] = std::string(64, '0');
    place->second = halvane::json::dumps(body);
  }
  return place->second;
}

// The plan as the client hands it on: its head, and the whole plan as its document.
store::HeldPlan taken(const std::string& text) {
  auto document = halvane::json::Document::taking(std::string(text), halvane_agent::client::MAX_ANSWER_BYTES);
  document.enter("plan");
  store::HeldPlan held;
  held.revision = REVISION;
  held.plan = document.without(PLAN_LISTS);
  held.digest = std::string(64, '0');
  held.document = std::make_shared<const halvane::json::Document>(std::move(document));
  return held;
}

std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

void BM_PlanViewFromDocument(benchmark::State& state) {
  const std::string& text = answer(static_cast<int>(state.range(0)));
  double view_bytes = 0;
  double build_peak_bytes = 0;
  std::size_t entries = 0;
  std::size_t record_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto held = std::make_unique<store::HeldPlan>(taken(text));
    const std::size_t before = in_use.load();
    most_in_use = before;
    state.ResumeTiming();
    auto view = std::make_unique<const plans::PlanView>(*held);
    state.PauseTiming();
    build_peak_bytes += static_cast<double>(most_in_use.load() - before);
    entries = view->entries().size();
    record_bytes = view->entries().size() * sizeof(plans::Moment) + view->sounds().size() * sizeof(plans::Sound);
    held.reset();
    const std::size_t with_view = heap_in_use();
    view.reset();
    view_bytes += static_cast<double>(with_view) - static_cast<double>(heap_in_use());
    state.ResumeTiming();
  }
  if (entries != static_cast<std::size_t>(state.range(0))) state.SkipWithError("the view lost entries");
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["view_bytes"] = view_bytes / iterations;
  state.counters["build_peak_bytes"] = build_peak_bytes / iterations;
  state.counters["record_bytes"] = static_cast<double>(record_bytes);
  state.counters["answer_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_PlanViewFromDocument)->Arg(1500)->Arg(15000)->Unit(benchmark::kMillisecond);

}  // namespace
