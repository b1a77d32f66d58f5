#if !defined(_WIN32)

#include "halvane_agent/platform/posix.h"

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/signal_set.hpp>

#include "halvane/fs/durable.h"
#include "halvane/fs/files.h"
#include "halvane/json/json.h"
#include "halvane_agent/platform/this_process.h"

namespace halvane_agent::platform {
namespace {

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT};

// Nothing the hub creates after start-up is open to group or others.
constexpr mode_t OWNER_ONLY_UMASK = 077;
#if defined(__GLIBC__)
constexpr int LARGE_BLOCK_BYTES = 128 * 1024;  // blocks this large or larger get pages of their own
constexpr int HEAPS = 2;                        // the allocator's heaps, shared by all threads
#endif

std::optional<std::string> non_empty(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::string(text);
}

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int number : STOP_SIGNALS) sigaddset(&set, number);
  return set;
}

// Owns the stop-signal registrations of one io_context, so they live exactly as long as the loop.
class StopRegistrations : public boost::asio::execution_context::service {
 public:
  using key_type = StopRegistrations;
  static inline boost::asio::execution_context::id id;

  explicit StopRegistrations(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}

  void add(boost::asio::io_context& loop, int signal_number, std::function<void()> stop) {
    std::lock_guard guard(mutex_);
    auto& registration = registrations_.emplace_back(loop, std::move(stop));
    boost::system::error_code error;
    registration.signals.add(signal_number, error);
    if (error) {
      registrations_.pop_back();
      throw halvane::fs::SystemError(error.value(), "cannot register stop signal " + std::to_string(signal_number) +
                                                        ": " + error.message());
    }
    restart_interrupted_calls(signal_number);
    arm(registration);
  }

 private:
  struct Registration {
    Registration(boost::asio::io_context& loop, std::function<void()> stop_callback)
        : signals(loop), stop(std::move(stop_callback)) {}
    boost::asio::signal_set signals;
    std::function<void()> stop;
  };

  // The loop's handler is installed without SA_RESTART, so a stop signal landing on a worker thread would make
  // its blocking call (a read, a wait, a lock) fail with EINTR. The handler stays; only the flag is added.
  static void restart_interrupted_calls(int signal_number) {
    struct sigaction action {};
    if (::sigaction(signal_number, nullptr, &action) != 0) return;
    action.sa_flags |= SA_RESTART;
    ::sigaction(signal_number, &action, nullptr);
  }

  static void arm(Registration& registration) {
    registration.signals.async_wait([&registration](const boost::system::error_code& error, int) {
      if (error) return;  // the loop is going away
      // Armed again before `stop` runs, so that a second request is never lost, even if `stop` throws.
      arm(registration);
      registration.stop();
    });
  }

  // Runs while the loop shuts down, before the signal service is destroyed: the sets must go first.
  void shutdown() override {
    std::lock_guard guard(mutex_);
    registrations_.clear();
  }

  std::mutex mutex_;
  std::list<Registration> registrations_;
};

// The terminal whose echo is off while a line is typed, so that a stop signal can turn it back on.
int g_tty = -1;
termios g_saved{};

extern "C" void restore_echo_and_stop(int number) {
  ::tcsetattr(g_tty, TCSAFLUSH, &g_saved);
  ::signal(number, SIG_DFL);
  ::raise(number);
}

}  // namespace

// ---- PosixPlatform -------------------------------------------------------------------------------------------

double PosixPlatform::monotonic_s() const {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void PosixPlatform::sync_directory(const std::filesystem::path& path) const { halvane::fs::sync_directory(path); }

void PosixPlatform::replace_durably(const std::filesystem::path& source, const std::filesystem::path& target) const {
  halvane::fs::replace_durably(source, target,
                               [this](const std::filesystem::path& directory) { sync_directory(directory); });
}

void PosixPlatform::lock_exclusive(int descriptor) const {
  while (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) halvane::fs::raise_system_error(errno);
  }
}

void PosixPlatform::on_stop(boost::asio::io_context& loop, std::function<void()> stop) {
  auto& registrations = boost::asio::use_service<StopRegistrations>(loop);
  registrations.add(loop, SIGTERM, stop);
  registrations.add(loop, SIGINT, std::move(stop));
  release_stop_signals();
}

