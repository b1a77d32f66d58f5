// Cast playback, stop, reachability, description and live streams over the sender in channel.h.
#include "halvane/delivery/cast/sender.h"

#include <cstdio>
#include <exception>
#include <memory>

#include <boost/asio/this_coro.hpp>

#include "halvane/delivery/cast/channel.h"
#include "halvane/delivery/cast/device_info.h"
#include "halvane/delivery/cast/message.h"
#include "halvane/errors.h"
#include "halvane/logging.h"
#include "halvane/redact.h"

namespace halvane::delivery::cast {
namespace {

using json::Json;
using logging::Fields;

using log = logging::ModuleLogger<"halvane.delivery.cast">;

// ---- running a call as its own task --------------------------------------------------------------------------
// The call's work runs to its end whatever becomes of the caller: its state is shared, and a cancelled caller
// only stops waiting.
template <class T>
async::Awaitable<T> run_on_its_own(std::string name, std::function<async::Awaitable<T>()> work) {
  // Shared by the caller and the spawned task, so whichever finishes last keeps it alive: a
  // cancelled caller can drop its pointer while the task still writes here.
  struct Outcome {
    async::Event done;
    std::optional<T> value;
    std::exception_ptr error;
  };
  auto outcome = std::make_shared<Outcome>();
  const auto executor = co_await boost::asio::this_coro::executor;
  async::Task::spawn(executor, std::move(name), [outcome, work = std::move(work)]() -> async::Awaitable<void> {
    try {
      outcome->value.emplace(co_await work());
    } catch (...) {  // handed over to the caller as it was
      // Kept instead of rethrown, so that the event below is set on failure too; otherwise the
      // caller would wait forever.
      outcome->error = std::current_exception();
    }
    // Set last, because the caller reads value and error as soon as it wakes.
    outcome->done.set();
  });
  co_await outcome->done.wait();
  // The error is looked at first: with none stored, the value was filled in, so the dereference
  // below holds.
  if (outcome->error) std::rethrow_exception(outcome->error);
  co_return std::move(*outcome->value);
}

// ---- texts and log lines --------------------------------------------------------------------------------------
std::string whole_seconds(double seconds) {
  char text[64];
  // Rounds to the nearest whole number, so 29.6 becomes "30" and 0.4 becomes "0".
  std::snprintf(text, sizeof text, "%.0f", seconds);
  return text;
}

Json optional_json(const std::optional<int>& value) { return value ? Json(*value) : Json(nullptr); }

// The fields every line of one play begins with.
struct Context {
  Fields fields;
  Fields with(Fields more) const {
    Fields all = fields;
    for (auto& field : more) all.push_back(std::move(field));
    return all;
  }
};

Context play_context(const SpeakerTarget& target, const std::optional<time::Uuid>& firing_id) {
  return Context{
      {{"speaker_id", target.id.text()}, {"firing_id", firing_id ? Json(firing_id->text()) : Json(nullptr)}}};
}

Json library_error(const std::string& text) {
  Json details = Json::object();
  details["library_error"] = text;
  return details;
}

// ---- the watch over our media session's statuses ---------------------------------------------------------------
// Turns the statuses of the session our LOAD started into two one-shot events: `settled` when the device says
// it plays (or the play is over), `ended` when the play is over, with `error` set first when it failed.
class PlaybackWatch final : public MediaListener {
 public:
  // Set only when the play is over; play_file waits for it, while start_live waits for settled.
  async::Event ended;
  async::Event settled;
  std::optional<std::string> error;
  std::exception_ptr lost;  // the connection ended before the play did

