#include "halvane_agent/platform/platform.h"

#include <sys/file.h>
#include <sys/utsname.h>
#include <time.h>

#include <cerrno>
#include <cmath>

#include "halvane/fs/durable.h"

#if defined(__linux__)
#include "halvane_agent/platform/linux.h"
#endif

namespace halvane_agent::platform {
namespace {

std::optional<std::string> non_empty(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::string(text);
}

}  // namespace

bool LastSync::agreed() const { return std::fabs(skew_s) <= CLOCK_AGREES_WITHIN_S; }

double Platform::monotonic_s() const {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void Platform::replace_durably(const std::filesystem::path& source, const std::filesystem::path& target) const {
  if (::rename(source.c_str(), target.c_str()) != 0) halvane::fs::raise_system_error(errno, source, target);
  std::filesystem::path directory = target.parent_path();
  sync_directory(directory.empty() ? std::filesystem::path(".") : directory);
}

void Platform::lock_exclusive(int descriptor) const {
  while (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) halvane::fs::raise_system_error(errno);
  }
}

SystemFacts Platform::system_facts() const {
  utsname names{};
  if (::uname(&names) != 0) return {};
  return SystemFacts{non_empty(names.sysname), non_empty(names.release), non_empty(names.machine)};
}

bool agreed_this_boot(const std::optional<LastSync>& last_sync, const std::string& boot_id,
                      std::chrono::duration<double> trust_for, double now_s) {
  if (!last_sync || !last_sync->agreed() || last_sync->boot_id != boot_id) return false;
  const double since = now_s - last_sync->monotonic_s;
  return since >= 0.0 && since < trust_for.count();
}

std::unique_ptr<Platform> current() {
#if defined(__linux__)
  return std::make_unique<LinuxPlatform>();
#else
#error "the hub is built for Linux here; the macOS and Windows platforms come with their own sources"
#endif
}

}  // namespace halvane_agent::platform
