#include "halvane_agent/refind_outcomes.h"

#include <set>
#include <utility>

#include "halvane/error_types.h"

namespace halvane_agent {

using halvane::async::Awaitable;
using halvane::json::Json;

Refinds::Refinds(store::Store& store) : store_(&store) {}

std::string Refinds::moment_key(const halvane::time::Uuid& rule_id, halvane::time::Instant fire_at) {
  return rule_id.text() + "|" + halvane::time::utc_text(fire_at);
}

Awaitable<Json> Refinds::read() {
  Json fact = co_await store_->get(std::string(REFINDS_FACT));
  const bool empty = fact.is_null() || ((fact.is_object() || fact.is_array() || fact.is_string()) && fact.empty()) ||
                     fact == Json(false) || fact == Json(0);
  if (empty) co_return Json::object();
  // Only this keeper writes the fact, always as an object: anything else is not ours to overwrite.
  if (!fact.is_object()) throw halvane::ValueError("the refinds fact holds something other than a JSON object");
  co_return fact;
}

Awaitable<void> Refinds::add(halvane::time::Uuid rule_id, halvane::time::Instant fire_at, std::vector<Json> refinds) {
  halvane::async::Guard turn = co_await lock_.lock();
  Json kept = co_await read();
  Json entries = Json::array();
  for (Json& entry : refinds) entries.push_back(std::move(entry));
  kept[moment_key(rule_id, fire_at)] = std::move(entries);
  co_await store_->set(std::string(REFINDS_FACT), std::move(kept));
}

Awaitable<std::vector<Json>> Refinds::of(halvane::time::Uuid rule_id, halvane::time::Instant fire_at) {
  const Json kept = co_await read();
  std::vector<Json> entries;
  auto found = kept.find(moment_key(rule_id, fire_at));
  if (found != kept.end() && found->is_array()) entries.assign(found->begin(), found->end());
  co_return entries;
}

Awaitable<void> Refinds::drop(std::vector<store::Moment> moments) {
  halvane::async::Guard turn = co_await lock_.lock();
  const Json kept = co_await read();
  std::set<std::string> keys;
  for (const store::Moment& moment : moments) keys.insert(moment_key(moment.rule_id, moment.fire_at));
  bool any = false;
  Json rest = Json::object();
  for (auto member = kept.begin(); member != kept.end(); ++member) {
    if (keys.contains(member.key())) {
      any = true;
    } else {
      rest[member.key()] = member.value();
    }
  }
  if (!any) co_return;
  co_await store_->set(std::string(REFINDS_FACT), std::move(rest));
}

}  // namespace halvane_agent
