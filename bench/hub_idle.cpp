// The built hub with nothing to do, beside an idle nginx measured over the same minutes: how often the hub's
// threads wake and how much processor they take while it waits, in two settings.
//   BM_IdleHoldingAPlan: the hub holds the plan of a busy home (following.h), acknowledged, with its sound and
//     its HomeKit bridge, and nothing due for an hour; the fake server holds each long-poll 25 s and then answers
//     it with the same revision and its clock, as the real server does, and answers each beat at once.
//   BM_IdleFollowingAServerThatHoldsEveryRequest: enrolled, no plan, and the server never answers anything.
// From a settled hub, over HALVANE_BENCH_IDLE_S seconds (600 unless set):
//   hub_wakes_per_s    how often a thread of the hub went to sleep (to be woken again) per second, summed over its
//                      threads (the system's voluntary context switches);
//   hub_preempted_per_s  how often one was put off its processor by another thread (the involuntary ones), which
//                      the machine's other load decides more than the hub;
//   hub_cpu_ms_per_s   the processor time the hub's threads ran, in milliseconds per second;
//   nginx_wakes_per_s, nginx_cpu_ms_per_s   the same of the idle nginx (its master and its worker), started by
//                      the benchmark on loopback before the hub and measured over the same window;
//   tick_wakes_per_s, tick_cpu_ms_per_s     the same of a process that only wakes once a second (a timer read
//                      through epoll, as the hub's loop waits for its tick): what the firer's tick costs at the
//                      least on this machine, over the same window;
//   hub_threads_ended  threads of the hub that ended inside the window (what they did there is not counted).
// With HALVANE_BENCH_IDLE_THREADS set, each thread's own figures are printed to standard error, to see which
// one wakes; HALVANE_BENCH_HUB names another built hub to measure in place of this build's (an earlier one, run
// beside this one in a namespace of its own, under the same load). Meaningful for the default preset's build
// configured with -DHALVANE_SERVER_PUBLIC_KEY_FILE=tests/keys/server_test.pub (so that it trusts the fake server's
// plans), run as root in a network namespace of its own as the tests are (the bridge announces itself), with nginx
// installed (Debian's nginx-light).
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "following.h"

#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvane/time/instant.h"
#include "support/fake_agent_server.h"
#include "support/ports.h"
#include "support/serving_hub.h"
#include "support/supervisor_fakes.h"

