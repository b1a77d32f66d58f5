// Playing one sound on a list of speakers at once, under the firing rules: an AirPlay speaker this hub cannot
// play is refused untried, each speaker plays one thing at a time (Speakers), a Stop reaches only the plays of
// the order it names, a re-found address is remembered, and an order's short test play can be cut after a few
// seconds. The firer plays every due moment through play_on; the orders use it for their plays too.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvane/async/async.h"
#include "halvane/delivery/records.h"
#include "halvane/delivery/refind.h"
#include "halvane/json/json.h"
#include "halvane_agent/capabilities.h"
#include "halvane_agent/config.h"
#include "halvane_agent/firing/results.h"
#include "halvane_agent/firing/speakers.h"
#include "halvane_agent/store.h"

namespace halvane_agent::firing {

// How long a play waits for a speaker another play holds before it gives the speaker up as busy.
inline constexpr double SPEAKER_BUSY_WAIT_S = 60.0;
// How long a cut play may take to end after its speaker was told to stop, before the cut ends it itself.
inline constexpr double CUT_GRACE_S = 10.0;

// One target's outcome and the record of the one look for it (none when nobody looked).
using PlayAnswer = std::pair<halvane::delivery::PlayResult, std::optional<halvane::delivery::Refind>>;

// Plays one request once, with its one re-find when the play fails; a failure is a failed result, never an
// exception. Calling it only prepares the play: the play runs when the answer is awaited, and owns its request.
using Player = std::function<halvane::async::Awaitable<PlayAnswer>(halvane::delivery::PlayRequest request)>;

// Stops what the hub plays on one target; only the cut calls it.
using Stop =
    std::function<halvane::async::Awaitable<halvane::delivery::StopOutcome>(halvane::delivery::SpeakerTarget target)>;

// Everything of a play_on call but the targets and the URL.
struct PlayOptions {
  std::optional<int> volume{};  // percent; none for each speaker's current volume
  double duration_s = 0.0;    // the sound's length; a negative or non-finite length counts as 0.0
  Speakers& speakers;
  Player play;
  const config::AgentConfig& config;             // platform_name and airplay
  halvane::delivery::SenderSettings settings{};  // held by every target's request
  std::optional<capabilities::Capabilities> capabilities{};  // none before the first measurement
  // With both given, each target's play is cut after play_for_s seconds.
  std::optional<double> play_for_s{};
  Stop stop{};
  std::optional<std::string> owner{};  // the order's job id; none for a moment of the plan
  // Measures the cut's waits (the loop's own sleep when empty).
  halvane::async::Sleep sleep{};
};

// One result entry per target in the targets' order, and the re-finds' entries that learnt something, in the
// same order.
struct Played {
  std::vector<SpeakerEntry> results;
  std::vector<RefindEntry> refinds;
  friend bool operator==(const Played&, const Played&) = default;
};

// Plays the sound on every target at once and waits for all of them; a target whose play raises becomes its
// own failed entry (SPEAKER_PLAY_FAILED) and the others are unaffected. When the caller is cancelled, every
// target still under way is cancelled and has ended (its hold and mark released) before the cancellation
// passes on. Logs nothing but a crashed or unstoppable play.
halvane::async::Awaitable<Played> play_on(std::vector<halvane::delivery::SpeakerTarget> targets, std::string media_url,
                                          PlayOptions options);

// A play's volume as a plan entry or an order gives it: none for null; a whole number in any JSON form (50, 50.0,
// 5e1) within the range of int is that volume. TypeError for any other type (booleans and text among them),
// ValueError for a fraction or a number outside that range. `whose` begins the failure's text ("the order's"),
// which never quotes the value.
std::optional<int> volume_of(const halvane::json::Json& value, std::string_view whose);

// PLAYED when every entry's status is PLAYED (so for none), PARTIAL when at least one is, else FAILED.
store::Status status_of(const std::vector<SpeakerEntry>& results);

}  // namespace halvane_agent::firing
