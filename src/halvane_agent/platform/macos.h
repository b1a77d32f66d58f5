// The Platform of a hub on macOS, where it runs as a launchd daemon. State lives under /Library/Application
// Support, the machine is held out of idle sleep by an IOKit power assertion (or a caffeinate child), the clock
// is trusted when the system sets it from the network or by the same-boot rule, and the support-report facts come
// from the system's own fixed programs. Stopping, locking and renames are the POSIX ones (posix.h); the directory
// sync asks the drive itself to write its cache out.
//
// Everything the platform asks of macOS goes through MacSystem, a record of seams: the fixed-command runner, the
// framework loader, the two file syncs, the helper starter and the two clocks. MacSystem::native() gives the real
// ones; on a system other than macOS its framework loader fails with "<path> exists only on macOS", and the rest
// are the plain POSIX calls, so the whole class runs, and is tested, on Linux.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvane/error_types.h"
#include "halvane/time/span.h"
#include "halvane_agent/platform/posix.h"

namespace halvane_agent::platform {

// A name that a loaded system library lacks.
HALVANE_ERROR_KIND(MissingEntryPoint, halvane::Error);

namespace macos {

inline const std::filesystem::path DEFAULT_STATE_DIR{"/Library/Application Support/halvane-agent"};
inline constexpr std::string_view LAUNCHD_LABEL = "org.halvane.hub";
// How long an agreement with the server's clock in this boot keeps the clock trusted.
inline constexpr std::chrono::hours TRUST_AFTER_SYNC{72};
inline constexpr std::chrono::seconds COMMAND_TIMEOUT{5};

inline constexpr const char* IOKIT = "/System/Library/Frameworks/IOKit.framework/IOKit";
inline constexpr const char* CORE_FOUNDATION = "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation";
inline constexpr const char* ASSERTION_TYPE = "PreventUserIdleSystemSleep";
inline constexpr const char* ASSERTION_NAME = "Halvane hub";
inline constexpr std::uint32_t ASSERTION_LEVEL_ON = 255;
inline constexpr std::int32_t IO_RETURN_SUCCESS = 0;
inline constexpr std::uint32_t CF_STRING_ENCODING_UTF8 = 134217984;
inline constexpr const char* CAFFEINATE = "/usr/bin/caffeinate";
inline constexpr const char* SYSTEMSETUP = "/usr/sbin/systemsetup";
inline constexpr const char* SYSCTL = "/usr/sbin/sysctl";
inline constexpr const char* VM_STAT = "/usr/bin/vm_stat";
inline constexpr const char* ROUTE = "/sbin/route";
inline constexpr const char* NETWORKSETUP = "/usr/sbin/networksetup";
// How long the caffeinate child has to end after it was asked to.
inline constexpr std::chrono::seconds CAFFEINATE_STOP{5};

// The C entry points the awake hold binds, with the types the frameworks declare.
using CFStringCreateWithCString = void* (*)(void* allocator, const char* text, std::uint32_t encoding);
using CFRelease = void (*)(const void* object);
using IOPMAssertionCreateWithName = std::int32_t (*)(void* type, std::uint32_t level, void* name,
                                                     std::uint32_t* assertion);
using IOPMAssertionRelease = std::int32_t (*)(std::uint32_t assertion);

}  // namespace macos

// A command that ran to its end: its exit status and its standard output, decoded as UTF-8 with every malformed
// sequence replaced.
struct CommandRun {
  int returncode = 0;
  std::string output;
  friend bool operator==(const CommandRun&, const CommandRun&) = default;
};

// A system library loaded by the full path of its file.
class SystemLibrary {
 public:
  virtual ~SystemLibrary() = default;
  // The address of the C entry point `name`; MissingEntryPoint when the library has none by that name.
  virtual void* entry_point(const std::string& name) = 0;
};

// A helper program this process started and ends.
class HelperProcess {
 public:
  virtual ~HelperProcess() = default;
  // SIGTERM, unless the helper has ended already.
  virtual void terminate() = 0;
  // Whether the helper ended within `limit`. Blocking.
  virtual bool wait_for(halvane::time::Span limit) = 0;
  // SIGKILL, then waits for the helper to be gone. Blocking.
  virtual void kill_and_wait() = 0;
};

struct MacSystem {
  // Runs a fixed argument vector (the program by its absolute path, no shell), standard output and error
  // captured, at most `limit`: null when it cannot start or is still running then (it is killed and reaped).
  std::function<std::optional<CommandRun>(const std::vector<std::string>& argv, halvane::time::Span limit)> run;
  // A system framework by the full path of its library; halvane::OSError when it cannot be opened.
  std::function<std::unique_ptr<SystemLibrary>(const std::string& path)> load_framework;
  // Starts a program with its standard streams on the null device; halvane::OSError when it cannot start.
  std::function<std::unique_ptr<HelperProcess>(const std::vector<std::string>& argv)> start_helper;
  std::function<double()> wall_clock_s;  // seconds since the Unix epoch
  std::function<double()> monotonic_s;   // CLOCK_MONOTONIC, which on macOS counts while the machine sleeps
  int process_id = 0;

  static MacSystem native();
};

class MacPlatform : public PosixPlatform {
 public:
  explicit MacPlatform(MacSystem system = MacSystem::native());

  std::string name() const override { return "macos"; }
  bool airplay() const override { return true; }
  std::filesystem::path state_dir() const override { return macos::DEFAULT_STATE_DIR; }
  std::filesystem::path cache_dir(const std::filesystem::path& state_dir) const override { return state_dir / "audio"; }
  std::string service_hint() const override;

  // Taken at once: an IOKit assertion, else a caffeinate child watching this process, else nothing (each
  // failure logged). Letting it go releases what was taken.
  std::unique_ptr<KeepAwake> keep_awake() override;

  bool clock_trusted(const std::optional<LastSync>& last_sync) const override;
  double monotonic_s() const override { return system_.monotonic_s(); }
  // The kernel's boot session id, read once and kept; halvane::OSError while it cannot be read.
  std::string boot_id() const override;

  std::optional<double> uptime_s() const override;
  std::optional<MemoryBytes> memory_bytes() const override;
  std::optional<std::string> default_gateway() const override;
  NetworkLink network_link() const override;

 private:
  std::optional<std::string> answer(const std::vector<std::string>& argv) const;
  bool network_time_on() const;
  std::map<std::string, std::string, std::less<>> default_route() const;

  MacSystem system_;
  mutable std::mutex boot_id_mutex_;
  mutable std::optional<std::string> boot_id_;
};

// The macOS platform's own helpers, visible here for its tests only.
namespace macos_detail {

// "label: value" lines as a mapping, each side stripped; lines without ":" are skipped, a later label wins.
std::map<std::string, std::string, std::less<>> labelled(std::string_view text);
// The hardware port listed nearest above the "Device" line naming `device`, or null.
std::optional<std::string> port_of(std::string_view device, std::string_view ports);
// The bytes free for programs by vm_stat's page counts, or null.
std::optional<std::uint64_t> available_memory(std::string_view vm_stat);
// An IOKit return code as a signed hexadecimal text: "0x0", "0x1f", "-0x1ffffd3e".
std::string signed_hex(std::int32_t code);

// The POSIX runner behind MacSystem::native().run.
std::optional<CommandRun> run_fixed(const std::vector<std::string>& argv, halvane::time::Span limit);

}  // namespace macos_detail

}  // namespace halvane_agent::platform