namespace {

namespace fs = std::filesystem;
using halvane::json::Json;
using halvane::test::Answer;

constexpr int REVISION = 7;
// How long the real server holds a long-poll before it answers that nothing changed.
constexpr double WAIT_HELD_S = 25.0;
// From the hub's start to the window: its plan taken, its sound fetched, its first beats sent.
constexpr auto SETTLE = std::chrono::seconds(40);
// Text the hub never prints: reading its output until this shows is reading it for the whole wait, as the system's
// log would (left in a full pipe, the hub's lines would hold its loop).
constexpr std::string_view NEVER_PRINTED = "\x01";

double window_s() {
  const char* chosen = std::getenv("HALVANE_BENCH_IDLE_S");
  return chosen != nullptr && *chosen != '\0' ? std::atof(chosen) : 600.0;
}

// ---- What the system counts for each thread --------------------------------------------------------------

struct ThreadCounts {
  std::string name;
  std::uint64_t wakes = 0;      // voluntary switches: it slept, and was woken again
  std::uint64_t preempted = 0;  // involuntary ones
  std::uint64_t run_ns = 0;     // on a processor
};
// By (process, thread).
using Counts = std::map<std::pair<pid_t, pid_t>, ThreadCounts>;

std::string whole(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::uint64_t status_number(const std::string& status, std::string_view field) {
  const std::size_t at = status.find(std::string(field) + ":");
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + field.size() + 1, nullptr, 10);
}

Counts count_threads(const std::vector<pid_t>& processes) {
  Counts counts;
  for (const pid_t process : processes) {
    std::error_code error;
    const fs::path tasks = "/proc/" + std::to_string(process) + "/task";
    for (fs::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) {
      const pid_t thread = static_cast<pid_t>(std::atoi(it->path().filename().c_str()));
      const std::string status = whole(it->path() / "status");
      if (status.empty()) continue;  // ended meanwhile
      ThreadCounts& one = counts[{process, thread}];
      one.name = whole(it->path() / "comm");
      while (!one.name.empty() && one.name.back() == '\n') one.name.pop_back();
      one.wakes = status_number(status, "voluntary_ctxt_switches");
      one.preempted = status_number(status, "nonvoluntary_ctxt_switches");
      one.run_ns = std::strtoull(whole(it->path() / "schedstat").c_str(), nullptr, 10);
    }
  }
  return counts;
}

struct Figures {
  double wakes_per_s = 0;
  double preempted_per_s = 0;
  double cpu_ms_per_s = 0;
  int threads_ended = 0;
};

// The counts of the processes in `of` between two looks `seconds` apart; a thread that began between them counts
// whole, and one that ended is only counted as ended. Each thread's share goes to standard error when `tell`.
Figures between(const Counts& before, const Counts& after, const std::vector<pid_t>& of, double seconds,
                const char* tell) {
  Figures figures;
  std::uint64_t wakes = 0;
  std::uint64_t preempted = 0;
  std::uint64_t run_ns = 0;
  const auto counted = [&of](const std::pair<pid_t, pid_t>& key) {
    for (const pid_t process : of) {
      if (key.first == process) return true;
    }
    return false;
  };
  for (const auto& [key, now] : after) {
    if (!counted(key)) continue;
    const auto then = before.find(key);
    const std::uint64_t woke = now.wakes - (then != before.end() ? then->second.wakes : 0);
    const std::uint64_t put_off = now.preempted - (then != before.end() ? then->second.preempted : 0);
    const std::uint64_t ran = now.run_ns - (then != before.end() ? then->second.run_ns : 0);
    wakes += woke;
    preempted += put_off;
    run_ns += ran;
    if (tell != nullptr) {
      std::fprintf(stderr, "%s %d %-16s %8.3f wakes/s %8.4f ms/s\n", tell, key.second, now.name.c_str(),
                   static_cast<double>(woke) / seconds, static_cast<double>(ran) / 1e6 / seconds);
    }
  }
  for (const auto& [key, then] : before) {
    if (counted(key) && !after.contains(key)) ++figures.threads_ended;
  }
  figures.wakes_per_s = static_cast<double>(wakes) / seconds;
  figures.preempted_per_s = static_cast<double>(preempted) / seconds;
  figures.cpu_ms_per_s = static_cast<double>(run_ns) / 1e6 / seconds;
  return figures;
}

// ---- An idle nginx -----------------------------------------------------------------------------------------

// nginx with one worker, serving nothing anyone asks for on a loopback port, in a directory of its own.
class IdleNginx {
 public:
  IdleNginx() : dir_(halvane::bench::bench_dir("idle-nginx")) {
    const int port = halvane::test::unused_port("127.0.0.1");
    const std::string at = dir_.string();
    std::ofstream(dir_ / "nginx.conf") << "daemon off;\nmaster_process on;\nworker_processes 1;\n"
                                       << "pid " << at << "/nginx.pid;\nerror_log " << at << "/error.log;\n"
                                       << "events { worker_connections 64; }\n"
                                       << "http {\n  access_log off;\n  client_body_temp_path " << at << "/body;\n"
                                       << "  server { listen 127.0.0.1:" << port << "; return 204; }\n}\n";
    std::vector<std::string> args = {"nginx", "-e", at + "/error.log", "-p", at, "-c", at + "/nginx.conf"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&master_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) master_ = -1;
    // Up once its worker is.
    if (master_ > 0) halvane::test::eventually([this] { return pids().size() > 1; }, std::chrono::seconds(10));
  }
  ~IdleNginx() {
    if (master_ > 0) {
      ::kill(master_, SIGTERM);
      int status = 0;
      ::waitpid(master_, &status, 0);
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  IdleNginx(const IdleNginx&) = delete;
  IdleNginx& operator=(const IdleNginx&) = delete;

  // The master and its workers.
  std::vector<pid_t> pids() const {
    std::vector<pid_t> found;
    if (master_ <= 0) return found;
    found.push_back(master_);
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(it->path().filename().c_str()));
      if (pid <= 0) continue;
      const std::string stat = whole(it->path() / "stat");
      const std::size_t named = stat.rfind(')');
      if (named == std::string::npos) continue;
      int parent = 0;
      if (std::sscanf(stat.c_str() + named + 1, " %*c %d", &parent) == 1 && parent == master_) found.push_back(pid);
    }
    return found;
  }

