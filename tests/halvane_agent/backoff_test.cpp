#include "halvane_agent/backoff.h"

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using halvane_agent::Backoff;
using testing::DoubleEq;
using testing::ElementsAre;

std::vector<double> draws(Backoff& backoff, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) out.push_back(backoff.next_delay());
  return out;
}

Backoff::Options options(double first_s, double longest_s, double jitter, Backoff::Uniform rng = {}) {
  Backoff::Options o;
  o.first_s = first_s;
  o.longest_s = longest_s;
  o.jitter = jitter;
  o.rng = std::move(rng);
  return o;
}

TEST(Backoff, DoublesUpToTheCap) {
  Backoff plain(options(1, 60, 0));
  EXPECT_THAT(draws(plain, 9), ElementsAre(1, 2, 4, 8, 16, 32, 60, 60, 60));
  Backoff switched_off(options(5, 60, 0));
  EXPECT_THAT(draws(switched_off, 6), ElementsAre(5, 10, 20, 40, 60, 60));
}

TEST(Backoff, JitterComesFromTheGivenGeneratorOnEveryDelay) {
  std::vector<std::pair<double, double>> bounds;
  Backoff lowest(options(1, 60, 0.25, [&](double low, double high) {
    bounds.emplace_back(low, high);
    return low;
  }));
  EXPECT_THAT(draws(lowest, 7), ElementsAre(DoubleEq(0.75), DoubleEq(1.5), DoubleEq(3), DoubleEq(6), DoubleEq(12),
                                            DoubleEq(24), DoubleEq(45)));
  for (auto [low, high] : bounds) {
    EXPECT_DOUBLE_EQ(low, 0.75);
    EXPECT_DOUBLE_EQ(high, 1.25);
  }
}

TEST(Backoff, StaysWithinBoundsThroughALongOutageAndResets) {
  Backoff backoff;
  double first = backoff.next_delay();
  EXPECT_GE(first, 0.75);
  EXPECT_LT(first, 1.25);
  for (int i = 2; i <= 5000; ++i) {
    double delay = backoff.next_delay();
    if (i >= 7) {
      ASSERT_GE(delay, 45.0) << i;
      ASSERT_LT(delay, 75.0) << i;
    }
  }
  backoff.reset();
  double again = backoff.next_delay();
  EXPECT_GE(again, 0.75);
  EXPECT_LT(again, 1.25);
}

TEST(Backoff, InstancesWithoutAGeneratorDrawDifferentFactors) {
  Backoff a;
  Backoff b;
  EXPECT_NE(draws(a, 4), draws(b, 4));
}

}  // namespace
