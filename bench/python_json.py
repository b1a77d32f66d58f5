#!/usr/bin/env python3
"""Sets the hub's reading of a plan answer beside Python's json.loads and a bare simdjson DOM parse of the same
bytes, in one run, for the busy home's plan of 1,500 entries (about 0.78 MB) and of 15,000 (about 7 MB).

Usage: bench/python_json.py BUILD_DIR   (the release build, e.g. build/default)

Runs BUILD_DIR/bench/bench_plan_road's BM_ParsePlanAnswer (which writes the answer's bytes to a file),
BM_ParsePlanAnswerBareSimdjson, BM_ReadPlanAnswerDocument (the reader that builds no tree) and
BM_TakePlanAnswerDocument (the client's reading of a plan answer: warm, with the reader's buffers kept from the
read before, and cold, after the hub's hand-back of memory), times json.loads on those bytes, and prints them and
their ratios. Each side is the best of several repetitions of the mean time per read, so that a busy machine's
worst moments count against neither. The benchmark program runs under the hub's allocator settings.
"""
import json
import os
import subprocess
import sys
import tempfile
import timeit

REPETITIONS = 7
SIZES = (1500, 15000)


def bench_ms(binary, answer_path, name):
    env = dict(os.environ, HALVANE_PLAN_ANSWER_FILE=answer_path)
    run = subprocess.run(
        [binary, f"--benchmark_filter=^{name}$", "--benchmark_format=json",
         f"--benchmark_repetitions={REPETITIONS}", "--benchmark_min_time=0.3"],
        env=env, check=True, capture_output=True, text=True)
    report = json.loads(run.stdout)
    times = [b["real_time"] for b in report["benchmarks"] if b.get("run_type") == "iteration"]
    unit = report["benchmarks"][0]["time_unit"]
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[unit]
    return min(times) * scale


def python_ms(data):
    number = max(1, int(0.3 / max(timeit.timeit(lambda: json.loads(data), number=1), 1e-6)))
    best = min(timeit.repeat(lambda: json.loads(data), number=number, repeat=REPETITIONS))
    return best / number * 1e3


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    binary = os.path.join(sys.argv[1], "bench", "bench_plan_road")
    for entries in SIZES:
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "plan_answer.json")
            hub = bench_ms(binary, path, f"BM_ParsePlanAnswer/{entries}")
            simdjson = bench_ms(binary, path, f"BM_ParsePlanAnswerBareSimdjson/{entries}")
            document = bench_ms(binary, path, f"BM_ReadPlanAnswerDocument/{entries}")
            taken = bench_ms(binary, path, f"BM_TakePlanAnswerDocument/entries:{entries}/cold:0")
            cold = bench_ms(binary, path, f"BM_TakePlanAnswerDocument/entries:{entries}/cold:1")
            with open(path, "rb") as answer:
                data = answer.read()
        python = python_ms(data)
        print(f"answer: {len(data)} bytes ({entries} entries)")
        print(f"  python json.loads:        {python:.3f} ms")
        print(f"  bare simdjson DOM:        {simdjson:.3f} ms")
        print(f"  hub json::parse:          {hub:.3f} ms  ({hub / python:.2f}x python, {hub / simdjson:.2f}x simdjson)")
        print(f"  hub json::Document:       {document:.3f} ms  "
              f"({document / python:.2f}x python, {document / simdjson:.2f}x simdjson)")
        print(f"  hub taking, as the client: {taken:.3f} ms  "
              f"({taken / python:.2f}x python, {taken / simdjson:.2f}x simdjson)")
        print(f"  the same after a hand-back: {cold:.3f} ms  "
              f"({cold / python:.2f}x python, {cold / simdjson:.2f}x simdjson)")


if __name__ == "__main__":
    main()
