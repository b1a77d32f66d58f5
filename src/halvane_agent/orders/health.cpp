// The nightly health probe: for each speaker the order names, who answers at its address, and where a re-find
// found it when nobody, or another device, answered there. A speaker found at a new address is played there from
// now on in this process.
#include <utility>

#include "halvane/delivery/refind.h"
#include "halvane_agent/firing/results.h"
#include "halvane_agent/orders.h"
#include "halvane_agent/orders/reading.h"

namespace halvane_agent::orders {

namespace async = halvane::async;
namespace delivery = halvane::delivery;
using halvane::json::Json;

async::Awaitable<Json> Orders::health(const Order& order) {
  // Every entry is read before any speaker is asked: an order that does not read asks nobody.
  const std::vector<delivery::SpeakerTarget> targets = order.targets(speakers_);
  std::vector<async::Awaitable<delivery::ProbeAnswer>> probes;
  probes.reserve(targets.size());
  for (const auto& target : targets) probes.push_back(delivery::probe(target, config_.speaker_subnets));
  const std::vector<delivery::ProbeAnswer> answers = co_await async::when_all(std::move(probes));

  Json entries = Json::array();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    Json entry{{"speaker_id", targets[i].id.text()}, {"ok", answers[i].answered}};
    if (const std::optional<firing::RefindEntry> learnt = firing::refind_entry(answers[i].looked)) {
      entry.emplace("mismatch", learnt->mismatch);
      if (learnt->moved_to) {
        entry.emplace("moved_to", *learnt->moved_to);
        speakers_.moved(targets[i].id, *learnt->moved_to);
      }
    }
    entries.push_back(std::move(entry));
  }
  co_return Json{{"probes", std::move(entries)}};
}

}  // namespace halvane_agent::orders
