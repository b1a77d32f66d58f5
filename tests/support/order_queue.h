// The orders the fake agent server hands out, one per claim in the order queued; a claim with none queued answers
// null. Copies share one queue, so the server's route and the test push to the same one.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "halvane/json/json.h"
#include "support/fake_agent_server.h"

namespace halvane::test {

class OrderQueue {
 public:
  void push(json::Json order) {
    std::lock_guard lock(state_->mutex);
    state_->waiting.push_back(std::move(order));
  }
  bool waiting() const {
    std::lock_guard lock(state_->mutex);
    return !state_->waiting.empty();
  }
  Responder responder() const {
    return [state = state_](const RecordedRequest&) {
      std::lock_guard lock(state->mutex);
      if (state->waiting.empty()) return Answer::json({{"order", nullptr}});
      json::Json order = std::move(state->waiting.front());
      state->waiting.pop_front();
      return Answer::json({{"order", std::move(order)}});
    };
  }

 private:
  struct State {
    std::mutex mutex;
    std::deque<json::Json> waiting;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace halvane::test
