// The real seams of the macOS platform. All but the framework loader are plain POSIX, so they build and run on
// Linux too; the loader opens libraries only on macOS and fails elsewhere with the framework's path.
#if !defined(_WIN32)

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <dlfcn.h>
#endif

#include <cerrno>
#include <chrono>
#include <thread>

#include "halvane/fs/durable.h"
#include "halvane/process/process.h"
#include "halvane/text/text.h"
#include "halvane_agent/platform/macos.h"

extern char** environ;

namespace halvane_agent::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<char*> c_arguments(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const std::string& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// A child starts with every signal at its default and none blocked, whatever the hub holds back.
struct SpawnAttributes {
  SpawnAttributes() {
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, number);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  posix_spawnattr_t attributes;
};

struct FileActions {
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  posix_spawn_file_actions_t actions;
};

// Whether the child has been reaped; its wait status goes to `status` when given.
bool reap(pid_t pid, bool wait, int* status = nullptr) {
  int ignored = 0;
  while (true) {
    const pid_t done = ::waitpid(pid, status != nullptr ? status : &ignored, wait ? 0 : WNOHANG);
    if (done == pid) return true;
    if (done == 0) return false;
    if (errno != EINTR) return true;  // nothing left to wait for
  }
}

class StartedHelper : public HelperProcess {
 public:
  explicit StartedHelper(pid_t pid) : pid_(pid) {}
  ~StartedHelper() override {
    if (!ended_) kill_and_wait();
  }

  void terminate() override {
    if (!ended_ && !(ended_ = reap(pid_, false))) ::kill(pid_, SIGTERM);
  }

  bool wait_for(halvane::time::Span limit) override {
    const auto deadline = Clock::now() + limit;
    while (!ended_ && !(ended_ = reap(pid_, false))) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  void kill_and_wait() override {
    if (ended_) return;
    ::kill(pid_, SIGKILL);
    ended_ = reap(pid_, true);
  }

 private:
  pid_t pid_;
  bool ended_ = false;
};

std::unique_ptr<HelperProcess> start_quiet_helper(const std::vector<std::string>& argv) {
  FileActions files;
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&files.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  SpawnAttributes attributes;
  auto pointers = c_arguments(argv);
  pid_t pid = -1;
  const int error =
      ::posix_spawn(&pid, argv.at(0).c_str(), &files.actions, &attributes.attributes, pointers.data(), environ);
  if (error != 0) halvane::fs::raise_system_error(error, argv.at(0));
  return std::make_unique<StartedHelper>(pid);
}

#if defined(__APPLE__)
class LoadedLibrary : public SystemLibrary {
 public:
  explicit LoadedLibrary(void* handle) : handle_(handle) {}
  ~LoadedLibrary() override { ::dlclose(handle_); }
  void* entry_point(const std::string& name) override {
    void* address = ::dlsym(handle_, name.c_str());
    if (address == nullptr) throw MissingEntryPoint(name + " is not in the library");
    return address;
  }

 private:
  void* handle_;
};
#endif

std::unique_ptr<SystemLibrary> open_framework(const std::string& path) {
#if defined(__APPLE__)
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    throw halvane::OSError(reason != nullptr ? reason : path + " could not be opened");
  }
  return std::make_unique<LoadedLibrary>(handle);
#else
  throw halvane::OSError(path + " exists only on macOS");
#endif
}

double clock_seconds(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

MacSystem MacSystem::native() {
  MacSystem system;
  system.run = macos_detail::run_fixed;
  system.load_framework = open_framework;
  system.full_sync = [](int descriptor) {
    if (::fcntl(descriptor, macos::F_FULLFSYNC) == -1) halvane::fs::raise_system_error(errno);
  };
  system.plain_sync = [](int descriptor) {
    if (::fsync(descriptor) != 0) halvane::fs::raise_system_error(errno);
  };
  system.start_helper = start_quiet_helper;
  system.wall_clock_s = [] { return clock_seconds(CLOCK_REALTIME); };
  system.monotonic_s = [] { return clock_seconds(CLOCK_MONOTONIC); };
  system.process_id = static_cast<int>(::getpid());
  return system;
}

namespace macos_detail {

std::optional<CommandRun> run_fixed(const std::vector<std::string>& argv, halvane::time::Span limit) {
  std::optional<halvane::process::RunOutput> run;
  try {
    run = halvane::process::run_reading_output({.program = argv.at(0), .arguments = {argv.begin() + 1, argv.end()}},
                                               limit);
  } catch (const halvane::fs::SystemError&) {  // not started: no answer, as for one that did not end in time
    return std::nullopt;
  }
  if (!run) return std::nullopt;
  // A child ended by a signal has no exit status of its own; it reads as the shell would show it, never 0.
  const halvane::process::Ending& ending = run->ending;
  const int returncode = ending.exit_status ? *ending.exit_status : 128 + ending.signal.value_or(SIGKILL);
  return CommandRun{returncode, halvane::text::decode_replace(run->output)};
}

}  // namespace macos_detail

}  // namespace halvane_agent::platform

#endif  // !_WIN32
