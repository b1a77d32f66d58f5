#include "halvane/net/race.h"

#include <algorithm>
#include <cstddef>

#include "halvane/time/span.h"

namespace halvane::net {

namespace {

// The positions in `families`, the families taking turns from `first`.
std::vector<std::size_t> taking_turns(const std::vector<Family>& families, Family first) {
  std::vector<std::size_t> order;
  order.reserve(families.size());
  std::vector<std::size_t> same;
  std::vector<std::size_t> other;
  for (std::size_t i = 0; i < families.size(); ++i) (families[i] == first ? same : other).push_back(i);
  for (std::size_t turn = 0; turn < std::max(same.size(), other.size()); ++turn) {
    if (turn < same.size()) order.push_back(same[turn]);
    if (turn < other.size()) order.push_back(other[turn]);
  }
  return order;
}

}  // namespace

std::vector<std::size_t> interleaved(const std::vector<Family>& families) {
  return families.empty() ? std::vector<std::size_t>{} : taking_turns(families, families.front());
}

RaceSchedule::RaceSchedule(const std::vector<Family>& families, Clock::time_point deadline, double attempt_delay_s,
                           bool more_to_come)
    : families_(families),
      order_(interleaved(families)),
      more_to_come_(more_to_come),
      deadline_(deadline),
      delay_(time::seconds_span(attempt_delay_s, time::DAY_S)) {}

void RaceSchedule::add(const std::vector<Family>& more) {
  more_to_come_ = false;
  std::vector<std::size_t> waiting(order_.begin() + static_cast<std::ptrdiff_t>(started_), order_.end());
  for (const Family family : more) {
    waiting.push_back(families_.size());
    families_.push_back(family);
  }
  if (waiting.empty()) return;
  std::vector<Family> waiting_families;
  for (const std::size_t at : waiting) waiting_families.push_back(families_[at]);
  // The turns go on from the family of the last attempt started.
  Family first = waiting_families.front();
  if (started_ > 0) first = families_[order_[started_ - 1]] == Family::v6 ? Family::v4 : Family::v6;
  order_.resize(started_);
  for (const std::size_t turn : taking_turns(waiting_families, first)) order_.push_back(waiting[turn]);
}

RaceSchedule::Step RaceSchedule::next(Clock::time_point now) {
  if (now >= deadline_) return {.kind = Step::Kind::timed_out};
  const bool left = started_ < order_.size();
  if (left && (under_way_ == 0 || failures_unanswered_ > 0 || now >= next_start_)) {
    if (failures_unanswered_ > 0) --failures_unanswered_;
    ++under_way_;
    next_start_ = now + delay_;
    return {.kind = Step::Kind::start, .address = order_[started_++]};
  }
  if (under_way_ == 0 && !more_to_come_) return {.kind = Step::Kind::lost};
  return {.kind = Step::Kind::wait, .until = left ? std::min(next_start_, deadline_) : deadline_};
}

void RaceSchedule::failed() {
  if (under_way_ > 0) --under_way_;
  ++failures_unanswered_;
}

}  // namespace halvane::net
