#include "halvane_agent/firing/clock_trust.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <utility>

#include "halvane/errors.h"
#include "halvane/logging.h"

namespace halvane_agent::firing {

namespace async = halvane::async;

namespace {

using log = halvane::logging::ModuleLogger<"halvane_agent.firing">;

}  // namespace

async::Awaitable<bool> clock_trusted(store::Store& store, const platform::ClockTrust& platform) {
  std::optional<platform::LastSync> last_sync = co_await store.last_sync();
  const platform::ClockTrust* asked = &platform;
  // The platform may ask the kernel and read the boot id: blocking, so never on the loop.
  auto ask = [asked, sync = std::move(last_sync)] { return asked->clock_trusted(sync); };
  const bool trusted = co_await async::offload(std::move(ask));
  co_return trusted;
}

MomentNote untrusted_result() {
  return MomentNote{.code = halvane::ErrorCode::AGENT_CLOCK_UNTRUSTED, .reason = "clock_untrusted"};
}

void UntrustedWarnings::say_untrusted(const store::Moment& key) {
  if (!said_.insert(key).second) return;
  log().warning("agent.clock_untrusted", {{"rule_id", key.rule_id.text()},
                                          {"fire_at", halvane::time::utc_text(key.fire_at)},
                                          {"code", halvane::ErrorCode::AGENT_CLOCK_UNTRUSTED},
                                          {"next", CLOCK_UNTRUSTED_NEXT}});
}

void UntrustedWarnings::forget_before(halvane::time::Instant horizon) {
  // Ordered by instant first: everything before the horizon is one leading range.
  auto end = said_.begin();
  while (end != said_.end() && end->fire_at < horizon) ++end;
  said_.erase(said_.begin(), end);
}

bool UntrustedWarnings::said(const store::Moment& key) const { return said_.contains(key); }

ClockTrustWatch::ClockTrustWatch(store::Store& store, const platform::ClockTrust& platform, const async::Clock& clock,
                                 async::Sleep sleep)
    : store_(store), platform_(platform), clock_(clock), sleep_(sleep ? std::move(sleep) : async::Sleep(async::sleep)) {}

void ClockTrustWatch::answer(Answer latest) {
  std::lock_guard guard(mutex_);
  latest_ = latest;
}

async::Awaitable<void> ClockTrustWatch::run() {
  // A run may follow a pause of the hub's duties: an answer from before it says nothing of the clock now.
  answer(Answer{});
  while (true) {
    // The clocks are read before the question: a step while it is asked is then a step since it was asked.
    Answer latest{.wall = clock_.now(), .monotonic = clock_.monotonic()};
    std::exception_ptr failure;
    try {
      latest.trusted = co_await clock_trusted(store_, platform_);
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    if (failure) {
      answer(Answer{});
      std::rethrow_exception(failure);
    }
    answer(latest);
    co_await sleep_(CLOCK_TRUST_REFRESH_S);
  }
}

bool ClockTrustWatch::trusted() const {
  Answer latest;
  {
    std::lock_guard guard(mutex_);
    latest = latest_;
  }
  if (!latest.trusted) return false;
  const halvane::time::Instant wall = clock_.now();
  const double monotonic_since = clock_.monotonic() - latest.monotonic;
  const double wall_since = std::chrono::duration<double>(wall - latest.wall).count();
  return std::fabs(wall_since - monotonic_since) <= platform::CLOCK_AGREES_WITHIN_S;
}

}  // namespace halvane_agent::firing
