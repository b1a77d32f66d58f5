// Re-finding a speaker whose address changed (a router handed out a new lease): who answers at a speaker's
// stored address, the look for it by its own identity in a sweep of the home's subnets, a play that tries once
// more where the speaker is now, and the nightly probe of one speaker. A device is known by the names it
// reports about itself, never by its address: the address is what moves. The only state is a per-process memory
// of when each speaker was last swept for, which keeps a failing speaker to one sweep per REFIND_EVERY_S.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvane/async/async.h"
#include "halvane/delivery/records.h"
#include "halvane/enum_names.h"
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

// The least time between the starts of two sweeps for one speaker.
inline constexpr double REFIND_EVERY_S = 300.0;

// Who answers at a speaker's stored address.
// clang-format off
HALVANE_NAMED_ENUM(IDENTITY_NAMES,
enum class Identity {
  SAME,        // the speaker itself
  OTHER,       // a device of the speaker's platform that is another device
  SILENT,      // nothing answered as a device of the speaker's platform (or there is no address to ask)
  UNVERIFIED,  // an AirPlay receiver answered /info with a refusal: something is there and will not say who
};
)
// clang-format on
// "same", "other", "silent", "unverified"
std::string_view to_text(Identity identity);

// Asks the one question of the speaker's own platform at its stored address: AirPlay's /info (3 s), or the Cast
// device's description (5 s). A Home Assistant or Sonos speaker answers SILENT: this build reaches neither, so
// there is nothing to ask and nothing to look for. A failure of the Cast description is SILENT (logged); other
// failures reach the caller.
async::Awaitable<Identity> identity_at(SpeakerTarget target);

// Looks for the speaker by its identity in a sweep of `subnets` (CIDR texts; none: the /24 around an IPv4 stored
// address) asking only its own platform, at most once per speaker per REFIND_EVERY_S as `clock` measures it.
// An identity claimed at more than one address counts as not found. A rate-limited look, a look with nowhere
// to sweep and a Home Assistant or Sonos speaker answer a record with `swept` false. A failing sweep reaches the
// caller (and still counts for the rate limit).
async::Awaitable<Refind> refind(SpeakerTarget target, std::vector<std::string> subnets, bool mismatch,
                                const async::Clock& clock = async::system_clock());

// One speaker's play with its one re-find: plays the request; when that fails and nothing, or another device,
// answers at the stored address, looks for the speaker in the request's settings' subnets and plays the same
// request once more where it was found. Answers the result (the retry's when there was one) and the look, none
// when no look was made. With `known_mismatch` nothing is played at the stored address. A failure of the
// question or of the look is logged and answered as the first failure without a look, so that one bad speaker
// never fails a moment's other speakers.
async::Awaitable<std::pair<PlayResult, std::optional<Refind>>> play_or_refind(PlayRequest request);

// The nightly probe's answer for one speaker.
struct ProbeAnswer {
  bool answered = false;         // answered as itself at its stored address, or found again by the look
  std::optional<Refind> looked;  // the look, when the probe had to look
  Identity identity = Identity::SILENT;  // who answered at the stored address
  friend bool operator==(const ProbeAnswer&, const ProbeAnswer&) = default;
};

// Asks who answers at the stored address (a silent Cast speaker that accepts a connection counts as there,
// UNVERIFIED) and looks for the speaker only when nobody or another device answered. Catches nothing.
async::Awaitable<ProbeAnswer> probe(SpeakerTarget target, std::vector<std::string> subnets);

}  // namespace halvane::delivery
