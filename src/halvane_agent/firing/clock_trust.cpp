#include "halvane_agent/firing/clock_trust.h"

#include <exception>
#include <limits>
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
      answered_at_(-std::numeric_limits<double>::infinity()) {}

void ClockTrustWatch::answer(bool trusted) {
  // The time first: a reader that sees the new answer never pairs it with an older time.
  answered_at_.store(clock_.monotonic(), std::memory_order_release);
  trusted_.store(trusted, std::memory_order_release);
}

async::Awaitable<void> ClockTrustWatch::run() {
  while (true) {
    std::exception_ptr failure;
    try {
      const bool trusted = co_await clock_trusted(store_, platform_);
      answer(trusted);
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    if (failure) {
      answer(false);
      std::rethrow_exception(failure);
    }
    co_await sleep_(CLOCK_TRUST_REFRESH_S);
  }
}

bool ClockTrustWatch::trusted() const {
  if (!trusted_.load(std::memory_order_acquire)) return false;
  const double age = clock_.monotonic() - answered_at_.load(std::memory_order_acquire);
  return age < CLOCK_TRUST_FRESH_FOR_S;
}

}  // namespace halvane_agent::firing