  // Of the statuses IDLE, BUFFERING, PLAYING, IDLE, the first does nothing, the second marks the
  // start, the third sets settled and the last sets ended. An IDLE before the start is ignored,
  // since it cannot be the end of our play; one with the reason ERROR counts at any time, because
  // a play can fail before it starts.
  void on_media_status(const MediaStatus& status) override {
    if (status.player_state == "PLAYING" || status.player_state == "BUFFERING") {
      started_ = true;
      // Buffering shows that the play has begun but not that it is playing, so it leaves settled
      // alone.
      if (status.player_state == "PLAYING") settled.set();
    } else if (status.player_state == "IDLE" && status.idle_reason == "ERROR") {
      error = "the device reported a playback error";
      over();
    } else if (status.player_state == "IDLE" && started_) {
      // Any idle reason but ERROR lands here and leaves error empty, so a play that was stopped
      // from elsewhere counts as finished, not failed.
      over();
    }
  }

  void on_load_failed(std::optional<long long>, std::optional<long long> error_code) override {
    error = "the device could not load the media (error " +
            (error_code ? std::to_string(*error_code) : std::string("unknown")) + ")";
    over();
  }

  void on_lost(std::exception_ptr why) override {
    // Losing the connection after the play is over changes nothing about its outcome, so a
    // finished play is not turned into a failure.
    if (ended.is_set()) return;
    lost = why;
    over();
  }

