// Measuring AirPlay and Cast on this machine, and the watch that measures again while the hub serves.
#include "halvane_agent/capabilities.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "halvane/logging.h"
#include "halvane/redact.h"
#include "halvane_agent/capabilities/measure.h"

extern char** environ;

namespace halvane_agent::capabilities {

namespace {

using halvane::json::Json;

const halvane::logging::Logger& log() {
  static const halvane::logging::Logger logger = halvane::logging::get_logger("halvane_agent.capabilities");
  return logger;
}

// The program that decodes the sound for the fifo sender; only looked for, never started here.
constexpr std::string_view FFMPEG = "ffmpeg";

// ---- What this build carries ------------------------------------------------------------------------------
// The loopback sender decodes the sound itself, with a decoding library the build links in. This build carries
// no loopback sender's decoder yet, so the answer is the one for a build without it.
bool decoder_loads() { return false; }

// The Cast sender library's failure to load, or none when it loads. This build carries no Cast sender yet.
constexpr std::string_view CAST_LIBRARY = "the Cast sender";
std::optional<std::string> cast_load_failure() { return std::string("it is not part of this build"); }

// ---- The sender's start check -------------------------------------------------------------------------------

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string number_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Starts `path --check` with no shell and no search, stdin on /dev/null, stdout and stderr drained and dropped,
// no descriptor beyond 0-2, the hub's environment and working directory, SIGPIPE at its default. Answers the
// reason the sender could not start, or none. On time-out the child is killed and reaped before returning.
std::optional<std::string> start_check(const std::string& path) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(SENDER_START_TIMEOUT_S));
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return path + " could not start: " + std::strerror(errno);
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return path + " could not start: " + std::strerror(errno);
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, STDERR_FILENO);
  // Nothing the hub holds open (the lock file, sockets, the store) may pass to the sender.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string argument0 = path;
  std::string argument1(CHECK_FLAG);
  std::array<char*, 3> argv{argument0.data(), argument1.data(), nullptr};
  pid_t child = -1;
  // posix_spawn, never posix_spawnp: a file the system cannot run must not be handed to a shell instead.
  const int refused = ::posix_spawn(&child, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  out_write.reset();
  err_write.reset();
  if (refused != 0) return path + " could not start: " + std::strerror(refused);

  bool reaped = false;
  std::array<char, 4096> drain{};
  for (;;) {
    if (!reaped) {
      int status = 0;
      const pid_t ended = ::waitpid(child, &status, WNOHANG);
      reaped = ended == child || (ended < 0 && errno != EINTR);
    }
    if (reaped && out_read.fd < 0 && err_read.fd < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    std::array<pollfd, 2> watched{pollfd{out_read.fd, POLLIN, 0}, pollfd{err_read.fd, POLLIN, 0}};
    // While both streams have ended, only the exit is awaited: look again shortly.
    const int wait_ms = out_read.fd < 0 && err_read.fd < 0 ? 10 : static_cast<int>(std::min<long long>(left, 50));
    const int ready = ::poll(watched.data(), watched.size(), wait_ms);
    if (ready < 0 && errno != EINTR) break;
    for (std::size_t i = 0; ready > 0 && i < watched.size(); ++i) {
      if (watched[i].fd < 0 || watched[i].revents == 0) continue;
      Fd& stream = i == 0 ? out_read : err_read;
      const ssize_t got = ::read(stream.fd, drain.data(), drain.size());
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) stream.reset();
    }
  }
  if (!reaped) {
    ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return path + " could not start: it did not finish within " + number_text(SENDER_START_TIMEOUT_S) + " s";
}

// ---- The checks ---------------------------------------------------------------------------------------------

std::optional<std::string> why_no_airplay(const config::AgentConfig& config, const platform::Platform& platform,
                                          const Which& which) {
  if (!platform.airplay()) {
    const auto own = platform.no_airplay_reason();
    return own && !own->empty() ? shorten(*own) : std::string(NO_SENDER);
  }
  const std::string& path = config.cliairplay_path;
  struct stat status {};
  const bool present = path.find('\0') == std::string::npos && ::stat(path.c_str(), &status) == 0;
  if (!present || !S_ISREG(status.st_mode)) return shorten("cliairplay is not installed at " + path);
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return shorten(path + " is not executable");
  if (auto refused = start_check(path)) return shorten(*refused);
  if (config.loopback_sender) {
    if (!decoder_loads()) return std::string(NO_DECODER);
  } else {
    const auto found = which ? which(FFMPEG) : which_on_path(FFMPEG);
    if (!found) return std::string(NO_FFMPEG);
  }
  return std::nullopt;
}

std::optional<std::string> why_no_cast() {
  const auto failure = cast_load_failure();
  if (!failure) return std::nullopt;
  return shorten(std::string(CAST_LIBRARY) + " could not be imported: " + *failure);
}

std::string answer(bool plays, const std::optional<std::string>& reason) {
  if (plays) return "yes";
  if (reason && !reason->empty()) return "no \u2014 " + *reason;
  return "no";
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

Json Capabilities::to_json() const {
  Json out = Json::object();
  out["airplay"] = airplay;
  out["airplay_reason"] = text_or_null(airplay_reason);
  out["cast"] = cast;
  out["cast_reason"] = text_or_null(cast_reason);
  return out;
}

std::optional<std::string> which_on_path(std::string_view program) {
  const char* search = std::getenv("PATH");
  if (search == nullptr || program.empty() || program.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view rest(search);
  for (;;) {
    const auto colon = rest.find(':');
    std::string directory(rest.substr(0, colon));
    if (directory.empty()) directory = ".";
    const std::string candidate = directory + "/" + std::string(program);
    struct stat status {};
    if (::stat(candidate.c_str(), &status) == 0 && !S_ISDIR(status.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

Capabilities measure(const config::AgentConfig& config, const platform::Platform& platform, const Which& which) {
  Capabilities measured;
  // Neither check throws by design; a fault inside one is still that check's "no", never a failed measurement.
  try {
    measured.airplay_reason = why_no_airplay(config, platform, which);
  } catch (const std::exception& error) {
    measured.airplay_reason = shorten(error.what());
  }
  try {
    measured.cast_reason = why_no_cast();
  } catch (const std::exception& error) {
    measured.cast_reason = shorten(error.what());
  }
  measured.airplay = !measured.airplay_reason;
  measured.cast = !measured.cast_reason;
  return measured;
}

std::vector<std::pair<std::string, std::string>> lines(const Capabilities& measured) {
  return {{"AirPlay", answer(measured.airplay, measured.airplay_reason)},
          {"Cast", answer(measured.cast, measured.cast_reason)}};
}

std::string shorten(std::string_view reason) {
  const std::string redacted = halvane::logging::redact(reason);
  std::size_t characters = 0;
  std::size_t cut = redacted.size();
  for (std::size_t i = 0; i < redacted.size(); ++i) {
    if ((static_cast<unsigned char>(redacted[i]) & 0xC0) == 0x80) continue;
    if (characters == REASON_MAX - 1) cut = i;
    ++characters;
  }
  if (characters <= REASON_MAX) return redacted;
  return redacted.substr(0, cut) + "\u2026";
}

MeasuringWatch::MeasuringWatch(const config::AgentConfig& config, const platform::Platform& platform,
                               MeasureNow measure_now, halvane::async::Sleep sleep)
    : config_(config),
      platform_(platform),
      measure_now_(measure_now ? std::move(measure_now)
                               : MeasureNow([](const config::AgentConfig& c, const platform::Platform& p) {
                                   return measure(c, p);
                                 })),
      sleep_(sleep ? std::move(sleep) : halvane::async::Sleep([](double s) { return halvane::async::sleep(s); })) {}

halvane::async::Awaitable<Capabilities> MeasuringWatch::refresh() {
  // The job owns copies of what it reads, so that a refresh abandoned on cancellation leaves it nothing dangling;
  // the platform lives for the whole process.
  auto job = [measure_now = measure_now_, config = config_, platform = &platform_] {
    return measure_now(config, *platform);
  };
  // The start check ends within its own limit; the wait's limit only guards against a measurement that hangs.
  const Capabilities measured =
      co_await halvane::async::offload_abandonable(std::move(job), SENDER_START_TIMEOUT_S * 12);
  if (!current_ || *current_ != measured) {
    log().info("agent.capabilities", {{"airplay", measured.airplay},
                                      {"airplay_reason", text_or_null(measured.airplay_reason)},
                                      {"cast", measured.cast},
                                      {"cast_reason", text_or_null(measured.cast_reason)}});
  }
  current_ = measured;
  co_return measured;
}

halvane::async::Awaitable<void> MeasuringWatch::run() {
  for (;;) {
    co_await refresh();
    co_await sleep_(REMEASURE_EVERY_S);
  }
}

}  // namespace halvane_agent::capabilities