 private:
  fs::path dir_;
  pid_t master_ = -1;
};

// ---- A bare tick -------------------------------------------------------------------------------------------

// A child process that does nothing but wake once a second, the way the hub's loop waits for the firer's tick.
class BareTick {
 public:
  BareTick() {
    pid_ = ::fork();
    if (pid_ != 0) return;
    // The child: system calls only (the parent has threads), until the parent ends it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int poll = ::epoll_create1(0);
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, 0);
    epoll_event wanted{};
    wanted.events = EPOLLIN;
    ::epoll_ctl(poll, EPOLL_CTL_ADD, timer, &wanted);
    const itimerspec every_second{{1, 0}, {1, 0}};
    ::timerfd_settime(timer, 0, &every_second, nullptr);
    for (;;) {
      epoll_event ready{};
      std::uint64_t expirations = 0;
      if (::epoll_wait(poll, &ready, 1, -1) == 1 && ::read(timer, &expirations, sizeof expirations) < 0) ::_exit(1);
    }
  }
  ~BareTick() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  BareTick(const BareTick&) = delete;
  BareTick& operator=(const BareTick&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// ---- The hub -----------------------------------------------------------------------------------------------

struct Idle : halvane::test::ServingHub {
  void TestBody() override {}
  std::string last_output;

  // The real server's long-poll: a hub that does not know the revision hears of it at once; one that does is
  // answered after WAIT_HELD_S with the same revision and the server's clock as it then reads.
  void serve_plan() {
    halvane::bench::serve_busy_home(server_, REVISION);
    server_.on("GET", "/agent/v1/wait", [](const halvane::test::RecordedRequest& request) {
      if (request.query != "plan_revision=" + std::to_string(REVISION)) return halvane::test::answered_wait(REVISION);
      const auto answered_at = halvane::test::wall_now() + std::chrono::seconds(static_cast<int>(WAIT_HELD_S));
      return Answer::json({{"plan_revision", REVISION},
                           {"orders", false},
                           {"server_time", halvane::time::utc_text(answered_at)}})
          .after(WAIT_HELD_S);
    });
  }

  void serve_nothing() {
    for (const char* method : {"GET", "POST"}) server_.on(method, "/agent/v1/*", Answer::stalled());
  }

  struct Measured {
    Figures hub;
    Figures nginx;
    Figures tick;
  };

  // The hub's figures, the nginx's and the bare tick's over the window, once the hub is settled; none when it never
  // took the plan.
  std::optional<Measured> measure(bool holding_a_plan, const IdleNginx& nginx, const BareTick& tick) {
    std::filesystem::remove_all(state());
    enrol_on_disk();
    server_.clear_requests();
    const char* other = std::getenv("HALVANE_BENCH_HUB");
    auto hub = std::make_unique<halvane::test::Hub>(
        halvane::test::HubOptions{.args = {"run"},
                                  .env = env(),
                                  .program = other != nullptr ? fs::path(other) : halvane::test::hub_program(),
                                  .cwd = dir_.path()});
    const bool ready =
        holding_a_plan
            ? halvane::test::eventually([&] { return !server_.requests("POST", "/agent/v1/plan/ack").empty(); },
                                        std::chrono::seconds(120))
            : halvane::test::eventually([&] { return !server_.requests("GET", "/agent/v1/wait").empty(); },
                                        std::chrono::seconds(30));
    std::optional<Measured> figures;
    if (ready) {
      hub->printed(NEVER_PRINTED, SETTLE);
      const std::vector<pid_t> hub_pid = {hub->pid()};
      const std::vector<pid_t> nginx_pids = nginx.pids();
      const std::vector<pid_t> tick_pid = {tick.pid()};
      std::vector<pid_t> all = nginx_pids;
      all.push_back(hub->pid());
      all.push_back(tick.pid());
      const Counts before = count_threads(all);
      const auto from = std::chrono::steady_clock::now();
      hub->printed(NEVER_PRINTED, std::chrono::milliseconds(static_cast<long long>(window_s() * 1000)));
      const Counts after = count_threads(all);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
      const char* tell = std::getenv("HALVANE_BENCH_IDLE_THREADS");
      figures = Measured{between(before, after, hub_pid, seconds, tell ? "hub" : nullptr),
                         between(before, after, nginx_pids, seconds, tell ? "nginx" : nullptr),
                         between(before, after, tick_pid, seconds, tell ? "tick" : nullptr)};
    }
    hub->signal(SIGTERM);
    const auto ended = hub->wait(std::chrono::seconds(60));
    if (!figures) last_output = halvane::bench::what_it_said(ended, server_);
    return figures;
  }
};

void report(benchmark::State& state, const Idle::Measured& figures) {
  state.counters["hub_wakes_per_s"] = figures.hub.wakes_per_s;
  state.counters["hub_cpu_ms_per_s"] = figures.hub.cpu_ms_per_s;
  state.counters["hub_preempted_per_s"] = figures.hub.preempted_per_s;
  state.counters["hub_threads_ended"] = figures.hub.threads_ended;
  state.counters["nginx_wakes_per_s"] = figures.nginx.wakes_per_s;
  state.counters["nginx_cpu_ms_per_s"] = figures.nginx.cpu_ms_per_s;
  state.counters["tick_wakes_per_s"] = figures.tick.wakes_per_s;
  state.counters["tick_cpu_ms_per_s"] = figures.tick.cpu_ms_per_s;
}

void idle(benchmark::State& state, bool holding_a_plan) {
  IdleNginx nginx;
  if (nginx.pids().size() < 2) {
    state.SkipWithError("nginx did not start (is it installed?)");
    return;
  }
  const BareTick tick;
  Idle rig;
  if (holding_a_plan) {
    rig.serve_plan();
  } else {
    rig.serve_nothing();
  }
  for (auto _ : state) {
    const auto figures = rig.measure(holding_a_plan, nginx, tick);
    if (!figures) {
      std::fputs(rig.last_output.c_str(), stderr);
      state.SkipWithError(holding_a_plan ? "the hub never acknowledged the plan" : "the hub never asked the server");
      return;
    }
    report(state, *figures);
  }
}

void BM_IdleHoldingAPlan(benchmark::State& state) { idle(state, true); }
BENCHMARK(BM_IdleHoldingAPlan)->Unit(benchmark::kSecond)->Iterations(1);

void BM_IdleFollowingAServerThatHoldsEveryRequest(benchmark::State& state) { idle(state, false); }
BENCHMARK(BM_IdleFollowingAServerThatHoldsEveryRequest)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

// Its own main: the tests' support library brings GoogleTest's.
BENCHMARK_MAIN();
