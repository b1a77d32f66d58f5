// The event loop of the built hub while it takes a busy plan, as its user meets it: the hub follows the fake
// agent server, which answers the long-poll with a plan of `entries` announcements (range 1,500 and 15,000)
// whose sounds are five calls to prayer, each named by many days. From outside, `perf record` traces the main
// thread's entries into and returns from epoll_wait (the kernel's own tracepoints, so the hub runs as it would
// untraced) and the thread's switches off and back onto a processor, from the long-poll's answer until a few
// seconds after the acknowledgement:
//   longest_stretch_ms  the longest time between a return from epoll_wait and the next call of it, over the
//                       iterations (a call with no time limit, the loop looking for events between handlers,
//                       counts as a wait too: a timer due then is seen there);
//   median_stretch_ms   the median over the iterations of each one's longest stretch;
//   longest_busy_ms     the longest stretch less the time the thread was ready to run but waiting for a
//                       processor (on a loaded machine the two part): its own work, and its waits for a lock;
//   sound_gets          the sound downloads of one iteration (one per distinct sound is the mark);
//   peak_mb, answer_mb  the hub's VmHWM at the end, and the plan answer's size.
// With HALVANE_BENCH_LOOP_PROFILE naming a file, the trace also samples the thread's stacks every 0.2 ms of its
// processor time, and the traces are kept there (`perf report -i FILE`, or `perf script` for the
// samples inside the longest stretch, whose bounds the benchmark prints), each iteration's as FILE.1, FILE.2, ...),
// with the stacks of all the hub's threads beside each as FILE.1.all, ...: what a worker was doing while the
// loop waited for a lock it held (the allocator's, say) shows there.
// The fake server stands in for a machine elsewhere and perf only watches: both run in the idle class, so that
// the only threads that compete with the hub's loop for a processor are the hub's own (taskset the benchmark to
// four processors to see the hub as a Raspberry Pi runs it; the hub inherits the set).
// Needs perf and the right to trace (root). Meaningful for the default preset's build configured with
// -DHALVANE_SERVER_PUBLIC_KEY_FILE=tests/keys/server_test.pub, run in a network namespace of its own as the tests
// are (the HomeKit bridge announces itself).
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "following.h"

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "halvane/hash/sha256.h"
#include "halvane/json/json.h"
#include "halvane/time/instant.h"
#include "support/fake_agent_server.h"
#include "support/serving_hub.h"
#include "support/supervisor_fakes.h"

namespace {

using halvane::json::Json;
using halvane::test::Answer;

constexpr int REVISION = 7;
constexpr int SOUNDS = 5;
// Long enough for the hub to have settled after its start (and the tracing to have begun) before the plan is
// named.
constexpr double WAIT_ANSWER_AFTER_S = 2.0;

// `perf record` of the thread's epoll_wait calls into `data`, from now until stop().
class Tracing {
 public:
  Tracing(pid_t thread, const std::string& data, bool profile) {
    const std::string tid = std::to_string(thread);
    std::vector<std::string> args = {"perf", "record",
                                     "-q",   "--switch-events",
                                     "-e",   "syscalls:sys_enter_epoll_wait",
                                     "-e",   "syscalls:sys_exit_epoll_wait",
                                     "-t",   tid,
                                     "-o",   data};
    if (profile) {
      // The other threads' stacks too, in a trace of their own, to see what a thread the loop waits on is doing.
      std::vector<std::string> all = {
          "perf", "record", "-q", "-e",         "cpu-clock/period=200000/", "--call-graph", "dwarf,8192", "-m", "8M",
          "-p",   tid,      "-o", data + ".all"};
      others_ = spawn(all);
      // Stacks for the samples only: with a stack copied at every epoll_wait too, the trace loses events.
      for (const char* arg : {"-e", "cpu-clock/period=200000,call-graph=dwarf,stack-size=8192/", "-m", "8M"}) {
        args.emplace_back(arg);
      }
    }
    pid_ = spawn(args);
  }
  ~Tracing() { stop(); }
  Tracing(const Tracing&) = delete;
  Tracing& operator=(const Tracing&) = delete;
  bool started() const { return pid_ > 0; }
  void stop() {
    for (pid_t* perf : {&pid_, &others_}) {
      if (*perf <= 0) continue;
      ::kill(*perf, SIGINT);
      int status = 0;
      ::waitpid(*perf, &status, 0);
      *perf = -1;
    }
  }

