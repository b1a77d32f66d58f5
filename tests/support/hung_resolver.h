// A resolver that answers every name at once but those it holds: each name beginning "hang" waits until the test lets
// it go (or the helper goes), as a name behind a resolver that never answers waits out the resolver's own limits, until
// the test restores that name for the calls that come later. Put in the system resolver's place behind the hub's
// lookups (net/lookup.h) for as long as it lives, with the test's clock when one is given; it counts what it was
// asked. At its end it lets the held names go and waits for each held call to return, so that no lookup of a test
// is still in flight when the next test begins.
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

}  // namespace halvane::test
