// The speaker search a person starts from the app: the hub listens for AirPlay and Cast devices over mDNS on its
// own network and, where speaker subnets are configured, sweeps them meanwhile, since mDNS does not cross from
// one network to another. The answer lists the devices a person can add, mDNS's first.
#include <exception>
#include <utility>

#include "halvane/delivery/airplay/discovery.h"
#include "halvane/delivery/cast/discovery.h"
#include "halvane/delivery/sweep.h"
#include "halvane/redact.h"
#include "halvane_agent/orders.h"
#include "halvane_agent/orders/reading.h"

namespace halvane_agent::orders {

namespace async = halvane::async;
namespace delivery = halvane::delivery;
using delivery::Candidate;
using halvane::json::Json;
using halvane::logging::failure_message;

namespace {

// One platform's listening; its failure is kept as a value, so that it never costs the other platform its finds.
async::Awaitable<void> listen(async::Awaitable<std::vector<Candidate>> listening, std::vector<Candidate>& heard,
                              std::exception_ptr& failure) {
  try {
    heard = co_await std::move(listening);
  } catch (const async::Cancelled&) {
    throw;
  } catch (...) {  // logged by the search once both have ended
    failure = std::current_exception();
  }
}

async::Awaitable<void> sweep_into(std::vector<std::string> subnets, std::vector<Candidate>& swept) {
  const std::vector<halvane::net::Network> networks = delivery::networks(subnets);
  delivery::SweepResult result = co_await delivery::sweep(networks);
  swept = std::move(result.candidates);
}

}  // namespace

async::Awaitable<Found> search(std::vector<std::string> subnets) {
  std::vector<Candidate> airplay;
  std::vector<Candidate> cast;
  std::vector<Candidate> swept;
  std::exception_ptr airplay_failed;
  std::exception_ptr cast_failed;
  std::vector<async::Awaitable<void>> work;
  work.push_back(listen(delivery::airplay::candidates(std::nullopt), airplay, airplay_failed));
  work.push_back(listen(delivery::cast::candidates(), cast, cast_failed));
  // No subnet: no address is asked, and the answer comes once the listening has ended.
  if (!subnets.empty()) work.push_back(sweep_into(std::move(subnets), swept));
  co_await async::when_all(std::move(work));

  Found found;
  const std::pair<delivery::Platform, std::exception_ptr> failures[] = {{delivery::Platform::AIRPLAY, airplay_failed},
                                                                        {delivery::Platform::CAST, cast_failed}};
  for (const auto& [platform, failure] : failures) {
    if (failure) {
      reading::log().warning("agent.discover_failed", {{"platform", std::string(delivery::to_text(platform))},
                                                       {"error", failure_message(failure)}});
    }
  }
  found.heard = std::move(airplay);
  found.heard.insert(found.heard.end(), std::make_move_iterator(cast.begin()), std::make_move_iterator(cast.end()));
  found.found = delivery::merged(found.heard, swept);
  co_return found;
}

async::Awaitable<Json> Orders::discover() {
  const std::vector<std::string> subnets = config_.speaker_subnets;
  const Found found = co_await options_.find(subnets);
  Json candidates = Json::array();
  for (const Candidate& candidate : found.found) {
    if (candidates.size() >= CANDIDATES_MAX) break;
    const delivery::Platform platform = delivery::platform_named(candidate.platform);
    if (platform != delivery::Platform::AIRPLAY && platform != delivery::Platform::CAST) continue;
    if (candidate.name.empty() || candidate.identifier.empty()) continue;
    candidates.push_back(candidate.to_json());
  }
  Json swept_subnets = Json::array();
  for (const std::string& subnet : config_.speaker_subnets) swept_subnets.push_back(subnet);
  co_return Json{
      {"candidates", std::move(candidates)}, {"heard", found.heard.size()}, {"swept_subnets", swept_subnets}};
}

}  // namespace halvane_agent::orders
