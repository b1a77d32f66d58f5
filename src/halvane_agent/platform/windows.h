// The Platform of a hub on Windows, where it runs as the service halvane-hub under a service wrapper that stops it
// as a console program (Ctrl+C, then Ctrl+Break). State lives under ProgramData, the machine is held out of idle
// sleep through the execution state, the clock is trusted when the Windows Time service says it is synchronised
// or by the same-boot rule, renames write through and are flushed, the one-hub lock is the C runtime's byte lock,
// and the support-report facts come from kernel32 and the system's own route and netsh.
//
// Everything the platform asks of Windows goes through WindowsSystem, a record of seams. WindowsSystem::native()
// gives the real ones on Windows (windows_native.cpp); on any other system it gives stand-ins that fail as a
// system without kernel32, the registry or the C runtime's locking would, so the whole class runs, and is
// tested, on Linux.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvane/time/span.h"
#include "halvane_agent/platform/platform.h"

namespace halvane_agent::platform {

namespace windows {

// The system's own names for these flags are macros of its headers, hence the prefixes.
inline constexpr std::uint32_t FLAG_ES_CONTINUOUS = 0x80000000;
inline constexpr std::uint32_t FLAG_ES_SYSTEM_REQUIRED = 0x00000001;
inline constexpr std::string_view SERVICE_NAME = "halvane-hub";
inline constexpr std::string_view STATE_DIRECTORY = "halvane-agent";
inline constexpr std::string_view DEFAULT_PROGRAM_DATA = "C:\\ProgramData";
inline constexpr std::string_view DEFAULT_PROGRAM_FILES = "C:\\Program Files";
// How long an agreement with the server's clock in this boot keeps the clock trusted.
inline constexpr std::chrono::hours TRUST_AFTER_SYNC{72};
inline constexpr std::chrono::seconds COMMAND_TIMEOUT{5};
// The leap indicator of a clock the time service has not synchronised.
inline constexpr char LEAP_NOT_SYNCHRONISED = '3';
inline constexpr std::string_view DEFAULT_ROUTE = "0.0.0.0";
inline constexpr std::string_view BOOT_ID_KEY =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management\\PrefetchParameters";
inline constexpr std::string_view BOOT_ID_VALUE = "BootId";
inline constexpr std::uint32_t TYPE_REG_DWORD = 4;
inline constexpr std::string_view PROGRAM_DIRECTORY = "halvane-hub";
inline constexpr std::string_view AIRPLAY_LINE =
    "This hub plays HomePods and other AirPlay speakers with cliairplay, which is installed with it (new in 1.47). "
    "A HomePod must allow \"Anyone on the same network\", with no password.";

}  // namespace windows

// A command that ran to its end: its exit status and its standard output, decoded as UTF-8 with every malformed
// sequence replaced.
struct WindowsCommandRun {
  std::uint32_t exit_code = 0;
  std::string output;
  friend bool operator==(const WindowsCommandRun&, const WindowsCommandRun&) = default;
};

// The system's MEMORYSTATUSEX, field for field.
struct MemoryStatusEx {
  std::uint32_t dwLength = sizeof(MemoryStatusEx);
  std::uint32_t dwMemoryLoad = 0;
  std::uint64_t ullTotalPhys = 0;
  std::uint64_t ullAvailPhys = 0;
  std::uint64_t ullTotalPageFile = 0;
  std::uint64_t ullAvailPageFile = 0;
  std::uint64_t ullTotalVirtual = 0;
  std::uint64_t ullAvailVirtual = 0;
  std::uint64_t ullAvailExtendedVirtual = 0;
};
static_assert(sizeof(MemoryStatusEx) == 64);

// The kernel32 entry points the platform calls. Each saves the calling thread's last error for last_error().
struct Kernel32 {
  std::function<std::uint32_t(std::uint32_t flags)> SetThreadExecutionState;
  std::function<std::uint64_t()> GetTickCount64;
  std::function<bool(MemoryStatusEx& status)> GlobalMemoryStatusEx;
};

// A registry value's type and, for a REG_DWORD, its number.
struct RegistryValue {
  std::uint32_t type = 0;
  std::optional<std::uint32_t> number;
};

// What making the state folder found.
enum class StateFolder {
  created,      // made now, open only to the service's account, SYSTEM and Administrators
  private_,     // there already, open to no one else
  open_wider,   // there already, open to more accounts than those
};

struct WindowsSystem {
  // kernel32, or halvane::OSError where there is none.
  std::function<std::shared_ptr<const Kernel32>()> kernel32;
  // The calling thread's last Windows error, as saved by its latest kernel32 call; 0 where there is no Windows.
  std::function<std::uint32_t()> last_error;
  // A value under HKEY_LOCAL_MACHINE; halvane::OSError when the registry, the key or the value cannot be read.
  std::function<RegistryValue(std::string_view key, std::string_view value)> read_registry;
  // Seeks the descriptor to 0 and locks one byte there with the C runtime's non-blocking lock; halvane::OSError
  // when another process holds it, or where there is no such C runtime.
  std::function<void(int descriptor)> lock_first_byte;
  // Runs a fixed argument vector (no shell; the program by its full path) with standard output and error
  // captured, at most `limit`: null when it cannot start or is still running then (it is ended).
  std::function<std::optional<WindowsCommandRun>(const std::vector<std::string>& argv, halvane::time::Span limit)>
      run;
  // The system folder the system's own commands are run from, such as C:\Windows\system32.
  std::function<std::string()> system_directory;
  // An environment variable, null when unset.
  std::function<std::optional<std::string>(const std::string& name)> environment;
  std::function<double()> wall_clock_s;  // seconds since the Unix epoch
  std::function<double()> monotonic_s;   // seconds since boot, counting while the machine sleeps
  // Makes `on_signal` run at each SIGINT and SIGBREAK from now on, in place of whatever handled them; it may run
  // on any thread.
  std::function<void(std::function<void()> on_signal)> install_stop_signals;
  // Makes the state folder open only to this service's account, SYSTEM and Administrators, or says how an
  // existing one is open; halvane::OSError when it can be neither made nor read.
  std::function<StateFolder(const std::filesystem::path& folder)> make_state_folder;
  std::function<SystemFacts()> system_facts;
  // A step watch over a waitable timer due at each wait's end on the system's own time: an absolute due time
  // follows a setting of the clock, so a step to or past it ends the wait then; halvane::OSError when the timer
  // cannot be made.
  std::function<std::unique_ptr<StepWatch>()> step_watch;

