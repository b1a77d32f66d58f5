// Measuring AirPlay and Cast on this machine, and the watch that measures again while the hub serves.
#include "halvane_agent/capabilities.h"

#include <cstdio>
#include <filesystem>
#include <memory>

#include "halvane/delivery/airplay/loopback.h"
#include "halvane/fs/files.h"
#include "halvane/logging.h"
#include "halvane/process/process.h"
#include "halvane/redact.h"
#include "halvane/text/text.h"
#include "halvane/time/span.h"

namespace halvane_agent::capabilities {

namespace {

using halvane::json::Json;

using log = halvane::logging::ModuleLogger<"halvane_agent.capabilities">;

// The program that decodes the sound for the fifo sender; only looked for, never started here.
constexpr std::string_view FFMPEG = "ffmpeg";

// ---- What this build carries ------------------------------------------------------------------------------
// The loopback sender decodes the sound itself, with the decoding library it opens at its first play; a library
// that is missing, or built without an MP3 decoder, cannot play the hub's sounds. The check itself leaves the
// library out of a hub that has not played that way yet.
// Any failure while trying counts as a library that does not load.
bool decoder_loads() {
  try {
    return halvane::delivery::airplay::loopback::decoder_available();
  } catch (const std::exception&) {
    return false;
  }
}

// The Cast sender's failure to load, or none when it loads. Ours is built into the program (delivery/cast), so
// it always does.
constexpr std::string_view CAST_LIBRARY = "the Cast sender";
std::optional<std::string> cast_load_failure() { return std::nullopt; }

// ---- The sender's start check -------------------------------------------------------------------------------

std::string number_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Starts `path --check` and waits for its end, its output dropped (see halvane::process::Child for all it is
// given). Answers the reason the sender could not start, or none; any exit status counts as started. On time-out
// the child is killed and reaped before returning.
std::optional<std::string> start_check(const std::string& path) {
  const halvane::process::Command check{.program = path, .arguments = {std::string(CHECK_FLAG)}};
  try {
    if (halvane::process::run_dropping_output(check, halvane::time::seconds_span(SENDER_START_TIMEOUT_S))) {
      return std::nullopt;
    }
  } catch (const halvane::fs::SystemError& refused) {
    return path + " could not start: " + refused.code().message();
  } catch (const std::exception& failed) {  // no system error: the failure's own words
    return path + " could not start: " + failed.what();
  }
  return path + " could not start: it did not finish within " + number_text(SENDER_START_TIMEOUT_S) + " s";
}

// ---- The checks ---------------------------------------------------------------------------------------------

// A search of the path that fails finds nothing.
bool ffmpeg_found(const Which& which) {
  try {
    return which ? which(FFMPEG).has_value() : halvane::process::find_on_path(FFMPEG).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> why_no_airplay(const config::AgentConfig& config, const platform::Platform& platform,
                                          const Which& which) {
  if (!platform.airplay()) {
    const auto own = platform.no_airplay_reason();
    return own && !own->empty() ? shorten(*own) : std::string(NO_SENDER);
  }
  const std::string& path = config.cliairplay_path;
  std::error_code unseen;
  const bool present = path.find('\0') == std::string::npos && std::filesystem::is_regular_file(path, unseen);
  if (!present) return shorten("cliairplay is not installed at " + path);
  if (!halvane::fs::may_execute(path)) return shorten(path + " is not executable");
  if (auto refused = start_check(path)) return shorten(*refused);
  if (config.loopback_sender) {
    if (!decoder_loads()) return std::string(NO_DECODER);
  } else {
    if (!ffmpeg_found(which)) return std::string(NO_FFMPEG);
  }
  return std::nullopt;
}

std::optional<std::string> why_no_cast() {
  const auto failure = cast_load_failure();
  if (!failure) return std::nullopt;
  std::string reason(CAST_LIBRARY);
  reason.append(" could not be imported: ").append(*failure);
  return shorten(reason);
}

std::string answer(bool plays, const std::optional<std::string>& reason) {
  if (plays) return "yes";
  if (reason && !reason->empty()) return "no \u2014 " + *reason;
  return "no";
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

Json Capabilities::to_json() const {
  Json out = Json::object();
  out["airplay"] = airplay;
  out["airplay_reason"] = text_or_null(airplay_reason);
  out["cast"] = cast;
  out["cast_reason"] = text_or_null(cast_reason);
  return out;
}

Capabilities measure(const config::AgentConfig& config, const platform::Platform& platform, const Which& which) {
  Capabilities measured;
  // Each check turns its own failures into its reason; one that still escapes (memory running out) is that
  // check's "no" all the same, named by its kind and text, never a failed measurement.
  try {
    measured.airplay_reason = why_no_airplay(config, platform, which);
  } catch (const std::exception& error) {
    measured.airplay_reason = shorten(halvane::logging::failure_text(error));
  }
  try {
    measured.cast_reason = why_no_cast();
  } catch (const std::exception& error) {
    measured.cast_reason = shorten(halvane::logging::failure_text(error));
  }
  measured.airplay = !measured.airplay_reason;
  measured.cast = !measured.cast_reason;
  return measured;
}

std::vector<std::pair<std::string, std::string>> lines(const Capabilities& measured) {
  return {{"AirPlay", answer(measured.airplay, measured.airplay_reason)},
          {"Cast", answer(measured.cast, measured.cast_reason)}};
}

std::string shorten(std::string_view reason) {
  const std::string redacted = halvane::logging::redact(reason);
  if (halvane::text::count_characters(redacted) <= REASON_MAX) return redacted;
  return redacted.substr(0, halvane::text::character_offset(redacted, REASON_MAX - 1)) + "\u2026";
}

MeasuringWatch::MeasuringWatch(const config::AgentConfig& config, const platform::Platform& platform,
                               MeasureNow measure_now, halvane::async::Sleep sleep)
    : config_(config),
      platform_(platform),
      measure_now_(measure_now ? std::move(measure_now)
                               : MeasureNow([](const config::AgentConfig& c, const platform::Platform& p) {
                                   return measure(c, p);
                                 })),
      sleep_(sleep ? std::move(sleep) : halvane::async::Sleep([](double s) { return halvane::async::sleep(s); })) {}

halvane::async::Awaitable<Capabilities> MeasuringWatch::refresh() {
  // The job owns copies of what it reads, so that a refresh abandoned on cancellation leaves it nothing dangling;
  // the platform lives for the whole process.
  auto job = [measure_now = measure_now_, config = config_, platform = &platform_] {
    return measure_now(config, *platform);
  };
  // The start check ends within its own limit; the wait's limit only guards against a measurement that hangs.
  const Capabilities measured = co_await halvane::async::offload(
      std::move(job), halvane::async::WorkerPool::abandonable, SENDER_START_TIMEOUT_S * 12);
  if (!current_ || *current_ != measured) {
    log().info("agent.capabilities", {{"airplay", measured.airplay},
                                      {"airplay_reason", text_or_null(measured.airplay_reason)},
                                      {"cast", measured.cast},
                                      {"cast_reason", text_or_null(measured.cast_reason)}});
  }
  current_ = measured;
  co_return measured;
}

halvane::async::Awaitable<void> MeasuringWatch::run() {
  for (;;) {
    co_await refresh();
    co_await sleep_(REMEASURE_EVERY_S);
  }
}

}  // namespace halvane_agent::capabilities
