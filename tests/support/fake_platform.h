// A Platform for tests: every property and answer is a public field, the operations that touch the disk do
// the real (POSIX) thing but are recorded, and failures can be injected where a test needs one. on_stop keeps the
// callbacks so a test can ask for a stop as the system would.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "halvane_agent/platform/posix.h"

namespace halvane::test {

class FakePlatform : public halvane_agent::platform::PosixPlatform {
 public:
  using Path = std::filesystem::path;

  // Properties.
  std::string platform_name = "fake";
  bool has_airplay = true;
  std::optional<std::string> airplay_missing_reason;
  bool loopback = false;
  std::optional<std::string> cliairplay_path;
  // Answers.
  Path default_state_dir = "/var/lib/halvane-agent";
  bool kernel_trusts_clock = false;  // when false, clock_trusted applies agreed_this_boot with the fields below
  std::string boot = "fake-boot";
  double monotonic = 1000.0;
  halvane::time::Span trust_for = std::chrono::hours(72);
  std::string hint = "It runs as a fake service.";
  halvane_agent::platform::SystemFacts facts{"Fake", "1.0", "fake64"};
  std::optional<double> uptime;
  std::optional<halvane_agent::platform::MemoryBytes> memory;
  std::optional<double> temperature;
  std::optional<std::string> gateway;
  halvane_agent::platform::NetworkLink link;
  // Injected failures: called before the real step; throw from them to make the step fail.
  std::function<void(const Path& source, const Path& target)> before_replace;
  std::function<void(const Path& directory)> before_sync;

  std::string name() const override { return platform_name; }
  bool airplay() const override { return has_airplay; }
  std::optional<std::string> no_airplay_reason() const override { return airplay_missing_reason; }
  bool loopback_sender() const override { return loopback; }
  std::optional<std::string> default_cliairplay_path() const override { return cliairplay_path; }

  Path state_dir() const override;
  Path cache_dir(const Path& state_dir) const override { return state_dir / "audio"; }
  std::unique_ptr<halvane_agent::platform::KeepAwake> keep_awake() override;
  bool clock_trusted(const std::optional<halvane_agent::platform::LastSync>& last_sync) const override;
  std::string boot_id() const override { return boot; }
  std::string service_hint() const override { return hint; }
  void sync_directory(const Path& path) const override;
  double monotonic_s() const override { return monotonic; }
  void replace_durably(const Path& source, const Path& target) const override;
  void on_stop(boost::asio::io_context& loop, std::function<void()> stop) override;
  halvane_agent::platform::SystemFacts system_facts() const override { return facts; }
  std::optional<double> uptime_s() const override { return uptime; }
  std::optional<halvane_agent::platform::MemoryBytes> memory_bytes() const override { return memory; }
  std::optional<double> temperature_c() const override { return temperature; }
  std::optional<std::string> default_gateway() const override { return gateway; }
  halvane_agent::platform::NetworkLink network_link() const override { return link; }

  // Posts every registered stop callback to its loop, as a stop signal would.
  void request_stop();

  // What the platform was asked, in order.
  std::vector<Path> synced_directories() const;
  std::vector<std::pair<Path, Path>> replacements() const;
  int state_dir_calls() const;
  int keep_awake_held() const;  // guards alive right now

 private:
  mutable std::mutex mutex_;
  mutable std::vector<Path> synced_;
  mutable std::vector<std::pair<Path, Path>> replaced_;
  mutable int state_dir_calls_ = 0;
  std::shared_ptr<int> awake_ = std::make_shared<int>(0);
  std::vector<std::pair<boost::asio::io_context*, std::function<void()>>> stops_;
};

}  // namespace halvane::test