 private:
  // perf runs in the idle class: the observer must not take the loop's processor.
  static pid_t spawn(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSCHEDULER);
    ::posix_spawnattr_setschedpolicy(&attributes, SCHED_IDLE);
    const sched_param none{};
    ::posix_spawnattr_setschedparam(&attributes, &none);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "perf", nullptr, &attributes, argv.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    return spawned == 0 ? pid : -1;
  }

  pid_t pid_ = -1;
  pid_t others_ = -1;
};

struct Stretch {
  double wall_ms = 0;  // from a return from epoll_wait to the next call
  double busy_ms = 0;  // of which the thread was not waiting for a processor
  double from = 0;     // the trace's own time stamps of its bounds, in seconds
  double to = 0;
};

// The longest stretch between a return from epoll_wait and the next entry in a trace, and the one with the most
// processor time (often the same).
std::pair<Stretch, Stretch> longest_stretches(const std::string& data) {
  const std::string command = "perf script -i " + data + " -F time,event --show-switch-events 2>/dev/null";
  std::FILE* script = ::popen(command.c_str(), "r");
  if (script == nullptr) return {};
  Stretch longest;
  Stretch busiest;
  double returned = -1;
  double off_since = -1;  // when the thread was put off its processor, ready to run, within the current stretch
  double off = 0;         // the time it spent so in the current stretch so far
  char line[512];
  while (std::fgets(line, sizeof line, script) != nullptr) {
    double at = 0;
    if (std::sscanf(line, " %lf:", &at) != 1) continue;
    const std::string text(line);
    if (text.find("PERF_RECORD_SWITCH OUT") != std::string::npos) {
      // Only a pre-emption: a thread that left to wait (for a lock, a page) was held up by the hub itself.
      if (returned >= 0 && text.find("preempt") != std::string::npos) off_since = at;
    } else if (text.find("PERF_RECORD_SWITCH IN") != std::string::npos) {
      if (returned >= 0 && off_since >= 0) off += at - off_since;
      off_since = -1;
    } else if (text.find("sys_exit_epoll_wait") != std::string::npos) {
      returned = at;
      off = 0;
      off_since = -1;
    } else if (text.find("sys_enter_epoll_wait") != std::string::npos && returned >= 0) {
      const Stretch stretch{(at - returned) * 1e3, (at - returned - off) * 1e3, returned, at};
      if (stretch.wall_ms > longest.wall_ms) longest = stretch;
      if (stretch.busy_ms > busiest.busy_ms) busiest = stretch;
      returned = -1;
    }
  }
  ::pclose(script);
  return {longest, busiest};
}

struct Taking : halvane::test::ServingHub {
  void TestBody() override {}
  std::string answer_text;
  std::string last_output;

  void serve_plan(int entries) {
    Json plan = halvane::bench::busy_home_plan(halvane::test::HOME_ID, REVISION, entries);
    std::vector<std::string> digests;
    for (int sound = 0; sound < SOUNDS; ++sound) {
      const std::string body(4096 + sound, static_cast<char>('A' + sound));
      const std::string path = "/media/call" + std::to_string(sound) + ".mp3";
      server_.on("GET", path, Answer::text(200, body, "audio/mpeg"));
      digests.push_back(halvane::hash::sha256_hex(body));
    }
    int at = 0;
    for (Json& item : plan["audio"]) {
      const int sound = at % SOUNDS;
      item["url"] = server_.url() + "/media/call" + std::to_string(sound) + ".mp3?sig=" + std::to_string(at);
      item["sha256"] = digests[sound];
      item["bytes"] = 4096 + sound;
      ++at;
    }
    // Spread over ten days from an hour on, whatever their number.
    const auto now = std::chrono::system_clock::now();
    const auto step = std::chrono::seconds(864000) / entries;
    at = 0;
    for (Json& entry : plan["entries"]) {
      entry["fire_at"] = halvane::time::utc_text(std::chrono::time_point_cast<halvane::time::Instant::duration>(
          now + std::chrono::hours(1) + std::chrono::seconds(step.count() * at)));
      ++at;
    }
    const Json answer = halvane::test::signed_plan_answer(REVISION, plan);
    answer_text = halvane::json::dumps(answer);
    server_.on("GET", "/agent/v1/plan", Answer::json(answer));
    halvane::bench::answer_beat_and_ack(server_, REVISION);
  }

