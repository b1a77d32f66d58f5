#include <algorithm>
#include <exception>
#include <map>

#include "halvane/delivery/airplay/info.h"
#include "halvane/delivery/cast/sender.h"
#include "halvane/delivery/dispatch.h"
#include "halvane/delivery/refind.h"
#include "halvane/delivery/refind/steps.h"
#include "halvane/delivery/sweep.h"
#include "halvane/errors.h"
#include "halvane/logging.h"
#include "halvane/net/address.h"
#include "halvane/redact.h"

namespace halvane::delivery {
namespace {

using log = logging::ModuleLogger<"halvane.delivery.refind">;

// When each speaker was last swept for (monotonic seconds), for the life of the process. Touched only on the
// event loop, and read and written with no suspension between, so two looks started together sweep once.
std::map<std::string, double>& last_sweep() {
  static std::map<std::string, double> memory;
  return memory;
}

bool reached_through_its_platform(const SpeakerTarget& target) {
  // Home Assistant and Sonos speakers are reached through their platforms, not at an address of ours.
  return target.platform == Platform::HA || target.platform == Platform::SONOS;
}

// The /24 around an IPv4 stored address; nothing for no address, a name or IPv6 (far too wide to sweep).
std::vector<net::Network> own_subnet(const std::optional<std::string>& address) {
  if (!address || address->empty()) return {};
  auto parsed = net::Address::parse(*address);
  if (!parsed || !parsed->is_v4()) return {};
  return {*net::Network::of(*parsed, 24)};
}

// The one question of the platform at the address; none when nothing answered as its device. An AirPlay
// receiver's refusal is thrown for the caller.
async::Awaitable<std::optional<Candidate>> describe_one(Platform platform, std::string address) {
  if (platform == Platform::AIRPLAY) co_return co_await airplay::candidate(address);
  try {
    co_return co_await cast::describe(address);
  } catch (const std::exception& error) {  // Cancelled is no std::exception and passes
    log().info("speaker.refind.cast_failed", {{"address", address}, {"error", logging::failure_text(error)}});
  }
  co_return std::nullopt;
}

async::Awaitable<bool> cast_connects(SpeakerTarget target) {
  try {
    co_return co_await cast::connects(target);
  } catch (const std::exception&) {  // a failing test counts as no connection, and so leads to a look
    co_return false;
  }
}

PlayResult not_played_here(const SpeakerTarget& target) {
  Stopwatch stopwatch;
  return failed(target, stopwatch, ErrorCode::SPEAKER_UNREACHABLE,
                "another device answers at " + target.address.value_or("") + "; the speaker was not found elsewhere",
                json::Json{{"address_mismatch", true}});
}

json::Json network_texts(const std::vector<net::Network>& where) {
  json::Json texts = json::Json::array();
  for (const net::Network& network : where) texts.push_back(network.text());
  return texts;
}

}  // namespace

std::string_view to_text(Identity identity) { return enum_names::text_of(enum_names::LOWER<IDENTITY_NAMES>, identity); }

async::Awaitable<Identity> identity_at(SpeakerTarget target) {
  // This build carries no Home Assistant or Sonos module: such a speaker has nothing here to answer for it.
  if (reached_through_its_platform(target)) co_return Identity::SILENT;
  if (!target.address || target.address->empty()) co_return Identity::SILENT;
  std::optional<Candidate> candidate;
  try {
    candidate = co_await describe_one(target.platform, *target.address);
  } catch (const airplay::InfoRefusedError&) {
    co_return Identity::UNVERIFIED;
  }
  if (!candidate) co_return Identity::SILENT;
  co_return same_device(target.platform_name(), target.identifier, *candidate) ? Identity::SAME : Identity::OTHER;
}

async::Awaitable<Refind> refind(SpeakerTarget target, std::vector<std::string> subnets, bool mismatch,
                                const async::Clock& clock) {
  const Refind nowhere{target.id, target.address, mismatch, std::nullopt, false};
  if (reached_through_its_platform(target)) co_return nowhere;
  std::vector<net::Network> where = networks(subnets);
  if (where.empty()) where = own_subnet(target.address);
  if (where.empty()) co_return nowhere;

  const std::string key = target.id.text();
  const double now = clock.monotonic();
  auto& memory = last_sweep();
  if (auto last = memory.find(key); last != memory.end() && now - last->second < REFIND_EVERY_S) {
    log().info("speaker.refind.rate_limited", {{"speaker_id", key}});
    co_return nowhere;
  }
  // Noted before the sweep: one that fails, finds nothing or is ambiguous counts all the same.
  memory[key] = now;

  // Only the speaker's own platform: a Cast speaker's look has no use for AirPlay answers.
  std::vector<std::string> platforms{std::string(target.platform_name())};
  SweepResult result = co_await sweep(where, std::move(platforms));
  std::vector<Candidate> claimants;
  std::vector<std::string> claimed_at;
  for (Candidate& candidate : result.candidates) {
    if (!same_device(target.platform_name(), target.identifier, candidate)) continue;
    if (candidate.address && std::ranges::find(claimed_at, *candidate.address) == claimed_at.end()) {
      claimed_at.push_back(*candidate.address);
    }
    claimants.push_back(std::move(candidate));
  }
  std::ranges::sort(claimed_at);
  if (claimed_at.size() > 1) {
    // The identity is self-reported: two addresses claiming it may be a fake, so neither is trusted.
    log().warning("speaker.refind.ambiguous",
                  {{"speaker_id", key}, {"subnets", network_texts(where)}, {"claimed_at", claimed_at}});
    co_return Refind{target.id, target.address, mismatch, std::nullopt, true};
  }
  std::optional<Candidate> found;
  if (!claimants.empty()) found = std::move(claimants.front());
  log().info("speaker.refind.done",
             {{"speaker_id", key},
              {"subnets", network_texts(where)},
              {"mismatch", mismatch},
              {"found", found.has_value()},
              {"new_address", found && found->address ? json::Json(*found->address) : json::Json(nullptr)}});
  co_return Refind{target.id, target.address, mismatch, std::move(found), true};
}

async::Awaitable<std::pair<PlayResult, std::optional<Refind>>> play_or_refind(PlayRequest request) {
  return refind_steps::play_or_refind(std::move(request), refind_steps::real_steps());
}

async::Awaitable<ProbeAnswer> probe(SpeakerTarget target, std::vector<std::string> subnets) {
  return refind_steps::probe(std::move(target), std::move(subnets), refind_steps::real_steps());
}

namespace refind_steps {

Steps real_steps() {
  return Steps{
      .play_at = delivery::play,
      .identity_at = [](SpeakerTarget target) { return delivery::identity_at(std::move(target)); },
      .refind = [](SpeakerTarget target, std::vector<std::string> subnets,
                   bool mismatch) { return delivery::refind(std::move(target), std::move(subnets), mismatch); },
      .cast_connects = [](SpeakerTarget target) { return delivery::cast_connects(std::move(target)); },
  };
}

async::Awaitable<std::pair<PlayResult, std::optional<Refind>>> play_or_refind(PlayRequest request, Steps steps) {
  const SpeakerTarget& target = request.target;
  PlayResult result;
  bool mismatch = request.known_mismatch;
  // A failure of the question or of the look stays this speaker's: it keeps its first failure, so that one
  // bad speaker never turns a moment that played elsewhere into a crash.
  std::exception_ptr contained;
  if (request.known_mismatch) {
    result = not_played_here(target);
  } else {
    result = co_await steps.play_at(request);
    if (result.ok) co_return std::pair{std::move(result), std::optional<Refind>{}};
    Identity identity = Identity::SILENT;
    try {
      identity = co_await steps.identity_at(target);
    } catch (const std::exception&) {
      contained = std::current_exception();
    }
    if (!contained && (identity == Identity::SAME || identity == Identity::UNVERIFIED)) {
      co_return std::pair{std::move(result), std::optional<Refind>{}};
    }
    mismatch = identity == Identity::OTHER;
  }
  std::optional<Refind> look;
  if (!contained) {
    try {
      look = co_await steps.refind(target, request.settings.speaker_subnets, mismatch);
    } catch (const std::exception&) {
      contained = std::current_exception();
    }
  }
  if (contained) {
    log().exception("speaker.refind.failed", {{"speaker_id", target.id.text()}}, contained);
    co_return std::pair{std::move(result), std::optional<Refind>{}};
  }
  if (!look->found) co_return std::pair{std::move(result), std::move(look)};
  log().info("speaker.refind.retry",
             {{"speaker_id", target.id.text()},
              {"old_address", target.address ? json::Json(*target.address) : json::Json(nullptr)},
              {"new_address", look->found->address ? json::Json(*look->found->address) : json::Json(nullptr)}});
  PlayRequest there = request;
  there.target = target.at_address(look->found->address);
  PlayResult retried = co_await steps.play_at(std::move(there));
  co_return std::pair{std::move(retried), std::move(look)};
}

async::Awaitable<ProbeAnswer> probe(SpeakerTarget target, std::vector<std::string> subnets, Steps steps) {
  Identity identity = co_await steps.identity_at(target);
  // A Cast device that will not describe itself but takes a connection is there.
  if (identity == Identity::SILENT && target.platform == Platform::CAST && co_await steps.cast_connects(target)) {
    identity = Identity::UNVERIFIED;
  }
  if (identity == Identity::SAME || identity == Identity::UNVERIFIED) {
    co_return ProbeAnswer{.answered = true, .looked = std::nullopt, .identity = identity};
  }
  Refind looked = co_await steps.refind(target, std::move(subnets), identity == Identity::OTHER);
  const bool answered = looked.found.has_value();
  co_return ProbeAnswer{.answered = answered, .looked = std::move(looked), .identity = identity};
}

}  // namespace refind_steps
}  // namespace halvane::delivery
