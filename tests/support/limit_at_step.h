// A connection's time limit that passes at the very end of one step: the closer of the `occurrence`-th step of
// kind `step` to succeed fires there, after the step completed and before the code that awaited it looks at it,
// through wire::StepEndStandIn. Every step that ends afterwards on a closed socket is noted (an operation on a
// socket that is no longer open fails so, before it reaches the system): each is an operation run on the socket
// the limit closed.
#pragma once

#include <mutex>
#include <vector>

#include <boost/asio/error.hpp>

#include "halvane/http/wire.h"

namespace halvane::test {

class LimitAtStep {
 public:
  explicit LimitAtStep(http::wire::Step step, int occurrence = 1)
      : stand_in_([this, step, occurrence](http::wire::Step ended, const boost::system::error_code& ec) {
          std::lock_guard lock(mutex_);
          if (fired_) {
            if (ec == boost::asio::error::bad_descriptor) on_closed_.push_back(ended);
            return false;
          }
          fired_ = ended == step && !ec && ++seen_ == occurrence;
          return fired_;
        }) {}

  // Whether the limit has passed at the step.
  bool fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
  }
  // The steps that ended on a closed socket since.
  std::vector<http::wire::Step> steps_on_closed() const {
    std::lock_guard lock(mutex_);
    return on_closed_;
  }

 private:
  mutable std::mutex mutex_;
  int seen_ = 0;
  bool fired_ = false;
  std::vector<http::wire::Step> on_closed_;
  http::wire::StepEndStandIn stand_in_;
};

}  // namespace halvane::test
