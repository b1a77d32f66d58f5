// The support report's speakers section: whether each AirPlay and Cast speaker of the newest plan answers at its
// address as itself. A speaker is named only by its id and platform; its name, address and identifier stay out
// of the report. Each ask has its own limit, so one silent speaker never holds up the others.
#include <exception>
#include <memory>
#include <utility>

#include "halvane/async/limit.h"
#include "halvane/delivery/refind.h"
#include "halvane/error_types.h"
#include "halvane_agent/diagnostics.h"

namespace halvane_agent::diagnostics {

namespace async = halvane::async;
namespace delivery = halvane::delivery;
using halvane::json::Json;

namespace {

using log = halvane::logging::ModuleLogger<"halvane_agent.diagnostics">;

}  // namespace

async::Awaitable<bool> speaker_answers(delivery::SpeakerTarget target) {
  const delivery::Identity identity = co_await delivery::identity_at(std::move(target));
  co_return identity == delivery::Identity::SAME || identity == delivery::Identity::UNVERIFIED;
}

async::Awaitable<Json> Diagnostics::speakers() const {
  Json section = Json::array();
  if (options_.registry == nullptr) co_return section;
  // A diagnosis is rare: the stored plan is read for it, off the loop, rather than kept for it.
  const std::optional<store::HeldPlan> latest = co_await store_.latest_plan();
  if (!latest || !latest->plan.is_object()) co_return section;
  const Json& plan = latest->plan;
  const auto listed = plan.find("speakers");
  if (listed == plan.end() || !listed->is_array()) co_return section;

  // Entries that are not an AirPlay or Cast speaker, or do not read as one, are left out before the cut.
  std::vector<delivery::SpeakerTarget> targets;
  for (const Json& entry : *listed) {
    if (targets.size() >= SPEAKERS_MAX) break;
    if (!entry.is_object()) continue;
    const auto platform = entry.find("platform");
    if (platform == entry.end() || (*platform != "airplay" && *platform != "cast")) continue;
    try {
      targets.push_back(options_.registry->target(entry));
    } catch (const halvane::KeyError&) {  // a key missing: not a speaker this report can name
    } catch (const halvane::TypeError&) {  // a value of the wrong type: likewise
    } catch (const halvane::ValueError&) {  // an id that is no UUID: likewise
    }
  }

  std::vector<async::Awaitable<std::optional<bool>>> asks;
  asks.reserve(targets.size());
  for (const auto& target : targets) asks.push_back(answered(target));
  const std::vector<std::optional<bool>> answers = co_await async::when_all(std::move(asks));
  for (std::size_t i = 0; i < targets.size(); ++i) {
    section.push_back(Json{{"speaker_id", targets[i].id.text()},
                           {"platform", targets[i].platform},
                           {"answered", answers[i] ? Json(*answers[i]) : Json(nullptr)}});
  }
  co_return section;
}

async::Awaitable<std::optional<bool>> Diagnostics::answered(delivery::SpeakerTarget target) const {
  using Ask = std::function<async::Awaitable<bool>(delivery::SpeakerTarget)>;
  const Ask ask = options_.answers ? options_.answers : Ask(&speaker_answers);
  std::string kind = "Exception";
  try {
    // A speaker still asked at the limit (or a collection cancelled meanwhile) has its ask ended, not left running.
    const std::optional<bool> answer =
        co_await async::within("speaker answer", ask(target), SPEAKER_WITHIN_S, options_.sleep);
    co_return answer.value_or(false);
  } catch (const async::Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    kind = halvane::kind_of(error);
  } catch (...) {  // nothing but std::exception is raised by an ask; should it be, it is still an unknown answer
  }
  // The failure's kind only: its text may carry the speaker's address.
  log().info("agent.diagnostics_speaker_unknown", {{"error", kind}});
  co_return std::nullopt;
}

}  // namespace halvane_agent::diagnostics
