// The built hub's start as a person at the terminal meets it, beside Python's: `halvane-hub status` of an enrolled
// hub whose store a service made and keeps, against `/usr/bin/python3 -c pass` (Debian's Python starting and
// doing nothing), the two run in turn, many times, in one run:
//   status_ms, python_ms  the median wall time of one run, from its spawn to its end reaped;
//   status_to_python      the first over the second;
//   status_syncs          the syncs (fsync, fdatasync, sync_file_range, syncfs, sync, msync) of one status, counted
//                         by `strace -f` once outside the timed runs: with none, the time does not depend on what a
//                         sync costs (an SD card's 4 ms or a disk's 0.2 ms); -1 when strace cannot run.
// The store is at rest (no service running) or beside a running service (held open by this process, its
// write-ahead log holding records, as a serving hub's does). Meaningful for the default preset's build; the hub's
// AirPlay sender is absent here, so status does not start it. HALVANE_BENCH_HUB names another built hub to measure
// in place of this build's.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "halvane/json/json.h"
#include "halvane_agent/store.h"
#include "support/async_test.h"
#include "support/hub_process.h"

namespace {

namespace fs = std::filesystem;
using halvane::json::Json;

constexpr int RUNS = 40;
const std::string PYTHON = "/usr/bin/python3";
const std::string STRACE = "/usr/bin/strace";

fs::path hub() {
  const char* other = std::getenv("HALVANE_BENCH_HUB");
  return other != nullptr ? fs::path(other) : halvane::test::hub_program();
}

// Runs `program` with `args` and exactly `env`, its output dropped, to its end; answers its exit status and how
// long it took, or none when it could not start.
std::optional<std::pair<int, double>> timed_run(const fs::path& program, const std::vector<std::string>& args,
                                                const halvane::test::Environment& env) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto from = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int failed = halvane::test::spawn_child(pid, program, args, env, actions);
  ::posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
  return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, ms);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Starting {
  halvane::test::TempDir dir;
  fs::path state = dir.path() / "state";
  halvane::test::Environment env{{"HALVANE_AGENT_SERVER", "http://127.0.0.1:9"},
                                 {"HALVANE_AGENT_STATE_DIR", state.string()},
                                 {"HALVANE_AGENT_CLIAIRPLAY_PATH", "/nonexistent/cliairplay"}};
  halvane_agent::store::Store service;

  // The credential `enrol` writes and the store a service made and wrote its facts to, held open when `serving`.
  explicit Starting(bool serving) {
    fs::create_directories(state);
    std::ofstream(state / "credential") << R"({"token": "hv_ag_)" << std::string(64, 'a')
                                        << R"(", "home_id": "5f0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b", )"
                                        << R"("home_name": "Maple House", "issued_at": "2025-03-01T12:00:00+00:00"})";
    service = halvane::test::run_async(halvane_agent::store::Store::open(state / halvane_agent::store::STORE_FILE));
    halvane::test::run_async(service.set("last_contact", Json("2025-03-05T09:59:00Z")));
    halvane::test::run_async(service.set("cached_until", Json("2025-03-19T00:00:00Z")));
    if (!serving) halvane::test::run_async(service.close());
  }
  ~Starting() { halvane::test::run_async(service.close()); }

  // The syncs one status makes, as strace counts them; none when strace cannot run.
  std::optional<int> syncs() const {
    const fs::path trace = dir.path() / "status.trace";
    const auto traced = timed_run(STRACE,
                                  {"-f", "-qq", "-o", trace.string(), "-e",
                                   "trace=fsync,fdatasync,sync_file_range,syncfs,sync,msync", hub().string(), "status"},
                                  env);
    if (!traced || traced->first != 0) return std::nullopt;
    std::ifstream lines(trace);
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("+++") == std::string::npos && line.find("---") == std::string::npos) ++count;
    }
    return count;
  }
};

void starts(benchmark::State& state, bool serving) {
  Starting rig(serving);
  const auto answered = halvane::test::run_hub({.args = {"status"}, .env = rig.env, .program = hub()});
  if (answered.status != 0 || answered.out.find("Cached until:    2025-03-19T00:00:00Z") == std::string::npos) {
    state.SkipWithError(("status did not answer: " + answered.err).c_str());
    return;
  }
  std::vector<double> status_ms;
  std::vector<double> python_ms;
  for (auto _ : state) {
    for (int run = 0; run < RUNS; ++run) {
      const auto status = timed_run(hub(), {"status"}, rig.env);
      const auto python = timed_run(PYTHON, {"-c", "pass"}, {});
      if (!status || !python || status->first != 0 || python->first != 0) {
        state.SkipWithError("status or python3 failed");
        return;
      }
      status_ms.push_back(status->second);
      python_ms.push_back(python->second);
    }
  }
  state.counters["status_ms"] = median(status_ms);
  state.counters["python_ms"] = median(python_ms);
  state.counters["status_to_python"] = median(status_ms) / median(python_ms);
  state.counters["status_syncs"] = rig.syncs().value_or(-1);
}

void BM_StatusAtRest(benchmark::State& state) { starts(state, false); }
BENCHMARK(BM_StatusAtRest)->Unit(benchmark::kSecond)->Iterations(1);

void BM_StatusBesideARunningService(benchmark::State& state) { starts(state, true); }
BENCHMARK(BM_StatusBesideARunningService)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

// Its own main: the tests' support library brings GoogleTest's.
BENCHMARK_MAIN();
