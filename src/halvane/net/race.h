// The one schedule of the racing connections to a host's addresses (RFC 8305's connection attempts), which both
// ways of connecting follow: connect_first on the event loop (connect.h) and BlockingSocket on a worker thread. It
// orders the addresses, the families interleaved, says which attempt starts next and when, and until when the racer
// waits for its attempts. Plain bookkeeping on the moments it is handed: it opens no socket and reads no clock, so
// the racer reports what its attempts did and the schedule answers the same on every system and in every test.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "halvane/net/address.h"

namespace halvane::net {

// How long an attempt under way is given before the next address's attempt starts beside it (RFC 8305's
// suggested Connection Attempt Delay).
inline constexpr double ATTEMPT_DELAY_S = 0.25;

// The order a host's addresses are tried in, as positions in `families` (each address's family, in the resolver's
// order): the families alternate, starting with the family of the first address, and each keeps the resolver's
// order within it; once one family runs out, the rest of the other follow. Three IPv6 addresses and one IPv4
// address give the IPv4 one the second turn, so that dead IPv6 routes hold it back one delay, not three.
std::vector<std::size_t> interleaved(const std::vector<Family>& families);

// The family of each of `addresses`, in their order, `is_v6` telling an IPv6 one from an IPv4 one.
template <typename Addresses, typename IsV6>
std::vector<Family> families_of(const Addresses& addresses, IsV6 is_v6) {
  std::vector<Family> families;
  families.reserve(addresses.size());
  for (const auto& address : addresses) families.push_back(is_v6(address) ? Family::v6 : Family::v4);
  return families;
}

class RaceSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  // What the racer does at a moment it asks about.
  struct Step {
    enum class Kind {
      start,      // start the attempt to the address at `address` (a position in the caller's list), now
      wait,       // wait for an attempt under way to end, at most until `until`, then ask again
      lost,       // every attempt has failed (or there was no address): the race fails as the last one did
      timed_out,  // the deadline has come
    };
    Kind kind = Kind::wait;
    std::size_t address = 0;
    Clock::time_point until{};

    friend bool operator==(const Step&, const Step&) = default;
  };

  // The race to addresses of `families` (in the resolver's order) that ends by `deadline`, each attempt given
  // attempt_delay_s before the next starts beside it; with more_to_come, more addresses are still asked for (add),
  // and the race is not lost before they come.
  RaceSchedule(const std::vector<Family>& families, Clock::time_point deadline,
               double attempt_delay_s = ATTEMPT_DELAY_S, bool more_to_come = false);

  // The addresses still to come, of `more` (none when their lookup failed), at the positions after those given so
  // far: those not started yet and these take their turns, the families alternating on from the last attempt started.
  void add(const std::vector<Family>& more);

  // What to do at `now` (the race lost only once nothing is still to come): the deadline first; then the next address's attempt when none is under way, when an
  // attempt has failed whose next attempt has not started yet (each failure starts one), or when the last one started has had its delay; else the race
  // is lost when nothing is under way, and otherwise the racer waits until the next start is due (the deadline once
  // every address has started). A start handed out counts as under way until the racer reports its failure.
  Step next(Clock::time_point now);

  // An attempt under way failed (when it was started or later): one more address's attempt starts at the next
  // step, whatever is left of the delay; two that fail together start two.
  void failed();

 private:
  std::vector<Family> families_;
  std::vector<std::size_t> order_;
  bool more_to_come_ = false;
  std::size_t started_ = 0;
  std::size_t under_way_ = 0;
  std::size_t failures_unanswered_ = 0;  // failures whose next attempt has not started yet
  Clock::time_point next_start_{};
  Clock::time_point deadline_;
  Clock::duration delay_;
};

}  // namespace halvane::net