SystemFacts PosixPlatform::system_facts() const {
  utsname names{};
  if (::uname(&names) != 0) return {};
  return SystemFacts{non_empty(names.sysname), non_empty(names.release), non_empty(names.machine)};
}

// ---- This process --------------------------------------------------------------------------------------------

void hold_stop_signals() {
  const sigset_t held = stop_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

void release_stop_signals() {
  const sigset_t held = stop_signal_set();
  ::pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
}

void prepare_standard_streams() {
  // In order, so that each open lands on the lowest free number, the very one that is missing.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> command_arguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

std::map<std::string, std::string> environment_variables() {
  std::map<std::string, std::string> variables;
  for (char** entry = ::environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    variables[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
  }
  return variables;
}

void tune_allocator() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, LARGE_BLOCK_BYTES);
  ::mallopt(M_ARENA_MAX, HEAPS);
  // No fast bins: with few heaps, a worker that frees a parsed plan leaves tens of thousands of small blocks in
  // the heap the loop allocates from, and the loop's next allocation of a kilobyte or more would merge them all
  // at once, holding it for milliseconds. Freed blocks are merged as they are freed instead, by whoever frees
  // them; the per-thread caches still serve the small blocks a thread reuses.
  ::mallopt(M_MXFAST, 0);
#endif
}

bool return_freed_memory() {
  // What the JSON readers keep between reads goes first, so that its pages are among those handed back.
  halvane::json::release_spare_memory();
  // Only glibc's own allocator can be asked; a sanitizer's replaces it and keeps its own pages.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
  return ::malloc_trim(0) != 0;
#else
  return false;
#endif
}

void make_new_files_owner_only() { ::umask(OWNER_ONLY_UMASK); }

void raise_open_files_limit() {
  rlimit limits{};
  if (::getrlimit(RLIMIT_NOFILE, &limits) != 0 || limits.rlim_cur >= limits.rlim_max) return;
  rlimit raised = limits;
  raised.rlim_cur = limits.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
#if defined(__APPLE__)
  // macOS refuses a soft limit above OPEN_MAX, which an unlimited hard limit always is.
  raised.rlim_cur = std::min<rlim_t>(limits.rlim_max, OPEN_MAX);
  ::setrlimit(RLIMIT_NOFILE, &raised);
#endif
}

std::filesystem::path executable_path(std::error_code& error) {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::string named(size, '\0');
  if (::_NSGetExecutablePath(named.data(), &size) != 0) {
    error = std::make_error_code(std::errc::no_such_file_or_directory);
    return {};
  }
  named.resize(std::strlen(named.c_str()));
  return std::filesystem::canonical(named, error);
#else
  return std::filesystem::read_symlink("/proc/self/exe", error);
#endif
}

std::optional<std::string> read_unechoed_line(std::string_view prompt) {
  const halvane::fs::Descriptor tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!tty.valid()) return std::nullopt;
  const auto show_prompt = [&] {
    [[maybe_unused]] const ssize_t shown = ::write(tty.get(), prompt.data(), prompt.size());
  };
  termios saved{};
  if (::tcgetattr(tty.get(), &saved) != 0) {
    show_prompt();
    return halvane::fs::read_line(tty.get());
  }
  g_tty = tty.get();
  g_saved = saved;
  struct sigaction restore {};
  restore.sa_handler = restore_echo_and_stop;
  struct sigaction old_int {
  }, old_term{}, old_hup{};
  ::sigaction(SIGINT, &restore, &old_int);
  ::sigaction(SIGTERM, &restore, &old_term);
  ::sigaction(SIGHUP, &restore, &old_hup);
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  ::tcsetattr(tty.get(), TCSAFLUSH, &quiet);
  // Shown only once echo is off, so nothing typed as soon as the prompt appears is echoed.
  show_prompt();
  std::string line = halvane::fs::read_line(tty.get());
  ::tcsetattr(tty.get(), TCSAFLUSH, &saved);
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  g_tty = -1;
  return line;
}

}  // namespace halvane_agent::platform

#endif  // !_WIN32
