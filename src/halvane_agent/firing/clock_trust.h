// Whether the hub may fire by this machine's clock. A small machine without a real-time clock can boot days
// wrong, so nothing is decided by the clock until the platform vouches for it. This module owns the question
// (the kept last sync, then the platform's blocking answer on a worker thread), the one warning per moment
// that waits for the clock, the result entry such a moment is written with, and ClockTrustWatch, which keeps
// what the answer needs at hand so the firer reads it without waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>

#include "halvane/async/async.h"
#include "halvane/time/instant.h"
#include "halvane_agent/firing/results.h"
#include "halvane_agent/platform/platform.h"
#include "halvane_agent/store.h"

namespace halvane_agent::firing {

// What the warning about a moment held back by the clock tells the administrator to do.
inline constexpr std::string_view CLOCK_UNTRUSTED_NEXT =
    "nothing plays until this machine's clock is set (NTP, or an RTC); see docs/agent.md";
// How often the watch asks again a platform that cannot answer at once.
inline constexpr double CLOCK_TRUST_REFRESH_S = 1.0;

// Asks anew: the store's kept last sync, then the platform's answer for it on the shared worker pool. A failure
// of either reaches the caller; there is no fallback answer.
halvane::async::Awaitable<bool> clock_trusted(store::Store& store, const platform::ClockTrust& platform);

// AGENT_CLOCK_UNTRUSTED for the reason "clock_untrusted": the entry written for a moment the untrusted clock cost.
MomentNote untrusted_result();

// The moments already warned about while they wait for the clock. Touched on the event loop only.
class UntrustedWarnings {
 public:
  // Logs "agent.clock_untrusted" for the moment, once: later calls for the same moment do nothing.
  void say_untrusted(const store::Moment& key);
  // Forgets every moment whose instant is earlier than `horizon`.
  void forget_before(halvane::time::Instant horizon);
  bool said(const store::Moment& key) const;
  std::size_t size() const { return said_.size(); }

 private:
  struct Earlier {
    bool operator()(const store::Moment& a, const store::Moment& b) const {
      return std::tie(a.fire_at, a.rule_id.bytes()) < std::tie(b.fire_at, b.rule_id.bytes());
    }
  };
  std::set<store::Moment, Earlier> said_;
};

// The answer of clock_trusted for the firer, to be read without waiting, with no system call but the platform's
// own between a moment's instant and its play, and without a store read or a worker at every question. The last
// sync is read from the store once a run and from then on taken from the hub as it writes it (kept()). A platform
// that answers at once is asked afresh by trusted() itself, on the caller's thread, with the last sync held: nothing
// runs between questions. Any other is asked by run() on a worker about once every CLOCK_TRUST_REFRESH_S, and
// trusted() gives its latest answer, which does not go bad by age: a hub held off its processor for a while comes
// back to an old answer and asks again at once, and its clock is no worse for the wait. What does end such an
// answer at once, before the next question, is the wall clock being set since it was asked: when the wall time and
// the monotonic time passed since differ by more than platform::CLOCK_AGREES_WITHIN_S (the platform's rule says
// the same at its next answer). Untrusted until a run has read what it needs, and after a failed read or question.
class ClockTrustWatch {
 public:
  // `store`, `platform` and `clock` must outlive the watch; `sleep` paces the questions (the real sleep when
  // empty).
  ClockTrustWatch(store::Store& store, const platform::ClockTrust& platform,
                  const halvane::async::Clock& clock = halvane::async::system_clock(),
                  halvane::async::Sleep sleep = {});
  ClockTrustWatch(const ClockTrustWatch&) = delete;
  ClockTrustWatch& operator=(const ClockTrustWatch&) = delete;

  // A duty: forgets what an earlier run knew, reads the store's last sync, then keeps the answer until cancelled:
  // for a platform that answers at once, by its boot id read once on a worker and then nothing at all (the run
  // waits without waking); for any other, by asking on a worker and pausing, again and again. A failed read or
  // question makes the answer untrusted at once and ends run() with the failure, for the supervisor to log and
  // start again.
  halvane::async::Awaitable<void> run();
  // The last sync the store holds now that the hub wrote it: the agreement just kept, or none after a comparison
  // that disagreed. Called on the event loop, once the store holds it; taken whether a run is under way or not.
  void kept(std::optional<platform::LastSync> last_sync);
  // The answer now, unless the wall clock was set since it was asked. Cheap: an uncontended lock, and a read of
  // each clock or the platform's own answer at once. A failure of that answer reaches the caller.
  bool trusted() const;
  // trusted() as a plain function for the firer; the watch must outlive it.
  std::function<bool()> reader() const {
    return [this] { return trusted(); };
  }

 private:
  // An answer, with both clocks as they read when its question was asked.
  struct Answer {
    bool trusted = false;
    halvane::time::Instant wall{};
    double monotonic = 0.0;
  };
  // Untrusted, with nothing known, until the run reads afresh.
  void forget();
  std::optional<platform::LastSync> held() const;
  halvane::async::Awaitable<void> read_kept();

  store::Store& store_;
  const platform::ClockTrust& platform_;
  const halvane::async::Clock& clock_;
  halvane::async::Sleep sleep_;
  const bool at_once_;  // the platform answers at once, on the caller's thread
  mutable std::mutex mutex_;
  // Guarded by mutex_:
  bool known_ = false;  // a run has read what it needs (at once: the last sync and the boot id)
  std::optional<platform::LastSync> last_sync_;
  std::uint64_t kept_count_ = 0;  // kept() calls so far: a store read begun before the last one is older than it
  Answer latest_;                 // the latest answer asked on a worker
};

}  // namespace halvane_agent::firing
