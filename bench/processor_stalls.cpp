// The machine's own stalls: how long a processor is taken from a thread that never yields it, with no hub running.
// The loop's figures (bench_hub_loop) count every millisecond the loop's thread did not run as the loop's; this is
// the floor under them. On each processor the benchmark may use (taskset it as bench_hub_loop is), one thread in
// the real-time class, so that no other thread of the system takes the processor from it, reads the clock in a
// tight loop; any gap between two readings is time the processor was not its to use: an interrupt (microseconds),
// or, on a virtual machine, the host running something else on the processor it lends (milliseconds). The thread
// rests 0.1 s of each second, so the kernel's cap on real-time work never stops it.
//   longest_gap_ms   the longest gap on any processor, over the whole run;
//   gaps_over_1ms, gaps_over_2ms  how many gaps were longer, over all processors, per minute of spinning;
//   stolen_ms_per_s  the time lost in gaps over 0.1 ms, per second of spinning;
//   realtime         1 when the threads ran in the real-time class (root), else 0 (then other threads' turns
//                    count as gaps too).
// Linux only.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Stalls {
  double longest_ms = 0.0;
  long over_1ms = 0;
  long over_2ms = 0;
  double lost_ms = 0.0;
  double spun_s = 0.0;
  bool realtime = false;
};

Stalls spin_on(int processor, double seconds) {
  Stalls stalls;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(processor, &one);
  (void)pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
  sched_param realtime{};
  realtime.sched_priority = 1;
  stalls.realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &realtime) == 0;
  const auto spin_window = std::chrono::milliseconds(900);
  const auto rest = std::chrono::milliseconds(100);
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    const auto window_end = std::min(end, Clock::now() + spin_window);
    auto last = Clock::now();
    const auto window_start = last;
    while (last < window_end) {
      const auto now = Clock::now();
      const double gap_ms = std::chrono::duration<double, std::milli>(now - last).count();
      if (gap_ms > 0.1) {
        stalls.lost_ms += gap_ms;
        stalls.longest_ms = std::max(stalls.longest_ms, gap_ms);
        if (gap_ms > 1.0) ++stalls.over_1ms;
        if (gap_ms > 2.0) ++stalls.over_2ms;
      }
      last = now;
    }
    stalls.spun_s += std::chrono::duration<double>(last - window_start).count();
    std::this_thread::sleep_for(rest);
  }
  return stalls;
}

void BM_ProcessorStalls(benchmark::State& state) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  (void)sched_getaffinity(0, sizeof(allowed), &allowed);
  std::vector<int> processors;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) processors.push_back(cpu);
  }
  const double seconds = static_cast<double>(state.range(0));
  Stalls total;
  total.realtime = true;
  for (auto _ : state) {
    std::vector<Stalls> each(processors.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < processors.size(); ++i) {
      threads.emplace_back([&each, &processors, i, seconds] { each[i] = spin_on(processors[i], seconds); });
    }
    for (auto& thread : threads) thread.join();
    for (const Stalls& one : each) {
      total.longest_ms = std::max(total.longest_ms, one.longest_ms);
      total.over_1ms += one.over_1ms;
      total.over_2ms += one.over_2ms;
      total.lost_ms += one.lost_ms;
      total.spun_s += one.spun_s;
      total.realtime = total.realtime && one.realtime;
    }
  }
  const double minutes = total.spun_s / 60.0;
  state.counters["processors"] = static_cast<double>(processors.size());
  state.counters["longest_gap_ms"] = total.longest_ms;
  state.counters["gaps_over_1ms"] = minutes > 0 ? static_cast<double>(total.over_1ms) / minutes : 0.0;
  state.counters["gaps_over_2ms"] = minutes > 0 ? static_cast<double>(total.over_2ms) / minutes : 0.0;
  state.counters["stolen_ms_per_s"] = total.spun_s > 0 ? total.lost_ms / total.spun_s : 0.0;
  state.counters["realtime"] = total.realtime ? 1.0 : 0.0;
}
BENCHMARK(BM_ProcessorStalls)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
