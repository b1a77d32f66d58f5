#!/usr/bin/env python3
"""Sets the event loop's longest stretch while the built hub takes a plan beside the machine's own stalls on the same
processors, measured right after it (the next 20 s), run by run, so that a figure taken while the host was taking
processors away reads as such.

Usage: bench/loop_beside_floor.py BUILD_DIR PROCESSORS [ENTRIES] [RUNS]
  BUILD_DIR   the release build with the tests' support (bench_hub_loop needs it), e.g. build/default
  PROCESSORS  the processors both run on, as taskset takes them: "6,7" for two, "7" for one
  ENTRIES     the plan's announcements, 1500 (default) or 15000
  RUNS        how many pairs, 3 by default

Each run is one bench_hub_loop (its five iterations: its longest_stretch_ms is the longest of the five) followed by
bench_processor_stalls. Both need the rights bench_hub_loop needs (perf, the real-time class): run it as root,
inside a network namespace of its own as the tests run (bench_hub_loop's header says why), for example
  unshare -n bash -c 'ip link set lo up; ip link set lo multicast on; ip addr add 198.18.0.1/24 dev lo;
    ip route add 224.0.0.0/4 dev lo; bench/loop_beside_floor.py build/default 6,7'
"""
import json
import os
import subprocess
import sys


def run_json(command):
    run = subprocess.run(command, check=True, capture_output=True, text=True)
    return json.loads(run.stdout)["benchmarks"][0]


def main():
    if len(sys.argv) not in (3, 4, 5):
        sys.exit(__doc__)
    build, processors = sys.argv[1], sys.argv[2]
    entries = int(sys.argv[3]) if len(sys.argv) > 3 else 1500
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    pinned = ["taskset", "-c", processors]
    loop = [*pinned, os.path.join(build, "bench", "bench_hub_loop"),
            f"--benchmark_filter=^BM_HubLoopTakingPlan/{entries}/", "--benchmark_format=json"]
    floor = [*pinned, os.path.join(build, "bench", "bench_processor_stalls"), "--benchmark_format=json"]
    print(f"{entries} entries on processors {processors}")
    for run in range(1, runs + 1):
        hub = run_json(loop)
        stalls = run_json(floor)
        print(f"  run {run}: longest stretch {hub['longest_stretch_ms']:.2f} ms "
              f"(on the processor {hub['longest_busy_ms']:.2f} ms, median {hub['median_stretch_ms']:.2f} ms, "
              f"peak {hub['peak_mb']:.2f} MB); the floor: longest gap {stalls['longest_gap_ms']:.2f} ms, "
              f"{stalls['gaps_over_2ms']:.1f} gaps over 2 ms a minute"
              f"{'' if stalls['realtime'] else ' (not in the real-time class)'}",
              flush=True)


if __name__ == "__main__":
    main()
