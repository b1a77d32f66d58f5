// The Stop a person presses on a play another order started: every target of that play whose turn has not come
// never plays, and each named speaker that plays that order's sound now is stopped. A speaker playing anything
// else (a moment, another order, a test chime) is answered "idle" and left alone.
#include <exception>
#include <utility>

#include "halvane/redact.h"
#include "halvane_agent/orders.h"
#include "halvane_agent/orders/reading.h"

namespace halvane_agent::orders {

namespace async = halvane::async;
namespace delivery = halvane::delivery;
using halvane::json::Json;
using halvane::logging::failure_message;

namespace {

// The word a stop's answer becomes in the order's result: a speaker not playing the order's sound is "idle".
std::string_view word_of(delivery::StopOutcome outcome) {
  switch (outcome) {
    case delivery::StopOutcome::STOPPED:
      return "stopped";
    case delivery::StopOutcome::NOT_PLAYING:
      return "idle";
    case delivery::StopOutcome::FAILED:
      return "failed";
  }
  return "failed";
}

Json stop_entry(const delivery::SpeakerTarget& target, delivery::StopOutcome outcome) {
  return Json{{"speaker_id", target.id.text()}, {"outcome", std::string(word_of(outcome))}};
}

// One target: stopped only while the registry shows it playing for `owner`. The mark goes on before the stop, so
// a play that ends while the stop is under way is answered stopped; it comes off again when the stop did not
// reach the play.
async::Awaitable<Json> stop_one(delivery::SpeakerTarget target, std::string owner, firing::Speakers& speakers,
                                const firing::Stop& stop) {
  if (!speakers.playing(target.id, owner)) co_return stop_entry(target, delivery::StopOutcome::NOT_PLAYING);
  speakers.stopped(target.id);
  delivery::StopOutcome outcome = delivery::StopOutcome::FAILED;
  std::exception_ptr broke;
  try {
    outcome = co_await stop(target);
  } catch (const async::Cancelled&) {
    speakers.not_stopped(target.id);
    throw;
  } catch (...) {  // the stop hook's own failure is this speaker's "failed"
    broke = std::current_exception();
  }
  if (broke) {
    reading::log().warning("agent.stop_failed", {{"speaker_id", target.id.text()}, {"error", failure_message(broke)}});
  }
  if (outcome != delivery::StopOutcome::STOPPED) speakers.not_stopped(target.id);
  co_return stop_entry(target, outcome);
}

}  // namespace

async::Awaitable<Json> Orders::stop(const Order& order) {
  std::vector<delivery::SpeakerTarget> targets = order.targets(speakers_);
  const std::string owner = order.play_job_id();

  Json stops = Json::array();
  if (owner.empty()) {
    for (const auto& target : targets) stops.push_back(stop_entry(target, delivery::StopOutcome::NOT_PLAYING));
    co_return Json{{"stops", std::move(stops)}};
  }
  // Halting before any speaker is asked leaves no gap: each target of the play either registered before the halt
  // (and is found playing below) or tests the halt when its turn comes (and never plays).
  if (running_.contains(owner)) speakers_.halt(owner);

  std::vector<async::Awaitable<Json>> each;
  each.reserve(targets.size());
  for (auto& target : targets) each.push_back(stop_one(std::move(target), owner, speakers_, options_.stop));
  std::vector<Json> entries = co_await async::when_all(std::move(each));
  for (auto& entry : entries) stops.push_back(std::move(entry));
  co_return Json{{"stops", std::move(stops)}};
}

}  // namespace halvane_agent::orders