  static WindowsSystem native();
};

class WindowsPlatform : public Platform {
 public:
  explicit WindowsPlatform(WindowsSystem system = WindowsSystem::native());

  std::string name() const override { return "windows"; }
  bool airplay() const override { return true; }
  bool loopback_sender() const override { return true; }
  // The cliairplay.exe in the hub's program folder, joined with backslashes whatever system works it out.
  std::optional<std::string> default_cliairplay_path() const override;
  std::filesystem::path state_dir() const override;
  std::filesystem::path cache_dir(const std::filesystem::path& state_dir) const override { return state_dir / "audio"; }
  std::string service_hint() const override;
  void prepare_state_dir(const std::filesystem::path& state_dir) const override { prepare_state_folder(state_dir); }

  // Nothing: a folder cannot be synced here; the rename writes through and flushes instead.
  void sync_directory(const std::filesystem::path&) const override {}
  // The file layer's own rename, the one durable write here: it writes through, then flushes the renamed file,
  // since the flag alone does not make a same-volume rename durable.
  void replace_durably(const std::filesystem::path& source, const std::filesystem::path& target) const override;
  void lock_exclusive(int descriptor) const override;
  // SIGINT (Ctrl+C) and SIGBREAK (Ctrl+Break): each one hands one call of `stop` to the loop.
  void on_stop(boost::asio::io_context& loop, std::function<void()> stop) override;

  std::unique_ptr<KeepAwake> keep_awake() override;
  bool clock_trusted(const std::optional<LastSync>& last_sync) const override;
  // The system's waitable timer; null, with a warning, when it cannot be made.
  std::unique_ptr<StepWatch> step_watch() const override;
  std::string boot_id() const override;
  double monotonic_s() const override { return system_.monotonic_s(); }

  SystemFacts system_facts() const override { return system_.system_facts(); }
  std::optional<double> uptime_s() const override;
  std::optional<MemoryBytes> memory_bytes() const override;
  std::optional<std::string> default_gateway() const override;
  NetworkLink network_link() const override;

  // Makes the state folder, when it is missing, open only to the service's account, SYSTEM and Administrators,
  // so that the credential in it is not readable by every local user; an existing folder open to more is
  // logged. Raises halvane::OSError when the folder can be neither made nor read.
  void prepare_state_folder(const std::filesystem::path& folder) const;

 private:
  std::optional<std::string> run(std::vector<std::string> argv) const;
  std::string system_program(std::string_view name) const;
  bool time_service_synchronised() const;
  std::optional<std::uint32_t> registry_boot_count() const;
  std::uint64_t milliseconds_since_boot() const;

  WindowsSystem system_;
  mutable std::mutex clock_boot_id_mutex_;
  mutable std::optional<std::string> clock_boot_id_;
};

// The Windows platform's own helpers, visible here for its tests only.
namespace windows_detail {

// The gateway of the default-route row with the lowest metric in "route print -4 0.0.0.0", or null.
std::optional<std::string> gateway_from_route_print(std::string_view text);
// The connected Wi-Fi link and its signal in "netsh wlan show interfaces".
NetworkLink wifi_from_netsh(std::string_view text);
// "boot-YYYYMMDDTHHMMZ" for the boot moment `booted_s` (seconds since the Unix epoch), to the nearest minute.
std::string clock_boot_id(double booted_s);

}  // namespace windows_detail

}  // namespace halvane_agent::platform
