// The main of the benchmark programs that run the hub's own code in their process: the allocator is shaped as the
// hub's main shapes it before anything else is made, so that no figure is taken from a process shaped unlike the
// hub (its large blocks mapped and unmapped each time, its two heaps). The programs that start the built hub
// itself have their own main.
#include <benchmark/benchmark.h>

#include "halvane_agent/platform/this_process.h"

int main(int argc, char** argv) {
  halvane_agent::platform::tune_allocator();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