 private:
  // Sets both events, so that a waiter on settled also wakes when the play fails or the connection
  // drops. A set settled is therefore no proof of playing: the waiter has to look at lost and
  // error first.
  void over() {
    ended.set();
    settled.set();
  }
  bool started_ = false;
};

// ---- connecting ------------------------------------------------------------------------------------------------
// A connection to the target that is ready for commands, or an error. No mDNS is asked: a name is the system
// resolver's.
async::Awaitable<std::shared_ptr<Channel>> connect(const SpeakerTarget& target, const Limits& limits) {
  // Both checks run before a connection is opened. try_connect turns what they throw into text, so
  // a play reports them as SPEAKER_UNREACHABLE.
  if (!target.address || target.address->empty()) throw CastError("the speaker has no address");
  auto uuid = time::Uuid::parse(target.identifier);
  if (!uuid) throw ValueError("badly formed hexadecimal UUID string");
  Endpoint endpoint{.address = *target.address,
                    .port = limits.port,
                    .uuid = *uuid,
                    .model_name = std::nullopt,
                    .friendly_name = target.name};
  auto channel = co_await Channel::open(std::move(endpoint), limits);
  // C++ allows no co_await inside a catch handler, so the error is kept here while the open
  // channel is disconnected, and is rethrown afterwards.
  std::exception_ptr failure;
  try {
    co_await channel->wait_ready(limits.connect_s);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await channel->disconnect(limits.connect_s);
    std::rethrow_exception(failure);
  }
  // The channel is still open: whoever receives it has to disconnect it.
  co_return channel;
}

// Connects, or gives the failure's text.
struct Connected {
  std::shared_ptr<Channel> channel;
  std::string error;    // "<kind>: <message>", redacted
  std::string message;  // the error's own text, redacted
};

// Turns the exception into data, so that each caller reports it in its own way; a null channel is
// the sign of failure.
async::Awaitable<Connected> try_connect(const SpeakerTarget& target, const Limits& limits) {
  Connected connected;
  try {
    connected.channel = co_await connect(target, limits);
  } catch (const std::exception& error) {
    connected.error = logging::failure_text(error);
    connected.message = logging::failure_message(error);
  }
  co_return connected;
}

// Puts the level from before the play back, when the play set one; never fails.
async::Awaitable<void> restore_volume(Channel& channel, std::optional<double> previous, std::optional<int> requested,
                                      const Context& context) {
  // A set `requested` means the play tried to change the level. With 30 requested and 0.5 known
  // from before, 0.5 is sent back; with nothing known, the speaker stays at the play's level and
  // the log says so.
  if (!requested) co_return;
  if (!previous) {
    log().info("delivery.cast.restore_skipped", context.with({{"reason", "previous volume unknown"}}));
    co_return;
  }
  std::optional<std::string> failure;
  try {
    co_await channel.set_volume(*previous);
  } catch (const std::exception& error) {
    failure = logging::failure_message(error);
  }
  // Only logged: the sound's outcome stands, whether or not the level could be put back.
  if (failure) log().warning("delivery.cast.restore_failed", context.with({{"error", *failure}}));
}

// ---- the routines ---------------------------------------------------------------------------------------------
async::Awaitable<PlayResult> play_file(PlayRequest request, Limits limits) {
  const SpeakerTarget& target = request.target;
  const std::optional<int> volume = request.volume;
  const double timeout_s = request.timeout_s;
  const Stopwatch stopwatch;
  const Context context = play_context(target, request.firing_id);
  Connected connected = co_await try_connect(target, limits);
  // Nothing has been changed on the speaker yet, so this path returns without the restore and
  // disconnect at the end.
  if (!connected.channel) {
    log().warning("delivery.cast.unreachable", context.with({{"error", connected.error}}));
    co_return failed(target, stopwatch, ErrorCode::SPEAKER_UNREACHABLE, connected.error);
  }
  Channel& channel = *connected.channel;
  log().info("delivery.cast.connected", context.with({{"elapsed_s", stopwatch.elapsed()}}));
  // Has to be read before set_volume below, or the level remembered would be the play's own.
  const std::optional<double> previous = channel.volume_level();

  std::optional<PlayResult> failure;
  std::optional<std::string> raised;
  try {
    // Turns percent into a fraction: 35 becomes 0.35. Dividing by an integer 100 would give 0 for
    // everything below 100.
    if (volume) co_await channel.set_volume(*volume / 100.0);
    auto watch = std::make_shared<PlaybackWatch>();
    // Registered before the load, since statuses and a load failure can arrive while the load is
    // still awaited.
    channel.add_media_listener(watch);
    std::string content_type(MP3);
    std::optional<std::string> stream_type;  // the receiver's default for a file
    co_await channel.load(request.media_url, std::move(content_type), std::move(stream_type));
    log().info("delivery.cast.requested",
               context.with({{"volume", optional_json(volume)}, {"elapsed_s", stopwatch.elapsed()}}));
    const bool ended = co_await watch->ended.wait_for(timeout_s);
    if (!ended) {
      log().warning("delivery.cast.timeout", context.with({{"timeout_s", timeout_s}}));
      // Sent, not awaited: the play has run out of time whether or not the device answers the stop.
      co_await channel.stop_media(Channel::Stop::sent);
      failure = failed(target, stopwatch, ErrorCode::SPEAKER_TIMEOUT,
                       "playback did not finish within " + whole_seconds(timeout_s) + " s");
    } else if (watch->lost) {
      std::rethrow_exception(watch->lost);
    } else if (watch->error) {
      log().warning("delivery.cast.failed", context.with({{"error", *watch->error}}));
      failure = failed(target, stopwatch, ErrorCode::SPEAKER_PLAY_FAILED, *watch->error, library_error(*watch->error));
    }
  } catch (const std::exception& error) {
    raised = logging::failure_text(error);
  }
  if (raised) {
    log().warning("delivery.cast.failed", context.with({{"error", *raised}}));
    failure = failed(target, stopwatch, ErrorCode::SPEAKER_PLAY_FAILED, *raised, library_error(*raised));
  }
  // A finished play, a timeout and a caught error all pass here. The level goes back first,
  // because that command needs the channel the next line closes.
  co_await restore_volume(channel, previous, volume, context);
  co_await channel.disconnect(limits.connect_s);
  if (failure) co_return std::move(*failure);
  log().info("delivery.cast.played", context.with({{"elapsed_s", stopwatch.elapsed()}}));
  co_return played(target, stopwatch);
}

async::Awaitable<StopOutcome> stop_media(SpeakerTarget target, Limits limits) {
  Connected connected = co_await try_connect(target, limits);
  if (!connected.channel) co_return StopOutcome::FAILED;
  // The refusal is only noted in the handler, because the disconnect after it has to run in both
  // cases and cannot be awaited inside a catch.
  bool refused = false;
  try {
    co_await connected.channel->stop_media();
  } catch (const std::exception&) {
    refused = true;
  }
  co_await connected.channel->disconnect(limits.connect_s);
  co_return refused ? StopOutcome::FAILED : StopOutcome::STOPPED;
}

async::Awaitable<bool> reachable(SpeakerTarget target, Limits limits) {
  Connected connected = co_await try_connect(target, limits);
  if (!connected.channel) co_return false;
  co_await connected.channel->disconnect(limits.connect_s);
  co_return true;
}

// Takes the same path as play_file up to the load, then waits for settled instead of ended. A
// started stream is left at its new level, and the earlier one travels in the LiveStart for
// end_live to restore; only a failed start restores it here.
async::Awaitable<LiveStart> start_live(SpeakerTarget target, std::string media_url, std::optional<int> volume,
                                       std::string content_type, std::optional<time::Uuid> firing_id, Limits limits) {
  const Stopwatch stopwatch;
  const Context context = play_context(target, firing_id);
  Connected connected = co_await try_connect(target, limits);
  if (!connected.channel) {
    log().warning("delivery.cast.unreachable", context.with({{"error", connected.error}}));
    co_return LiveStart{failed(target, stopwatch, ErrorCode::SPEAKER_UNREACHABLE, connected.error), std::nullopt};
  }
  Channel& channel = *connected.channel;
  // Read only when a volume was requested: otherwise it stays empty, and end_live later leaves the
  // speaker's level alone.
  const std::optional<double> previous = volume ? channel.volume_level() : std::nullopt;

  // How the start failed: the result's code and text, and the details it carries.
  struct Failure {
    ErrorCode code;
    std::string text;
    Json details;
  };
  std::optional<Failure> failure;
  std::optional<std::string> raised;
  try {
    if (volume) co_await channel.set_volume(*volume / 100.0);
    auto watch = std::make_shared<PlaybackWatch>();
    channel.add_media_listener(watch);
    std::optional<std::string> stream_type("LIVE");
    co_await channel.load(media_url, content_type, std::move(stream_type));
    log().info("delivery.cast.live_requested",
               context.with({{"volume", optional_json(volume)}, {"elapsed_s", stopwatch.elapsed()}}));
    // True also when the stream failed or the connection dropped, which is why lost and error are
    // checked below.
    const bool settled = co_await watch->settled.wait_for(limits.live_start_s);
    if (!settled) {
      log().warning("delivery.cast.live_not_started", context.with({{"after_s", limits.live_start_s}}));
      // Quits the application, so that the stream cannot begin to play after its start was
      // reported as failed.
      co_await channel.quit_app();
      failure = Failure{ErrorCode::SPEAKER_TIMEOUT,
                        "the live stream did not start within " + whole_seconds(limits.live_start_s) + " s", nullptr};
    } else if (watch->lost) {
      std::rethrow_exception(watch->lost);
    } else if (watch->error) {
      log().warning("delivery.cast.failed", context.with({{"error", *watch->error}}));
      failure = Failure{ErrorCode::SPEAKER_PLAY_FAILED, *watch->error, library_error(*watch->error)};
    }
  } catch (const std::exception& error) {
    raised = logging::failure_text(error);
  }
  if (raised) {
    log().warning("delivery.cast.failed", context.with({{"error", *raised}}));
    failure = Failure{ErrorCode::SPEAKER_PLAY_FAILED, *raised, library_error(*raised)};
  }
  std::optional<PlayResult> result;
  if (failure) {
    co_await restore_volume(channel, previous, volume, context);
    // Built after the restore, so its elapsed time includes that step; play_file takes the time
    // when the failure occurs.
    result = failed(target, stopwatch, failure->code, failure->text, std::move(failure->details));
  }
  co_await channel.disconnect(limits.connect_s);
  if (result) co_return LiveStart{std::move(*result), std::nullopt};
  log().info("delivery.cast.live_playing", context.with({{"elapsed_s", stopwatch.elapsed()}}));
  co_return LiveStart{played(target, stopwatch), previous};
}

// Works from its arguments alone, over a new connection, so it first has to find out whether the
// receiver application is still running.
async::Awaitable<StopOutcome> end_live(SpeakerTarget target, std::optional<double> previous_volume, Limits limits) {
  const Context context{{{"speaker_id", target.id.text()}}};
  Connected connected = co_await try_connect(target, limits);
  if (!connected.channel) {
    log().warning("delivery.cast.live_stop_failed", context.with({{"error", connected.message}}));
    co_return StopOutcome::FAILED;
  }
  Channel& channel = *connected.channel;
  std::optional<StopOutcome> outcome;
  std::optional<std::string> failure;
  try {
    const auto app = channel.app_id();
    // An empty app_id compares unequal as well, so an idle speaker and one running another
    // application both give NOT_PLAYING, and neither the level nor the application is touched.
    if (app != DEFAULT_MEDIA_RECEIVER) {
      log().info("delivery.cast.live_already_ended", context.with({{"app_id", app ? Json(*app) : Json(nullptr)}}));
      outcome = StopOutcome::NOT_PLAYING;
    } else {
      if (previous_volume) co_await channel.set_volume(*previous_volume);
      co_await channel.quit_app();
    }
  } catch (const std::exception& error) {
    failure = logging::failure_message(error);
  }
  if (failure) {
    log().warning("delivery.cast.live_stop_failed", context.with({{"error", *failure}}));
    outcome = StopOutcome::FAILED;
  }
  co_await channel.disconnect(limits.connect_s);
  if (outcome) co_return *outcome;
  log().info("delivery.cast.live_stopped", context.fields);
  co_return StopOutcome::STOPPED;
}

}  // namespace

async::Awaitable<PlayResult> play(PlayRequest request, Limits limits) {
  // The lambda captures copies, since a cancelled caller may be gone while play_file still runs; a
  // capture by reference would dangle. The other wrappers below rely on the same copying.
  return run_on_its_own<PlayResult>("cast.play", [=]() { return play_file(request, limits); });
}

async::Awaitable<StopOutcome> stop(SpeakerTarget target, Limits limits) {
  return run_on_its_own<StopOutcome>("cast.stop", [=]() { return stop_media(target, limits); });
}

async::Awaitable<bool> connects(SpeakerTarget target, Limits limits) {
  return run_on_its_own<bool>("cast.connects", [=]() { return reachable(target, limits); });
}

async::Awaitable<std::optional<Candidate>> describe(std::string address, double timeout_s) {
  auto info = co_await device_info(address, timeout_s);
  // A device without a UUID is dropped, because connect refuses a target whose identifier does not
  // parse as one.
  if (!info || !info->uuid) co_return std::nullopt;
  co_return Candidate{.platform = "cast",
                      .name = info->friendly_name.empty() ? address : info->friendly_name,
                      .model = info->model_name,
                      .address = address,
                      .identifier = info->uuid->text()};
}

async::Awaitable<LiveStart> play_live(SpeakerTarget target, std::string media_url, std::optional<int> volume,
                                      std::string content_type, std::optional<time::Uuid> firing_id, Limits limits) {
  return run_on_its_own<LiveStart>(
      "cast.play_live", [=]() { return start_live(target, media_url, volume, content_type, firing_id, limits); });
}

async::Awaitable<StopOutcome> stop_live(SpeakerTarget target, std::optional<double> previous_volume, Limits limits) {
  return run_on_its_own<StopOutcome>("cast.stop_live", [=]() { return end_live(target, previous_volume, limits); });
}

}  // namespace halvane::delivery::cast
