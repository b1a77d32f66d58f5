#include "halvane/net/race.h"

#include <algorithm>

#include "halvane/time/span.h"

namespace halvane::net {

std::vector<std::size_t> interleaved(const std::vector<Family>& families) {
  std::vector<std::size_t> order;
  order.reserve(families.size());
  if (families.empty()) return order;
  const Family first = families.front();
  std::vector<std::size_t> same;
  std::vector<std::size_t> other;
  for (std::size_t i = 0; i < families.size(); ++i) (families[i] == first ? same : other).push_back(i);
  for (std::size_t turn = 0; turn < std::max(same.size(), other.size()); ++turn) {
    if (turn < same.size()) order.push_back(same[turn]);
    if (turn < other.size()) order.push_back(other[turn]);
  }
  return order;
}

RaceSchedule::RaceSchedule(const std::vector<Family>& families, Clock::time_point deadline, double attempt_delay_s)
    : order_(interleaved(families)), deadline_(deadline), delay_(time::seconds_span(attempt_delay_s, time::DAY_S)) {}

RaceSchedule::Step RaceSchedule::next(Clock::time_point now) {
  if (now >= deadline_) return {.kind = Step::Kind::timed_out};
  const bool left = started_ < order_.size();
  if (left && (under_way_ == 0 || failures_unanswered_ > 0 || now >= next_start_)) {
    if (failures_unanswered_ > 0) --failures_unanswered_;
    ++under_way_;
    next_start_ = now + delay_;
    return {.kind = Step::Kind::start, .address = order_[started_++]};
  }
  if (under_way_ == 0) return {.kind = Step::Kind::lost};
  return {.kind = Step::Kind::wait, .until = left ? std::min(next_start_, deadline_) : deadline_};
}

void RaceSchedule::failed() {
  if (under_way_ > 0) --under_way_;
  ++failures_unanswered_;
}

}  // namespace halvane::net
