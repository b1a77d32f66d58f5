// The media server's processor time per request beside nginx's on the same file: a sound of 1 MiB fetched by 32
// clients at once, one HTTP/1.0 request per connection (the server's one form), the server on one processor of
// its own. Each server runs in a process of its own, pinned to the first processor this program may use; the
// clients run here, on the others (on the same one when there is only one). cpu_ms_per_request is the server
// process's user and system time over the requests (from /proc, in the kernel's ticks: each iteration asks enough
// requests for a few hundred), wall_ms_per_request the wall time over them, and faults_per_request the server's
// page faults; short_answers counts the requests not answered whole (refused at the connection limit), which the
// figures per request leave out. BM_NginxCpuPerRequest is the anchor: nginx with one process, sendfile on, the file under the same
// path; it is skipped when nginx is not installed (Debian: nginx-light). Run it in a network namespace of its own
// as the tests are (everything is on loopback), pinned with taskset to the processors to use, for example
// `taskset -c 2-5 build/default/bench/bench_media_server`.
//
// BM_MediaServerFetchBesideBusyPrograms is what a speaker meets on a busy machine: a sound of 4 MiB fetched 40 times
// in turn while two busy programs run on every processor this program may use, the server started as the hub starts
// it (made on the thread that runs the event loop, its first URL asked for on a worker of the shared pool, whose
// nice value stands above the process's). mean_fetch_ms and worst_fetch_ms are the fetches' wall times. Its one
// argument says whether the server's process may lower a thread's nice value (1: root's privilege kept, so any
// thread can go back to the process's weight: the anchor) or not (0: the privilege dropped, as for the unprivileged
// user of the container image).
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "halvane/async/async.h"
#include "halvane/hash/sha256.h"
#include "halvane_agent/media_server.h"

namespace {

using halvane::bench::allowed_cpus;
using halvane::bench::pin;

constexpr std::size_t FILE_BYTES = 1 << 20;
constexpr int CLIENTS = 32;
constexpr int REQUESTS = 1500;  // per iteration, spread over the clients

// The server's processor: the first allowed. The clients': the others, or the same when it is the only one.
std::vector<int> server_cpus() { return {allowed_cpus().front()}; }
std::vector<int> client_cpus() {
  std::vector<int> cpus = allowed_cpus();
  if (cpus.size() > 1) cpus.erase(cpus.begin());
  return cpus;
}

struct Usage {
  double cpu_ms = 0;
  long faults = 0;
};

// The whole process's user and system time (every thread's, those ended too) and its page faults.
Usage usage_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command's name, which ends with the last ')'.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> field;
  std::string one;
  while (fields >> one) field.push_back(one);
  // Field 3 is the state; minflt is field 10, majflt 12, utime 14 and stime 15 (1-based, as proc(5) counts).
  auto at = [&](int number) { return std::stod(field.at(static_cast<std::size_t>(number - 3))); };
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return Usage{(at(14) + at(15)) * 1e3 / ticks, static_cast<long>(at(10) + at(12))};
}

// One GET over a fresh connection, read to the server's close; the bytes received, 0 on any failure.
std::size_t fetch(std::uint16_t port, const std::string& request) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::size_t received = 0;
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(socket, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    static thread_local std::vector<char> buffer(256 * 1024);
    ssize_t got = 0;
    while ((got = ::recv(socket, buffer.data(), buffer.size(), 0)) > 0) received += static_cast<std::size_t>(got);
  }
  ::close(socket);
  return received;
}

