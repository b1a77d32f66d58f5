// Everything about the hub that depends on the operating system stands behind Platform: where state and the
// audio cache live, durable renames and the one-hub lock, the boot id and whether the clock can be trusted or was
// set, how the hub is told to stop, and the machine facts of a support report. The rest of the hub never asks
// which system it runs on. This header also owns the records those answers come in.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "halvane/async/async.h"
#include "halvane/time/instant.h"
#include "halvane/time/span.h"

namespace halvane_agent::platform {

// The largest skew, either way, at which a clock comparison with the server still agrees; the bound agrees.
inline constexpr double CLOCK_AGREES_WITHIN_S = 5.0;

// The last comparison of this machine's clock with the server's. Build it by field name:
//   LastSync{.wall = now, .boot_id = id, .skew_s = skew, .monotonic_s = mono}
struct LastSync {
  halvane::time::Instant wall{};  // this machine's wall clock at the comparison (UTC)
  std::string boot_id;            // the boot in which it was made
  double skew_s = 0.0;            // this machine's clock minus the server's; positive when ahead
  double monotonic_s = 0.0;       // monotonic_s() at the comparison; meaningful only within boot_id

  // The skew's magnitude is at most CLOCK_AGREES_WITHIN_S (a skew that is not a number never agrees).
  bool agreed() const;
  friend bool operator==(const LastSync&, const LastSync&) = default;
};

// What the system says it is; each field is null when the system says nothing.
struct SystemFacts {
  std::optional<std::string> system;   // "Linux", "Darwin", "Windows"
  std::optional<std::string> release;
  std::optional<std::string> machine;  // "aarch64", "x86_64", "AMD64"
  friend bool operator==(const SystemFacts&, const SystemFacts&) = default;
};

// How the machine reaches its network. Never carries the network's name or a hardware address.
struct NetworkLink {
  static constexpr const char* WIRED = "wired";
  static constexpr const char* WIFI = "wifi";

  NetworkLink() = default;
  NetworkLink(std::optional<std::string> link_kind, std::optional<int> signal = std::nullopt)
      : kind(std::move(link_kind)), signal_percent(signal) {}

  std::optional<std::string> kind;    // WIRED, WIFI, or null when the system does not say
  std::optional<int> signal_percent;  // 0..100, a Wi-Fi link's signal where the system gives one
  friend bool operator==(const NetworkLink&, const NetworkLink&) = default;
};

// Memory in bytes: what programs may still use, then the whole.
struct MemoryBytes {
  std::uint64_t available = 0;
  std::uint64_t total = 0;
  friend bool operator==(const MemoryBytes&, const MemoryBytes&) = default;
};

// Held for as long as the hub serves so that the machine does not sleep through a moment; releasing it
// (destroying it) lets the machine sleep again.
class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
};

// ---- The facilities --------------------------------------------------------------------------------------
// Each is small enough that a system's layer can supply it on its own; Platform gathers them, so the hub passes
// one object around. The POSIX answers that Linux and macOS share are in posix.h.

// What the hub is called on this system, where it keeps its state and audio, and what it can play with.
class Service {
 public:
  virtual ~Service() = default;
  virtual std::string name() const = 0;  // "linux", "macos", "windows"
  virtual bool airplay() const = 0;      // this system has an AirPlay sender
  virtual std::optional<std::string> no_airplay_reason() const { return std::nullopt; }
  virtual bool loopback_sender() const { return false; }
  // The system's own place for the AirPlay sender program; null leaves the settings' default in force.
  virtual std::optional<std::string> default_cliairplay_path() const { return std::nullopt; }
  // The state directory used when the settings name none. Creates nothing.
  virtual std::filesystem::path state_dir() const = 0;
  // Where fetched audio lives, given the state directory in use. Creates nothing.
  virtual std::filesystem::path cache_dir(const std::filesystem::path& state_dir) const = 0;
  // Readies the state directory in use at start, where the owner-only modes the hub makes its files with are not
  // what keeps them private (Windows: the folder's access list). Nothing by default. Blocking; raises the system's
  // error when it cannot.
  virtual void prepare_state_dir(const std::filesystem::path& /*state_dir*/) const {}
  // One sentence on how the hub runs as a service here.
  virtual std::string service_hint() const = 0;
};

