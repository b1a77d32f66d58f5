// Resolvers for the tests of a name's lookups.
//
// A resolver that answers every name at once but those it holds: each name beginning "hang" waits until the test lets
// it go (or the helper goes), as a name behind a resolver that never answers waits out the resolver's own limits, until
// the test restores that name for the calls that come later. Put in the system resolver's place behind the hub's
// lookups (net/lookup.h) for as long as it lives, with the test's clock when one is given; it counts what it was
// asked. At its end it lets the held names go and waits for each held call to return. A lookup ends a little after
// its call returns, and on a loaded machine that can be long after the next test begins, where a caller of the same
// name would join it rather than ask this resolver: so each test holds names of its own.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "halvane/net/lookup.h"

namespace halvane::test {

class HungResolver {
 public:
  // `address`: what every name is answered with.
  explicit HungResolver(std::string address, net::LookupClock clock = {})
      : stand_in_(
            [state = state_, address = std::move(address)](const std::string& host, const std::string& service) {
          std::unique_lock lock(state->mutex);
          state->asked.push_back(host + ":" + service);
          if (host.starts_with("hang") && !state->restored.contains(host)) {
            ++state->held;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->released; });
            --state->held;
            state->changed.notify_all();
          }
          const auto port = static_cast<std::uint16_t>(std::stoi(service));
          return std::vector<net::Resolved>{{address, port}};
        },
            std::move(clock)) {}
  ~HungResolver() {
    release();
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->held == 0; });
  }
  HungResolver(const HungResolver&) = delete;
  HungResolver& operator=(const HungResolver&) = delete;

  void release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }
  // Calls of `host` from now on answer at once; those held stay held.
  void restore(const std::string& host) {
    std::lock_guard lock(state_->mutex);
    state_->restored.insert(host);
  }
  // "host:port" of every call, in the order asked.
  std::vector<std::string> asked() const {
    std::lock_guard lock(state_->mutex);
    return state_->asked;
  }
  std::size_t held() const {
    std::lock_guard lock(state_->mutex);
    return state_->held;
  }
  // Waits until `count` calls are held (at most 10 s); their number then.
  std::size_t held_at_least(std::size_t count) const {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->held >= count; });
    return state_->held;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> asked;
    std::set<std::string> restored;
    std::size_t held = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  net::ResolverStandIn stand_in_;
};

// A resolver of each family apart (net/lookup.h) that answers every name with the addresses the test gives that
// family, after the family's delay, or never while the helper lives (a question the network drops: an AAAA question
// some home routers never answer). Put in the system resolver's place for as long as it lives; at its end it lets the
// dropped questions go and waits for their calls to return.
class FamilyAnswers {
 public:
  struct Answer {
    std::vector<std::string> addresses;
    double after_s = 0;
    bool dropped = false;
  };

  FamilyAnswers(Answer v6, Answer v4)
      : stand_in_([state = state_, v6 = std::move(v6), v4 = std::move(v4)](
                      const std::string&, const std::string& service, net::Family family) {
          const Answer& answer = family == net::Family::v6 ? v6 : v4;
          std::unique_lock lock(state->mutex);
          ++state->calls;
          const auto until = std::chrono::steady_clock::now() +
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(answer.dropped ? 3600.0 : answer.after_s));
          state->changed.wait_until(lock, until, [&] { return state->ended; });
          --state->calls;
          state->changed.notify_all();
          if (answer.dropped) throw net::ResolveError("Temporary failure in name resolution", false);
          std::vector<net::Resolved> out;
          for (const std::string& address : answer.addresses) {
            out.push_back({address, static_cast<std::uint16_t>(std::stoi(service))});
          }
          return out;
        }) {}
  ~FamilyAnswers() {
    std::unique_lock lock(state_->mutex);
    state_->ended = true;
    state_->changed.notify_all();
    state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->calls == 0; });
  }
  FamilyAnswers(const FamilyAnswers&) = delete;
  FamilyAnswers& operator=(const FamilyAnswers&) = delete;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    bool ended = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  net::ResolverStandIn stand_in_;
};

}  // namespace halvane::test
