// What this machine can play: the record the beat reports, the one-shot measurement (`measure`) that the command
// line prints, and the watch that keeps the newest measurement while the hub serves and takes it again every
// REMEASURE_EVERY_S, so that a sender or decoder installed later is noticed without a restart. The supervisor
// runs the watch as its task "capabilities". Nothing here reaches the network, and a measurement never fails: a
// check that fails becomes that check's reason.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvane/async/async.h"
#include "halvane/json/json.h"
#include "halvane_agent/config.h"
#include "halvane_agent/platform/platform.h"

namespace halvane_agent::capabilities {

// One measurement. A reason says why not, and is none beside a yes.
struct Capabilities {
  bool airplay = false;
  std::optional<std::string> airplay_reason;
  bool cast = false;
  std::optional<std::string> cast_reason;

  // The beat's object: airplay, airplay_reason, cast, cast_reason, in that order (a missing reason is null).
  halvane::json::Json to_json() const;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// The measurement the hub goes by.
class CapabilityWatch {
 public:
  virtual ~CapabilityWatch() = default;
  // Measures at once and then at its own pace until cancelled; never returns by itself.
  virtual halvane::async::Awaitable<void> run() = 0;
  // The newest measurement, or none before the first.
  virtual std::optional<Capabilities> current() const = 0;
};

inline constexpr std::size_t REASON_MAX = 200;            // characters of a reason, at most
inline constexpr std::string_view CHECK_FLAG = "--check";  // the sender's start check, its only argument
inline constexpr double SENDER_START_TIMEOUT_S = 5.0;
inline constexpr double REMEASURE_EVERY_S = 600.0;
inline constexpr std::string_view NO_DECODER = "the sound decoder (miniaudio) is missing from this hub";
inline constexpr std::string_view NO_SENDER = "this system has no AirPlay sender";
inline constexpr std::string_view NO_FFMPEG = "ffmpeg is not installed, which decodes the sound for AirPlay";

// A program's name to the path at which the executable search path finds it, or none.
using Which = std::function<std::optional<std::string>(std::string_view program)>;

// One measurement of AirPlay and Cast. `which` empty: the search the sender's own start makes
// (halvane::process::find_on_path). Blocks for up to about SENDER_START_TIMEOUT_S (the sender's start check): a
// caller on the event loop runs it on a worker thread. Never throws.
Capabilities measure(const config::AgentConfig& config, const platform::Platform& platform, const Which& which = {});

// ("AirPlay", answer), ("Cast", answer): "yes", "no — " and the reason, or "no" without one.
std::vector<std::pair<std::string, std::string>> lines(const Capabilities& measured);

// A reason fit to report: redacted, and cut to its first 199 characters and "…" when longer than REASON_MAX.
std::string shorten(std::string_view reason);

using MeasureNow = std::function<Capabilities(const config::AgentConfig&, const platform::Platform&)>;

// The watch the supervisor runs as its task "capabilities": measures at once, then REMEASURE_EVERY_S after each
// measurement ended, logging "agent.capabilities" whenever the result differs from the one before.
class MeasuringWatch final : public CapabilityWatch {
 public:
  // Stores its arguments and measures nothing yet. `measure_now` empty: measure(); `sleep` empty: the loop's own.
  MeasuringWatch(const config::AgentConfig& config, const platform::Platform& platform, MeasureNow measure_now = {},
                 halvane::async::Sleep sleep = {});

  halvane::async::Awaitable<void> run() override;
  std::optional<Capabilities> current() const override { return current_; }
  // One measurement on a worker thread: logged when it changed, made current, and answered. A cancelled refresh
  // leaves at once; the measurement finishes on its own and is dropped.
  halvane::async::Awaitable<Capabilities> refresh();

 private:
  config::AgentConfig config_;
  const platform::Platform& platform_;
  MeasureNow measure_now_;
  halvane::async::Sleep sleep_;
  std::optional<Capabilities> current_;
};

}  // namespace halvane_agent::capabilities
