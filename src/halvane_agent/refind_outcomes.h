// What a moment's re-finds learnt (a speaker answering at a new address, another device at its stored one),
// kept beside the journal as one store fact from the moment's play until the server has answered the moment's
// report: the firer adds a moment's entries before it writes the moment's final status, the reconciler reads
// them into the moment's outcome and drops them once the report is answered. Writes no log line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "halvane/async/async.h"
#include "halvane/json/json.h"
#include "halvane/time/instant.h"
#include "halvane/time/uuid.h"
#include "halvane_agent/store.h"

namespace halvane_agent {

// The store fact that holds every moment's entries: an object from moment key to the moment's list.
inline constexpr std::string_view REFINDS_FACT = "refinds";

class Refinds {
 public:
  // Keeps the store (its owner opens and closes it; it must outlive this object) and makes the lock.
  explicit Refinds(store::Store& store);

  // The moment's entries become exactly `refinds`, replacing any kept before.
  halvane::async::Awaitable<void> add(halvane::time::Uuid rule_id, halvane::time::Instant fire_at,
                                      std::vector<halvane::json::Json> refinds);
  // The moment's entries, as a new list; empty when it has none.
  halvane::async::Awaitable<std::vector<halvane::json::Json>> of(halvane::time::Uuid rule_id,
                                                                 halvane::time::Instant fire_at);
  // The listed moments have no entries any more; the store is not written when none of them had any.
  halvane::async::Awaitable<void> drop(std::vector<store::Moment> moments);

  // The rule id's canonical text, "|" and the fire instant's utc_text: instants that differ only in their offset
  // or below the second name one moment.
  static std::string moment_key(const halvane::time::Uuid& rule_id, halvane::time::Instant fire_at);

 private:
  halvane::async::Awaitable<halvane::json::Json> read();

  store::Store* store_;
  // add and drop each read the whole fact, change it and write it back; the lock keeps their turns apart.
  halvane::async::AsyncMutex lock_;
};

}  // namespace halvane_agent
