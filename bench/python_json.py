#!/usr/bin/env python3
"""Sets the hub's reading of a 0.77 MB plan answer beside Python's json.loads and a bare simdjson DOM parse of
the same bytes, in one run.

Usage: bench/python_json.py BUILD_DIR   (the release build, e.g. build/default)

Runs BUILD_DIR/bench/bench_plan_road's BM_ParsePlanAnswer (which writes the answer's bytes to a file),
BM_ParsePlanAnswerBareSimdjson and BM_ReadPlanAnswerDocument (the reader that builds no tree), times json.loads on those bytes, and prints the three and their ratios. Each side is the best of several repetitions of
the mean time per read, so that a busy machine's worst moments count against neither.
"""
import json
import os
import subprocess
import sys
import tempfile
import timeit

REPETITIONS = 7


def bench_ms(binary, answer_path, name):
    env = dict(os.environ, HALVANE_PLAN_ANSWER_FILE=answer_path)
    run = subprocess.run(
        [binary, f"--benchmark_filter={name}$", "--benchmark_format=json",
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
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "plan_answer.json")
        hub = bench_ms(binary, path, "BM_ParsePlanAnswer")
        simdjson = bench_ms(binary, path, "BM_ParsePlanAnswerBareSimdjson")
        document = bench_ms(binary, path, "BM_ReadPlanAnswerDocument")
        with open(path, "rb") as answer:
            data = answer.read()
    python = python_ms(data)
    print(f"answer: {len(data)} bytes")
    print(f"hub json::parse:   {hub:.3f} ms")
    print(f"python json.loads: {python:.3f} ms")
    print(f"bare simdjson DOM: {simdjson:.3f} ms")
    print(f"ratio hub/python:  {hub / python:.2f}")
    print(f"ratio hub/simdjson: {hub / simdjson:.2f}")
    print(f"hub json::Document: {document:.3f} ms")
    print(f"ratio Document/python:   {document / python:.2f}")
    print(f"ratio Document/simdjson: {document / simdjson:.2f}")


if __name__ == "__main__":
    main()