  std::size_t sound_gets() const {
    std::size_t gets = 0;
    for (int sound = 0; sound < SOUNDS; ++sound) {
      gets += server_.requests("GET", "/media/call" + std::to_string(sound) + ".mp3").size();
    }
    return gets;
  }

  struct Figures {
    Stretch longest;
    Stretch busiest;
    double peak_mb = 0;
  };

  // The longest stretches between two waits from the long-poll's answer to a few seconds after the
  // acknowledgement, and the hub's peak megabytes; none when it never acknowledged or could not be traced.
  std::optional<Figures> measure(const std::optional<std::string>& profile) {
    std::filesystem::remove_all(state());
    enrol_on_disk();
    server_.clear_requests();
    Answer named = halvane::test::answered_wait(REVISION);
    named.after(WAIT_ANSWER_AFTER_S);
    server_.on("GET", "/agent/v1/wait", std::vector<Answer>{named, Answer::stalled()});
    auto hub = start();
    const bool asked = halvane::test::eventually([&] { return !server_.requests("GET", "/agent/v1/wait").empty(); },
                                                 std::chrono::seconds(30));
    std::optional<Figures> figures;
    if (asked) {
      const std::string data = profile ? *profile : (dir_.path() / "loop.data").string();
      Tracing tracing(hub->pid(), data, profile.has_value());
      const bool acknowledged =
          tracing.started() &&
          halvane::test::eventually([&] { return !server_.requests("POST", "/agent/v1/plan/ack").empty(); },
                                    std::chrono::seconds(120));
      if (acknowledged) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        tracing.stop();
        const auto [longest, busiest] = longest_stretches(data);
        figures = Figures{longest, busiest, halvane::bench::status_mb(hub->pid(), "VmHWM")};
      }
    }
    hub->signal(SIGTERM);
    const auto ended = hub->wait();
    if (!figures) last_output = halvane::bench::what_it_said(ended, server_);
    return figures;
  }
};

void BM_HubLoopTakingPlan(benchmark::State& state) {
  Taking rig;
  rig.serve_plan(static_cast<int>(state.range(0)));
  halvane::bench::idle_other_threads();
  const char* profile = std::getenv("HALVANE_BENCH_LOOP_PROFILE");
  std::vector<double> longest;
  double busiest = 0;
  double peak = 0;
  std::size_t gets = 0;
  int iteration = 0;
  for (auto _ : state) {
    ++iteration;
    const auto figures = rig.measure(
        profile ? std::optional<std::string>(std::string(profile) + "." + std::to_string(iteration)) : std::nullopt);
    if (!figures) {
      std::fputs(rig.last_output.c_str(), stderr);
      state.SkipWithError("the hub never acknowledged the plan, or perf could not trace it");
      return;
    }
    longest.push_back(figures->longest.wall_ms);
    busiest = std::max(busiest, figures->busiest.busy_ms);
    peak = std::max(peak, figures->peak_mb);
    gets = rig.sound_gets();
    if (profile != nullptr) {
      std::fprintf(stderr, "longest stretch %.6f..%.6f (%.2f ms, %.2f busy); busiest %.6f..%.6f (%.2f ms, %.2f busy)\n",
                   figures->longest.from, figures->longest.to, figures->longest.wall_ms, figures->longest.busy_ms,
                   figures->busiest.from, figures->busiest.to, figures->busiest.wall_ms, figures->busiest.busy_ms);
    }
  }
  std::sort(longest.begin(), longest.end());
  state.counters["longest_stretch_ms"] = longest.back();
  state.counters["median_stretch_ms"] = longest[longest.size() / 2];
  state.counters["longest_busy_ms"] = busiest;
  state.counters["sound_gets"] = static_cast<double>(gets);
  state.counters["peak_mb"] = peak;
  state.counters["answer_mb"] = static_cast<double>(rig.answer_text.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_HubLoopTakingPlan)->Arg(1500)->Arg(15000)->Unit(benchmark::kSecond)->Iterations(5);

}  // namespace

// Its own main: the tests' support library brings GoogleTest's.
BENCHMARK_MAIN();