// Asks `REQUESTS` GETs of `target` from CLIENTS clients at once and reports the server's share per request.
void load(benchmark::State& state, pid_t server, std::uint16_t port, const std::string& target) {
  const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n\r\n";
  if (fetch(port, request) < FILE_BYTES) {
    state.SkipWithError("the server did not serve the file");
    return;
  }
  double cpu_ms = 0;
  double wall_ms = 0;
  long faults = 0;
  long requests = 0;
  std::atomic<long> short_answers{0};
  for (auto _ : state) {
    const Usage before = usage_of(server);
    const auto started = std::chrono::steady_clock::now();
    std::atomic<int> next{0};
    std::vector<std::thread> clients;
    for (int client = 0; client < CLIENTS; ++client) {
      clients.emplace_back([&] {
        pin(0, client_cpus());
        while (next.fetch_add(1) < REQUESTS) {
          if (fetch(port, request) < FILE_BYTES) short_answers.fetch_add(1);
        }
      });
    }
    for (auto& client : clients) client.join();
    wall_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    const Usage after = usage_of(server);
    cpu_ms += after.cpu_ms - before.cpu_ms;
    faults += after.faults - before.faults;
    requests += REQUESTS;
  }
  // A connection refused at the limit costs little and would make the figures per request look better than they
  // are: only whole answers count.
  requests -= short_answers.load();
  state.counters["cpu_ms_per_request"] = cpu_ms / static_cast<double>(requests);
  state.counters["wall_ms_per_request"] = wall_ms / static_cast<double>(requests);
  state.counters["faults_per_request"] = static_cast<double>(faults) / static_cast<double>(requests);
  state.counters["short_answers"] = static_cast<double>(short_answers.load());
}

struct Sound {
  std::filesystem::path dir = halvane::bench::bench_dir("bench-media-server");
  std::string sha256;
  std::filesystem::path path;

  Sound() {
    std::string bytes(FILE_BYTES, '\0');
    for (std::size_t at = 0; at < bytes.size(); ++at) bytes[at] = static_cast<char>((at * 131) >> 3);
    sha256 = halvane::hash::sha256_hex(bytes);
    path = dir / (sha256 + ".mp3");
    std::ofstream(path, std::ios::binary) << bytes;
  }
  ~Sound() { std::filesystem::remove_all(dir); }
};

// The hub's media server in a child process: `serve` starts it and hands its first URL to the function it is given,
// which sends the URL back and returns once this object is destroyed. `served` is false when no URL came.
class ServerChild {
 public:
  using Serve = std::function<void(const std::function<void(const std::string& url)>& serving)>;
  explicit ServerChild(const Serve& serve) {
    int url_pipe[2];
    if (::pipe(url_pipe) != 0 || ::pipe(control_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(url_pipe[0]);
      ::close(control_[1]);
      serve([&](const std::string& url) {
        const std::string line = url + "\n";
        (void)!::write(url_pipe[1], line.data(), line.size());
        char ignored;
        while (::read(control_[0], &ignored, 1) > 0) {
        }
      });
      ::_exit(0);
    }
    ::close(url_pipe[1]);
    ::close(control_[0]);
    std::string url;
    char c;
    while (::read(url_pipe[0], &c, 1) == 1 && c != '\n') url += c;
    ::close(url_pipe[0]);
    // http://127.0.0.1:<port>/m/<name>.mp3
    const std::size_t colon = url.rfind(':');
    const std::size_t slash = url.find('/', colon);
    if (colon == std::string::npos || slash == std::string::npos) return;
    port = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, slash - colon - 1)));
    target = url.substr(slash);
    served = true;
  }
  ~ServerChild() {
    ::close(control_[1]);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;
  pid_t pid() const { return pid_; }

  bool served = false;
  std::uint16_t port = 0;
  std::string target;

 private:
  pid_t pid_ = -1;
  int control_[2] = {-1, -1};
};

// The hub's media server in a child process: it serves the sound and sends its URL's port and target back, then
// runs until its control pipe closes.
void BM_MediaServerCpuPerRequest(benchmark::State& state) {
  Sound sound;
  const ServerChild server([&sound](const auto& serving) {
    pin(0, server_cpus());
    halvane_agent::media_server::MediaServer media(0, "127.0.0.1");
    serving(media.url_for(sound.sha256, sound.path, {}));
  });
  if (!server.served) {
    state.SkipWithError("the media server gave no URL");
    return;
  }
  load(state, server.pid(), server.port, server.target);
}
BENCHMARK(BM_MediaServerCpuPerRequest)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

// Takes from the calling thread, and the threads it starts, the privilege to lower a nice value.
bool drop_nice_privilege() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  static_assert(CAP_SYS_NICE < 32);
  const std::uint32_t bit = 1u << CAP_SYS_NICE;
  data[0].effective &= ~bit;
  data[0].permitted &= ~bit;
  data[0].inheritable &= ~bit;
  return ::syscall(SYS_capset, &header, data) == 0;
}