// Whether the clock can be fired by, and the boot it is measured in.
class ClockTrust {
 public:
  virtual ~ClockTrust() = default;
  // Whether the clock is right enough to fire a moment by: the system's time keeping vouches for it, or
  // agreed_this_boot holds for the last sync with the monotonic and wall clocks read now. Blocking: call on a
  // worker thread.
  virtual bool clock_trusted(const std::optional<LastSync>& last_sync) const = 0;
  // Whether clock_trusted, once boot_id() has answered in this process, only reads the clocks and asks the kernel
  // what it holds (no file, no command, nothing that waits), so that an event loop may ask it itself, as often as
  // it needs the answer. False unless a system's form says so: ask on a worker.
  virtual bool clock_trusted_at_once() const { return false; }
  // Text that changes at every boot, compared exactly. Blocking.
  virtual std::string boot_id() const = 0;
  // Seconds on the system's clock that is never set, shared by every process of a boot. One clock read.
  virtual double monotonic_s() const = 0;
};

// Renames and removals that survive a power cut.
class DurableRename {
 public:
  virtual ~DurableRename() = default;
  // Makes a rename or removal in `path` durable. Blocking.
  virtual void sync_directory(const std::filesystem::path& path) const = 0;
  // Renames `source` over `target` in one step, then sync_directory of the target's directory. A failed
  // rename leaves the target alone and syncs nothing. Blocking.
  virtual void replace_durably(const std::filesystem::path& source, const std::filesystem::path& target) const = 0;
};

// The lock that keeps a second hub off one state directory.
class FileLock {
 public:
  virtual ~FileLock() = default;
  // An exclusive lock on the open file `descriptor`, never waiting; held until the file is closed. Raises the
  // system's error (BlockingIOError, EWOULDBLOCK, when another open file holds it).
  virtual void lock_exclusive(int descriptor) const = 0;
};

// How the system asks the hub to stop.
class StopRequests {
 public:
  virtual ~StopRequests() = default;
  // Calls `stop` on `loop`'s own thread, as an ordinary callback, each time the system asks the hub to stop.
  // Returns at once; the registration lasts as long as the loop. Call it on the loop's thread: a stop asked
  // for while the process was starting (held by hold_stop_signals) is delivered from here on.
  virtual void on_stop(boost::asio::io_context& loop, std::function<void()> stop) = 0;
};

// Keeping the machine from sleeping while the hub serves.
class StayAwake {
 public:
  virtual ~StayAwake() = default;
  // Held for the whole of serving. A system that cannot hold the machine awake says so once and serves on.
  virtual std::unique_ptr<KeepAwake> keep_awake() = 0;
};

// What the machine and its network are, for the support report.
class MachineFacts {
 public:
  virtual ~MachineFacts() = default;
  virtual SystemFacts system_facts() const = 0;
  // Support-report facts: null where the system gives nothing, never a guess. Blocking.
  virtual std::optional<double> uptime_s() const { return std::nullopt; }
  virtual std::optional<MemoryBytes> memory_bytes() const { return std::nullopt; }
  virtual std::optional<double> temperature_c() const { return std::nullopt; }
  virtual std::optional<std::string> default_gateway() const { return std::nullopt; }
  virtual NetworkLink network_link() const { return {}; }
};

// A wait on the event loop that a setting of the wall clock ends at once, so that the firer's pass after a step
// reads the new second rather than its tick's end reading it late by the step. One wait at a time.
class StepWatch {
 public:
  virtual ~StepWatch() = default;
  // Waits `seconds` by `sleep`, the monotonic timer's length, and ends sooner when the system says the wall clock
  // was set while it waited or since the last wait ended (Linux), or when the system's time, as set, reaches the
  // wait's end (Windows). A suspension point, cancelled as the sleep is.
  virtual halvane::async::Awaitable<void> wait(double seconds, halvane::async::Sleep sleep) = 0;
};

// Whether the system tells the hub of a setting of the wall clock.
class ClockSteps {
 public:
  virtual ~ClockSteps() = default;
  // A watch for the event loop, or null where the system tells a process of no setting (the tick then sees a
  // step only as it ends).
  virtual std::unique_ptr<StepWatch> step_watch() const { return nullptr; }
};

class Platform : public Service,
                 public ClockTrust,
                 public ClockSteps,
                 public DurableRename,
                 public FileLock,
                 public StopRequests,
                 public StayAwake,
                 public MachineFacts {};

// The same-boot clock rule for a clock that the system's time source has not vouched for: trusted when in
// this boot the clock agreed with the server's less than `trust_for` ago, measured on the monotonic clock, and
// the wall clock has not been set since: 0 <= now_s - last_sync.monotonic_s < trust_for, and the wall clock
// moved by that much, give or take CLOCK_AGREES_WITHIN_S. `now_s` is monotonic_s() and `wall_now` the wall clock,
// read together. Reads no clock and no file.
bool agreed_this_boot(const std::optional<LastSync>& last_sync, const std::string& boot_id,
                      halvane::time::Span trust_for, double now_s, halvane::time::Instant wall_now);

// A new instance of the implementation for the system this process runs on.
std::unique_ptr<Platform> current();

}  // namespace halvane_agent::platform
