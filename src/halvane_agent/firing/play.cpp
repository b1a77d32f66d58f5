#include "halvane_agent/firing/play.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "halvane/async/limit.h"
#include "halvane/error_types.h"
#include "halvane/errors.h"
#include "halvane/json/member.h"
#include "halvane/logging.h"
#include "halvane_agent/store.h"

namespace halvane_agent::firing {

namespace async = halvane::async;
namespace delivery = halvane::delivery;
using halvane::json::Json;

namespace {

using log = halvane::logging::ModuleLogger<"halvane_agent.firing">;

constexpr std::string_view NOT_STOPPED = "the speaker did not stop when asked and its play was ended";

// A target's result entry, and its refinds entry when its look learnt something.
using Entry = std::pair<SpeakerEntry, std::optional<RefindEntry>>;

// The answer of a play the cut started, once it has ended; its failure is rethrown.
async::Awaitable<PlayAnswer> answer_of(const async::Task& play, std::optional<PlayAnswer>& answer) {
  if (auto error = co_await play.join()) std::rethrow_exception(error);
  co_return std::move(*answer);
}

async::Awaitable<PlayAnswer> cut_short(const delivery::SpeakerTarget& target, const async::Task& play,
                                       std::optional<PlayAnswer>& answer, double play_for_s, const Stop& stop,
                                       const async::Sleep& sleep) {
  const std::vector<async::Task> plays(1, play);
  // A sound that ends within its time is answered as it ended, and its speaker is never told to stop.
  if ((co_await async::wait_some(plays, play_for_s, sleep)).pending.empty()) co_return co_await answer_of(play, answer);

  const delivery::StopOutcome outcome = co_await stop(target);
  // The play is left to end by itself after the stop, so that it puts the speaker's volume back as it ends.
  const bool ended_itself = co_await async::end_within(play, CUT_GRACE_S, sleep);
  if (ended_itself) {
    PlayAnswer ended = co_await answer_of(play, answer);
    if (outcome != delivery::StopOutcome::STOPPED) co_return ended;
    // Only a play the stop reached is the cut's success, whatever the play itself answered.
    co_return PlayAnswer{delivery::PlayResult{.speaker_id = target.id, .ok = true, .elapsed_s = ended.first.elapsed_s},
                         std::move(ended.second)};
  }

  // The play was cancelled at the end of its grace and has ended.
  log().warning("agent.test_play_not_stopped",
                {{"speaker_id", target.id.text()}, {"stop", std::string(delivery::to_text(outcome))}});
  co_return PlayAnswer{delivery::PlayResult{.speaker_id = target.id,
                                            .ok = false,
                                            .elapsed_s = play_for_s + CUT_GRACE_S,
                                            .code = halvane::ErrorCode::SPEAKER_PLAY_FAILED,
                                            .error = std::string(NOT_STOPPED)},
                       std::nullopt};
}

// Lets a play run for play_for_s seconds, then stops its speaker and answers in the play's place. The play runs
// as a task of its own, and on every way out (the stop hook raising, this task cancelled) it has ended before
// the caller releases the speaker, so that two plays never share one speaker.
async::Awaitable<PlayAnswer> cut(delivery::SpeakerTarget target, async::Awaitable<PlayAnswer> playing,
                                 double play_for_s, Stop stop, async::Sleep sleep) {
  const async::Executor executor = co_await boost::asio::this_coro::executor;
  auto pending = std::make_shared<async::Awaitable<PlayAnswer>>(std::move(playing));
  auto answer = std::make_shared<std::optional<PlayAnswer>>();
  const async::Task play = async::Task::spawn(executor, "cut play", [pending, answer]() -> async::Awaitable<void> {
    answer->emplace(co_await std::move(*pending));
  });
  // Named first: a capturing lambda made inside a co_await expression is destroyed twice by g++ 12.
  auto end_play = [play]() -> async::Awaitable<void> { co_await async::end_within(play, 0); };
  co_return co_await async::co_finally(cut_short(target, play, *answer, play_for_s, stop, sleep), std::move(end_play));
}

// The refusal of an AirPlay target this hub cannot play, or none. Once a measurement exists only it counts.
std::optional<delivery::PlayResult> refused(const delivery::SpeakerTarget& target, const PlayOptions& options) {
  if (target.platform != delivery::Platform::AIRPLAY) return std::nullopt;
  if (options.capabilities) {
    if (options.capabilities->airplay) return std::nullopt;
    std::optional<std::string> reason = options.capabilities->airplay_reason;
    if (reason && reason->empty()) reason.reset();
    return no_airplay_entry(target, options.config.platform_name, std::move(reason));
  }
  if (options.config.airplay) return std::nullopt;
  return no_airplay_entry(target, options.config.platform_name);
}

// One target's turn: refused, busy, stopped before it began, or played (and maybe cut). Runs inside play_on,
// whose frame holds `media_url` and `options` until every turn has ended.
async::Awaitable<Entry> one(delivery::SpeakerTarget target, const std::string& media_url, const PlayOptions& options) {
  if (auto refusal = refused(target, options)) co_return Entry{SpeakerEntry{std::move(*refusal)}, std::nullopt};

  Speakers& speakers = options.speakers;
  std::optional<async::Guard> held = co_await speakers.hold(target.id);
  if (!held) co_return Entry{busy_entry(target.id), std::nullopt};
  if (speakers.halted(options.owner)) {
    held->release();
    co_return Entry{stopped_untried(target.id), std::nullopt};
  }

  std::optional<PlayAnswer> answer;
  {
    PlayMark mark = speakers.play(target.id, options.owner);
    const delivery::Stopwatch stopwatch;
    try {
      const double timeout_s = options.duration_s + delivery::PLAY_TIMEOUT_MARGIN_S;
      auto playing = options.play(delivery::PlayRequest{.target = target,
                                                        .media_url = media_url,
                                                        .volume = options.volume,
                                                        .timeout_s = timeout_s,
                                                        .settings = options.settings});
      if (options.play_for_s && options.stop) {
        answer.emplace(co_await cut(target, std::move(playing), *options.play_for_s, options.stop, options.sleep));
      } else {
        answer.emplace(co_await std::move(playing));
      }
    } catch (const std::exception& error) {
      // An aborted operation of a play whose turn was cancelled is that cancellation, not the speaker's fault.
      if (async::current_task().cancel_requested()) throw;
      // One speaker's fault is that speaker's failed entry; its siblings play on.
      log().exception("agent.speaker_play_crashed", {{"speaker_id", target.id.text()}});
      answer.emplace(
          delivery::failed(target, stopwatch, halvane::ErrorCode::SPEAKER_PLAY_FAILED, halvane::kind_of(error)),
          std::nullopt);
    }
  }
  held->release();

  // From here to the answer nothing suspends, so no other play begins on the speaker and no Stop marks it
  // between the end of this play and the question whether a Stop reached it.
  auto& [result, looked] = *answer;
  std::optional<RefindEntry> learnt = refind_entry(looked);
  if (learnt && learnt->moved_to) speakers.moved(target.id, *learnt->moved_to);
  const Turn turn = speakers.take_stopped(target.id) ? Turn::STOPPED : Turn::ANSWERED;
  co_return Entry{SpeakerEntry{std::move(result), turn}, std::move(learnt)};
}

}  // namespace

async::Awaitable<Played> play_on(std::vector<delivery::SpeakerTarget> targets, std::string media_url,
                                 PlayOptions options) {
  if (!std::isfinite(options.duration_s) || options.duration_s < 0) options.duration_s = 0.0;
  std::vector<async::Awaitable<Entry>> turns;
  turns.reserve(targets.size());
  for (auto& target : targets) turns.push_back(one(std::move(target), media_url, options));
  auto entries = co_await async::when_all(std::move(turns));
  Played played;
  played.results.reserve(entries.size());
  for (auto& [entry, refind] : entries) {
    played.results.push_back(std::move(entry));
    if (refind) played.refinds.push_back(std::move(*refind));
  }
  co_return played;
}

std::optional<int> volume_of(const Json& value, std::string_view whose) {
  if (value.is_null()) return std::nullopt;
  const std::string name = std::string(whose) + " volume";
  constexpr auto lowest = std::numeric_limits<int>::min();
  constexpr auto highest = std::numeric_limits<int>::max();
  const auto whole = halvane::json::whole_number(value, halvane::json::Floats::WHOLE);
  switch (whole.is) {
    case halvane::json::WholeNumber::Is::INTEGER:
      if (whole.value < lowest || whole.value > highest) break;
      return static_cast<int>(whole.value);
    case halvane::json::WholeNumber::Is::BELOW:
    case halvane::json::WholeNumber::Is::ABOVE:
      break;
    case halvane::json::WholeNumber::Is::NOT_WHOLE:
      throw halvane::ValueError(name + " is not a whole number");
    case halvane::json::WholeNumber::Is::OTHER:
      throw halvane::TypeError(name + " is not a whole number");
  }
  throw halvane::ValueError(name + " is out of range");
}

store::Status status_of(const std::vector<SpeakerEntry>& results) {
  const auto played = std::ranges::count_if(
      results, [](const SpeakerEntry& entry) { return entry.status() == delivery::EntryStatus::PLAYED; });
  if (static_cast<std::size_t>(played) == results.size()) return store::Status::PLAYED;
  return played > 0 ? store::Status::PARTIAL : store::Status::FAILED;
}

}  // namespace halvane_agent::firing
