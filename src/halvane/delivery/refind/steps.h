// The play with its one look and the nightly probe, over the steps they take, so that each decision can be
// driven with steps of a test's making. refind.h's functions run these with the real steps.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "halvane/async/async.h"
#include "halvane/delivery/refind.h"

namespace halvane::delivery::refind_steps {

struct Steps {
  // One play of the request (its target at the address where it is played).
  std::function<async::Awaitable<PlayResult>(PlayRequest)> play_at;
  std::function<async::Awaitable<Identity>(SpeakerTarget)> identity_at;
  std::function<async::Awaitable<Refind>(SpeakerTarget, std::vector<std::string>, bool mismatch)> refind;
  // Whether a Cast speaker accepts a connection at its stored address (the probe's only).
  std::function<async::Awaitable<bool>(SpeakerTarget)> cast_connects;
};

// The real steps: dispatch's play, identity_at, refind and the Cast connection test.
Steps real_steps();

async::Awaitable<std::pair<PlayResult, std::optional<Refind>>> play_or_refind(PlayRequest request, Steps steps);

async::Awaitable<ProbeAnswer> probe(SpeakerTarget target, std::vector<std::string> subnets, Steps steps);

}  // namespace halvane::delivery::refind_steps
