// The Platform of a hub on Linux: a Raspberry Pi or a PC under systemd, or the hub's container. State lives in
// /var/lib/halvane-agent, staying awake needs nothing, the clock is trusted when the kernel says NTP has
// synchronised it (or by the same-boot rule), and stopping, locking and durable renames are the POSIX ones
// (posix.h). The support-report facts read "proc" and "sys" under an injectable root, so fixture trees can stand
// in.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "halvane_agent/platform/posix.h"

namespace halvane_agent::platform {

inline const std::filesystem::path DEFAULT_STATE_DIR{"/var/lib/halvane-agent"};
// How long an agreement with the server's clock in this boot keeps the clock trusted.
inline constexpr std::chrono::hours TRUST_AFTER_SYNC{72};

class LinuxPlatform : public PosixPlatform {
 public:
  // The kernel clock's status bits, or null when they cannot be had.
  using StatusReader = std::function<std::optional<int>()>;

  // `root` is where the fact readers find "proc" and "sys"; it is kept without a check. `adjtimex_status`
  // replaces the kernel call (tests); empty means the real one.
  explicit LinuxPlatform(std::filesystem::path root = "/", StatusReader adjtimex_status = {});

  std::string name() const override { return "linux"; }
  bool airplay() const override { return true; }

  std::filesystem::path state_dir() const override { return DEFAULT_STATE_DIR; }
  std::filesystem::path cache_dir(const std::filesystem::path& state_dir) const override { return state_dir / "audio"; }
  std::unique_ptr<KeepAwake> keep_awake() override;
  bool clock_trusted(const std::optional<LastSync>& last_sync) const override;
  // adjtimex and the clocks; the boot id once read is kept.
  bool clock_trusted_at_once() const override { return true; }
  // Read from the system the first time only: it cannot change while the process runs.
  std::string boot_id() const override;
  // A timer on the wall clock that the kernel ends at any setting of it; null, with a warning, when it cannot be
  // made (and in the portable POSIX build, which has none).
  std::unique_ptr<StepWatch> step_watch() const override;
  std::string service_hint() const override;

  std::optional<double> uptime_s() const override;
  std::optional<MemoryBytes> memory_bytes() const override;
  std::optional<double> temperature_c() const override;
  std::optional<std::string> default_gateway() const override;
  NetworkLink network_link() const override;

  const std::filesystem::path& root() const { return root_; }

 private:
  struct Route {
    std::string interface;
    std::string gateway;
  };
  std::optional<Route> default_route() const;
  std::optional<int> wireless_signal(const std::string& interface) const;

  std::filesystem::path root_;
  StatusReader adjtimex_status_;
  mutable std::mutex boot_id_mutex_;
  mutable std::optional<std::string> boot_id_;  // guarded by boot_id_mutex_
};

// The Linux platform's own helpers, visible here for its tests only.
namespace linux_detail {

inline const std::filesystem::path BOOT_ID_PATH{"/proc/sys/kernel/random/boot_id"};
inline constexpr double WIRELESS_QUALITY_MAX = 70;
inline constexpr double PLAUSIBLE_TEMPERATURE_MIN_C = -40.0;
inline constexpr double PLAUSIBLE_TEMPERATURE_MAX_C = 150.0;

// A small system file's whole text, read as ASCII: each byte beyond it becomes U+FFFD, and a carriage return,
// alone or before a line feed, one line feed. Null when the file cannot be opened or read.
std::optional<std::string> read_text(const std::filesystem::path& path);
// The boot id file's text with white space removed at both ends. A byte beyond ASCII raises ValueError; a
// missing or unreadable file raises the system's error.
std::string read_boot_id(const std::filesystem::path& path);
// The kernel clock's status from adjtimex (changing nothing), or null when the call fails.
std::optional<int> adjtimex_status();
// True only when there is a status and STA_UNSYNC is clear in it.
bool kernel_synchronised(std::optional<int> status);
// The step watch over a timerfd on CLOCK_REALTIME, armed to expire at `expires_s` (seconds since the epoch on
// the kernel's wall clock; by default never) and to be ended by any setting of that clock. Either ending makes
// the descriptor readable; a wait then takes it and ends. Null in the portable POSIX build. Raises the system's
// error when the timer cannot be made.
std::unique_ptr<StepWatch> realtime_step_watch(std::optional<double> expires_s = std::nullopt);

}  // namespace linux_detail

}  // namespace halvane_agent::platform
