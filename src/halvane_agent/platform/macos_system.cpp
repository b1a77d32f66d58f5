// The real seams of the macOS platform. All but the framework loader are plain POSIX, so they build and run on
// Linux too; the loader opens libraries only on macOS and fails elsewhere with the framework's path.
#if !defined(_WIN32)

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <dlfcn.h>
#endif

#include <cerrno>

#include "halvane/fs/durable.h"
#include "halvane/process/process.h"
#include "halvane/text/text.h"
#include "halvane_agent/platform/macos.h"

namespace halvane_agent::platform {
namespace {

// The helper through the process layer, which passes it none of the hub's descriptors (its sockets, its store,
// its listening ports), as every other child; its streams go to the null device, since nobody reads them.
class StartedHelper : public HelperProcess {
 public:
  explicit StartedHelper(const std::vector<std::string>& argv)
      : child_({.program = argv.at(0), .arguments = {argv.begin() + 1, argv.end()}, .quiet = true}) {}

  void terminate() override { child_.terminate(); }
  bool wait_for(halvane::time::Span limit) override { return child_.drain_until_ended(limit).has_value(); }
  void kill_and_wait() override { child_.kill(); }

 private:
  halvane::process::Child child_;  // kills and reaps a helper still running when it goes
};

std::unique_ptr<HelperProcess> start_quiet_helper(const std::vector<std::string>& argv) {
  try {
    return std::make_unique<StartedHelper>(argv);
  } catch (const halvane::fs::SystemError& error) {
    halvane::fs::raise_system_error(error.error_number(), argv.at(0));  // the warning names the program
  }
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
