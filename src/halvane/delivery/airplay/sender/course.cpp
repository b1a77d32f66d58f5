// Watching, winding down and wording the failure of one AirPlay play.
#include "halvane/delivery/airplay/sender/course.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "halvane/errors.h"
#include "halvane/redact.h"

namespace halvane::delivery::airplay {
namespace {

const std::string& first_non_empty(std::initializer_list<const std::optional<std::string>*> reasons,
                                   const std::string& fallback) {
  for (const auto* reason : reasons) {
    if (reason != nullptr && *reason && !(*reason)->empty()) return **reason;
  }
  return fallback;
}

}  // namespace

logging::Fields with(logging::Fields context, std::initializer_list<logging::Field> more) {
  context.insert(context.end(), more.begin(), more.end());
  return context;
}

async::Awaitable<Ending> watch(Sender& sender, Progress& progress, double timeout_s, const logging::Fields& context,
                               const Stopwatch& clock, const Dependencies& dependencies) {
  constexpr double never = std::numeric_limits<double>::infinity();
  const async::Clock& time = *dependencies.clock;
  const double started = time.monotonic();
  const double deadline = started + timeout_s;
  const double connect_deadline = std::min(deadline, started + dependencies.connect_timeout_s);
  for (;;) {
    const double now = time.monotonic();
    const std::optional<double> ends = progress.sound_ends_at();
    if (!progress.connected && now >= connect_deadline) co_return Ending::connect_timeout;
    if (ends && now >= *ends) co_return Ending::finished;
    if (now >= deadline) co_return Ending::timeout;
    const double next = std::min({deadline, progress.connected ? never : connect_deadline, ends.value_or(never)});
    NextLine got = co_await sender.next_line(next - now);
    if (got.ended) co_return Ending::exited;
    if (!got.line) continue;
    progress.read(got.line->stream, got.line->text);
    if (progress.has_failed()) co_return Ending::failed;
    if (progress.connected && !progress.start_sent) {
      progress.start_sent = true;
      log().info("delivery.airplay_cli.connected", with(context, {{"elapsed_s", clock.elapsed()}}));
      // (Built apart: g++ 12 miscompiles a braced list inside a co_await expression.)
      std::vector<std::string> start{"START_UNIX_MS=0", "ACTION=START"};
      if (!co_await sender.command(std::move(start))) {
        progress.error = "cliairplay connected but did not open its command pipe";
        co_return Ending::failed;
      }
    }
  }
}

async::Awaitable<std::optional<int>> wind_down(Sender& sender, const Progress& progress, Ending ending,
                                               std::optional<int> volume, std::optional<int> previous,
                                               const logging::Fields& context, double stop_timeout_s) {
  if (volume && !previous) {
    log().info("delivery.airplay_cli.restore_skipped", with(context, {{"reason", "previous volume unknown"}}));
  }
  // The sender has gone (or the watch did not return): nothing to tell it.
  if (ending == Ending::exited) co_return co_await sender.finish(stop_timeout_s);
  // It never connected: whatever runs is killed without waiting.
  if (!progress.start_sent) co_return co_await sender.finish(0);
  std::vector<std::string> lines;
  // The volume first, while cliairplay still holds the session.
  if (volume && previous) lines.push_back("VOLUME=" + std::to_string(*previous));
  lines.push_back("ACTION=STOP");
  co_await sender.command(std::move(lines));
  const std::optional<int> status = co_await sender.finish(stop_timeout_s);
  if (!status) log().warning("delivery.airplay_cli.killed", with(context, {{"after_s", stop_timeout_s}}));
  co_return status;
}

PlayResult failure(const SpeakerTarget& target, const Stopwatch& clock, const Progress& progress,
                   std::optional<int> status, const logging::Fields& context) {
  const bool died = status && *status != 0;
  const std::string fallback = "cliairplay exited with status " + (status ? std::to_string(*status) : "unknown");
  const std::optional<std::string> none;
  const std::string& reason = first_non_empty(
      {&progress.error, died ? &progress.last_sender_line : &none, &progress.decoder_error, &progress.last_sender_line},
      fallback);
  const std::string text = logging::redact(reason);
  ErrorCode code;
  std::string error;
  json::Json details = json::Json::object();
  if (progress.error && !progress.error->empty() && is_auth_refusal(*progress.error)) {
    code = ErrorCode::SPEAKER_AUTH_REQUIRED;
    error = text;
    details["setting"] = HOMEPOD_AUTH_SETTING;
  } else if (!progress.connected) {
    code = ErrorCode::SPEAKER_UNREACHABLE;
    error = "the AirPlay speaker at " + target.address.value_or("") + " did not answer: " + text;
  } else {
    code = ErrorCode::SPEAKER_PLAY_FAILED;
    error = text;
    details["library_error"] = text;
  }
  log().warning("delivery.airplay_cli.failed",
                with(context, {{"code", code},
                               {"error", error},
                               {"exit_status", status ? json::Json(*status) : json::Json(nullptr)},
                               {"elapsed_s", clock.elapsed()}}));
  return failed(target, clock, code, error, std::move(details));
}

std::optional<int> volume_percent(const plist::Dict& description) {
  const plist::Value* found = description.find("initialVolume");
  if (found == nullptr) return std::nullopt;
  double level = 0;
  if (const auto* real = found->get<double>()) {
    level = *real;
  } else if (const auto* whole = found->get<plist::Integer>()) {
    level = static_cast<double>(whole->value);
  } else {
    return std::nullopt;  // a boolean, a text or anything else is no level
  }
  if (!std::isfinite(level)) return std::nullopt;
  if (level <= MIN_VOLUME_DB) return 0;
  const double percent = (level - MIN_VOLUME_DB) / (-MIN_VOLUME_DB) * 100;
  if (!(percent < 100)) return 100;
  return static_cast<int>(std::nearbyint(percent));
}

}  // namespace halvane::delivery::airplay
