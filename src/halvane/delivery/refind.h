// Re-finding a speaker whose play failed: the record of one look for it, and the settings of a play that may
// look. The firing engine reads the record beside each play's result; the re-find makes it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "halvane/delivery/records.h"
#include "halvane/time/uuid.h"

namespace halvane::delivery {

// One look for a speaker. Immutable once made; compares by value.
struct Refind {
  time::Uuid speaker_id;
  std::optional<std::string> old_address;  // where the speaker is stored; none when it has no address
  bool mismatch;                           // another device's identity answered at `old_address`
  std::optional<Candidate> found;          // the speaker as the sweep found it; none when not found or not swept
  bool swept;                              // a sweep ran (false when rate-limited or there was nowhere to look)

  // The speaker answered somewhere other than where it is stored (found at an address while stored without one
  // counts as moved).
  bool moved() const { return found.has_value() && found->address != old_address; }

  friend bool operator==(const Refind&, const Refind&) = default;
};

// What a play that may re-find its speaker reads: the sender's settings plus the subnets a sweep may ask, in CIDR
// form (empty: the /24 around the stored address).
class RefindSettings : public SenderSettings {
 public:
  virtual std::vector<std::string> speaker_subnets() const = 0;
};

}  // namespace halvane::delivery
