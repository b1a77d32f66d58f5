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
    : store_(store),
      platform_(platform),
      clock_(clock),
      sleep_(sleep ? std::move(sleep) : async::Sleep(async::sleep)),
      at_once_(platform.clock_trusted_at_once()) {}

void ClockTrustWatch::forget() {
  std::lock_guard guard(mutex_);
  known_ = false;
  latest_ = Answer{};
}

void ClockTrustWatch::kept(std::optional<platform::LastSync> last_sync) {
  std::lock_guard guard(mutex_);
  last_sync_ = std::move(last_sync);
  ++kept_count_;
}

std::optional<platform::LastSync> ClockTrustWatch::held() const {
  std::lock_guard guard(mutex_);
  return last_sync_;
}

async::Awaitable<void> ClockTrustWatch::read_kept() {
  std::uint64_t kept_before = 0;
  {
    std::lock_guard guard(mutex_);
    kept_before = kept_count_;
  }
  std::optional<platform::LastSync> stored = co_await store_.last_sync();
  std::lock_guard guard(mutex_);
  // A last sync the hub wrote while the store was read is newer than what the read found.
  if (kept_count_ == kept_before) last_sync_ = std::move(stored);
}

async::Awaitable<void> ClockTrustWatch::run() {
  // A run may follow a pause of the hub's duties: what an earlier run knew says nothing of the clock now.
  forget();
  std::exception_ptr failure;
  try {
    co_await read_kept();
    if (at_once_) {
      // The one part of the platform's answer that may wait, read on a worker before anyone asks at once.
      const platform::ClockTrust* platform = &platform_;
      auto read_boot = [platform] { return platform->boot_id(); };
      co_await async::offload(std::move(read_boot));
      {
        std::lock_guard guard(mutex_);
        known_ = true;
      }
      // Each question is asked as it comes: nothing is left to do here, and nothing wakes until the run ends.
      async::Event never;
      co_await never.wait();
    }
    while (true) {
      // The clocks are read before the question: a step while it is asked is then a step since it was asked.
      Answer latest{.wall = clock_.now(), .monotonic = clock_.monotonic()};
      const platform::ClockTrust* asked = &platform_;
      auto ask = [asked, sync = held()] { return asked->clock_trusted(sync); };
      latest.trusted = co_await async::offload(std::move(ask));
      {
        std::lock_guard guard(mutex_);
        latest_ = latest;
        known_ = true;
      }
      co_await sleep_(CLOCK_TRUST_REFRESH_S);
    }
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  forget();
  std::rethrow_exception(failure);
}

bool ClockTrustWatch::trusted() const {
  Answer latest;
  std::optional<platform::LastSync> last_sync;
  {
    std::lock_guard guard(mutex_);
    if (!known_) return false;
    if (at_once_) {
      last_sync = last_sync_;
    } else {
      latest = latest_;
    }
  }
  if (at_once_) return platform_.clock_trusted(last_sync);
  if (!latest.trusted) return false;
  const halvane::time::Instant wall = clock_.now();
  const double monotonic_since = clock_.monotonic() - latest.monotonic;
  const double wall_since = std::chrono::duration<double>(wall - latest.wall).count();
  return std::fabs(wall_since - monotonic_since) <= platform::CLOCK_AGREES_WITHIN_S;
}

}  // namespace halvane_agent::firing