void BM_MediaServerFetchBesideBusyPrograms(benchmark::State& state) {
  constexpr std::size_t SOUND_BYTES = 4 << 20;
  constexpr int FETCHES = 40;
  const bool privileged = state.range(0) != 0;
  const std::filesystem::path dir = halvane::bench::bench_dir("bench-media-busy");
  std::string bytes(SOUND_BYTES, '\0');
  for (std::size_t at = 0; at < bytes.size(); ++at) bytes[at] = static_cast<char>((at * 131) >> 3);
  const std::string sha256 = halvane::hash::sha256_hex(bytes);
  const std::filesystem::path path = dir / (sha256 + ".mp3");
  std::ofstream(path, std::ios::binary) << bytes;

  {
    const ServerChild server([&](const auto& serving) {
      if (!privileged && !drop_nice_privilege()) return;
      halvane::async::Loop io;
      halvane_agent::media_server::MediaServer media(0, "127.0.0.1");
      serving(halvane::async::run_until_complete(
          io, halvane::async::offload([&] { return media.url_for(sha256, path, {}); })));
    });
    if (!server.served) {
      state.SkipWithError("the media server gave no URL");
    } else {
      const std::string request = "GET " + server.target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
      std::vector<double> fetches;
      long short_answers = 0;
      {
        const halvane::bench::BusyPrograms busy(allowed_cpus(), 2);
        for (auto _ : state) {
          for (int fetch_number = 0; fetch_number < FETCHES; ++fetch_number) {
            const auto started = std::chrono::steady_clock::now();
            if (fetch(server.port, request) < SOUND_BYTES) ++short_answers;
            fetches.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
          }
        }
      }
      double total = 0;
      double worst = 0;
      for (const double ms : fetches) {
        total += ms;
        worst = std::max(worst, ms);
      }
      state.counters["mean_fetch_ms"] = fetches.empty() ? 0 : total / static_cast<double>(fetches.size());
      state.counters["worst_fetch_ms"] = worst;
      state.counters["short_answers"] = static_cast<double>(short_answers);
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MediaServerFetchBesideBusyPrograms)->Arg(1)->Arg(0)->Iterations(3)->UseRealTime();

// A port nothing listens on just now.
std::uint16_t free_port() {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(socket);
  return ntohs(address.sin_port);
}

std::optional<std::string> nginx_binary() {
  for (const char* candidate : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/local/nginx/sbin/nginx"}) {
    if (::access(candidate, X_OK) == 0) return std::string(candidate);
  }
  return std::nullopt;
}

void BM_NginxCpuPerRequest(benchmark::State& state) {
  const auto nginx = nginx_binary();
  if (!nginx) {
    state.SkipWithError("nginx is not installed");
    return;
  }
  Sound sound;
  const std::string name = std::string(64, 'a');
  std::filesystem::create_directories(sound.dir / "root" / "m");
  std::filesystem::copy_file(sound.path, sound.dir / "root" / "m" / (name + ".mp3"));
  const std::uint16_t port = free_port();
  const std::string prefix = sound.dir.string() + "/";
  std::ofstream(sound.dir / "nginx.conf")
      << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << prefix << "nginx.pid;\n"
      << "error_log " << prefix << "error.log;\nevents { worker_connections 1024; }\n"
      << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_timeout 0;\n"
      << "  client_body_temp_path " << prefix << "body;\n  proxy_temp_path " << prefix << "proxy;\n"
      << "  fastcgi_temp_path " << prefix << "fastcgi;\n  uwsgi_temp_path " << prefix << "uwsgi;\n"
      << "  scgi_temp_path " << prefix << "scgi;\n"
      << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << prefix << "root;\n"
      << "    types { audio/mpeg mp3; }\n  }\n}\n";
  const pid_t child = ::fork();
  if (child == 0) {
    pin(0, server_cpus());
    const std::string conf = (sound.dir / "nginx.conf").string();
    ::execl(nginx->c_str(), "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool listening = false;
  for (int attempt = 0; attempt < 100 && !listening; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    listening = fetch(port, "GET /m/" + name + ".mp3 HTTP/1.0\r\n\r\n") >= FILE_BYTES;
  }
  if (!listening) {
    state.SkipWithError("nginx did not serve the file");
  } else {
    load(state, child, port, "/m/" + name + ".mp3");
  }
  ::kill(child, SIGTERM);
  int status = 0;
  ::waitpid(child, &status, 0);
}
BENCHMARK(BM_NginxCpuPerRequest)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

}  // namespace
