// The orders that make speakers sound: the test chime on one speaker, and a scene's sentence, a rule's play now
// or a rule's short test on every speaker it names. The sound is fetched into the audio cache and served from the
// hub's own media server as a moment's sound is, and played through play_on, so an order never plays over a
// moment on the same speaker and a moment never over an order.
#include <exception>
#include <utility>

#include "halvane/errors.h"
#include "halvane_agent/orders.h"
#include "halvane_agent/orders/reading.h"

namespace halvane_agent::orders {

namespace async = halvane::async;
namespace delivery = halvane::delivery;
using halvane::ErrorCode;
using halvane::json::Json;

namespace {

// The test chime's answer when there is no sound to play.
Json test_failed(const delivery::SpeakerTarget& target, ErrorCode code, const std::string& error) {
  return delivery::PlayResult{.speaker_id = target.id, .ok = false, .elapsed_s = 0.0, .code = code, .error = error}
      .to_json();
}

// The answer of a scene that played on no speaker: its status and the one result saying why.
Json scene_unplayed(store::Status status, Json result) {
  Json results = Json::array();
  results.push_back(std::move(result));
  return Json{{"status", std::string(store::to_text(status))}, {"results", std::move(results)}};
}

}  // namespace

firing::PlayOptions Orders::play_options(std::optional<int> volume, double duration_s) const {
  return firing::PlayOptions{.volume = volume,
                             .duration_s = duration_s,
                             .speakers = speakers_,
                             .play = options_.play,
                             .config = config_,
                             .settings = options_.settings,
                             .capabilities = measured(),
                             .sleep = options_.sleep};
}

async::Awaitable<Orders::Served> Orders::served(const Media& media,
                                                const std::vector<delivery::SpeakerTarget>& targets) {
  // A sound that cannot be had is answered in the order's result, in plain words that never hold the URL or a
  // file name; any other failure passes on.
  Served served;
  try {
    const store::AudioFile file = co_await audio_.fetch(media.url, media.sha256, media.bytes);
    std::vector<std::optional<std::string>> addresses;
    addresses.reserve(targets.size());
    for (const auto& target : targets) addresses.push_back(target.address);
    // Hashing the file (and starting the server at its first URL) blocks: off the event loop.
    media_server::MediaServer* server = &media_;
    auto ask = [server, file, addresses] { return server->url_for(file.sha256, file.path, addresses); };
    served.url = co_await async::offload(std::move(ask));
  } catch (const audio::AudioFetchError& error) {
    served.unserved = error.what();
  } catch (const media_server::MediaUnavailableError& error) {
    served.unserved = error.what();
  }
  co_return served;
}

async::Awaitable<Json> Orders::test_play(const Order& order) {
  // Only the first speaker is played; the others are neither played nor answered.
  const std::vector<delivery::SpeakerTarget> only = order.targets(speakers_);
  const delivery::SpeakerTarget& target = only.front();
  const Media& media = order.media();
  const std::optional<int> volume = order.volume();

  const Served sound = co_await served(media, only);
  if (sound.unserved) co_return test_failed(target, ErrorCode::AUDIO_NOT_FOUND, *sound.unserved);

  // No owner and no cut: a test chime is not a play a Stop can reach.
  firing::PlayOptions options = play_options(volume, media.duration_s);
  const firing::Played played = co_await firing::play_on(only, sound.url, std::move(options));
  const firing::SpeakerEntry& entry = played.results.front();
  if (entry.turn == firing::Turn::BUSY) {
    co_return Json{{"speaker_id", entry.result.speaker_id.text()},
                   {"status", std::string(delivery::to_text(entry.status()))},
                   {"code", nullptr},
                   {"error", firing::SPEAKER_BUSY},
                   {"elapsed_s", 0.0}};
  }
  co_return entry.to_json();
}

async::Awaitable<Json> Orders::scene(const Order& order, std::optional<double> play_for_s) {
  std::vector<delivery::SpeakerTarget> targets = order.targets(speakers_);
  if (targets.empty()) {
    co_return scene_unplayed(store::Status::NO_SPEAKERS, Json{{"code", ErrorCode::RULE_NO_SPEAKERS}});
  }
  const Media& media = order.media();
  const std::optional<int> volume = order.volume();

  // The play belongs to its order, named by the job id exactly as sent, until its last step.
  const std::string owner = order.owner;
  running_.insert(owner);
  std::optional<Json> answer;
  std::exception_ptr failure;
  try {
    const Served sound = co_await served(media, targets);
    if (sound.unserved) {
      answer = scene_unplayed(store::Status::FAILED,
                              Json{{"code", ErrorCode::AUDIO_NOT_FOUND}, {"error", *sound.unserved}});
    } else {
      firing::PlayOptions options = play_options(volume, media.duration_s);
      options.play_for_s = play_for_s;
      options.stop = options_.stop;
      options.owner = owner;
      const firing::Played played = co_await firing::play_on(std::move(targets), sound.url, std::move(options));
      answer = Json{{"status", std::string(store::to_text(firing::status_of(played.results)))},
                    {"results", firing::json_list(played.results)},
                    {"refinds", firing::json_list(played.refinds)}};
    }
  } catch (...) {  // Cancelled included: the owner is released on every way out, then it passes on
    failure = std::current_exception();
  }
  running_.erase(owner);
  speakers_.forget(owner);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*answer);
}

}  // namespace halvane_agent::orders
