// What the supervisor holds in memory of the acknowledgements because the store could not write it yet (a full
// disk), as the readers of the acknowledged plans count it over what the store holds: the withdrawals first, then
// the acknowledgements, the order in which they are written once the store takes them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "halvane_agent/store.h"

namespace halvane_agent {

struct AcknowledgedInMemory {
  // Acknowledgements the store lacks: their plans as heads (revision, digest, hand-over, confirmation), in the
  // order of acknowledgement, each to govern after every plan the store holds acknowledged.
  std::vector<store::HeldPlan> plans;
  // Revisions whose unconfirmed acknowledgement the server refused: the store may still hold them acknowledged,
  // but they govern no more. A confirmed acknowledgement is not withdrawn, as the store would not withdraw it.
  std::vector<std::int64_t> withdrawn;
  friend bool operator==(const AcknowledgedInMemory&, const AcknowledgedInMemory&) = default;

  // Takes the withdrawn revisions out of the plans the store holds acknowledged, as the store will once it
  // writes the withdrawals: the plan acknowledged before governs again.
  void withdraw_from(std::vector<store::HeldPlan>& acknowledged) const {
    if (withdrawn.empty()) return;
    std::erase_if(acknowledged, [this](const store::HeldPlan& stored) {
      return !stored.confirmed && std::ranges::find(withdrawn, stored.revision) != withdrawn.end();
    });
  }
  bool empty() const { return plans.empty() && withdrawn.empty(); }
};

}  // namespace halvane_agent
