#include "halvane_agent/backoff.h"

#include <algorithm>
#include <span>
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

// Without a generator each instance seeds one of its own, once, from the system's strong generator unless told
// otherwise: seeds that differ in a single byte give different factors, and the same seed the same ones, so the
// factors come from the seed alone and nothing is shared between instances.
TEST(Backoff, InstancesWithoutAGeneratorDrawDifferentFactors) {
  using Fill = void (*)(std::span<unsigned char>);
  const Backoff::Options defaults;
  ASSERT_NE(defaults.seed.target<Fill>(), nullptr);
  EXPECT_EQ(*defaults.seed.target<Fill>(), &halvane::random_bytes);

  int seeded = 0;
  auto seed_of = [&seeded](unsigned char last) {
    Backoff::Options o;
    o.seed = [&seeded, last](std::span<unsigned char> seed) {
      ++seeded;
      std::fill(seed.begin(), seed.end(), static_cast<unsigned char>(7));
      seed.back() = last;
    };
    return o;
  };
  Backoff a(seed_of(1));
  Backoff b(seed_of(2));
  Backoff again(seed_of(1));
  const std::vector<double> drawn = draws(a, 4);
  EXPECT_NE(drawn, draws(b, 4));
  EXPECT_EQ(drawn, draws(again, 4));
  EXPECT_EQ(seeded, 3);
}

}  // namespace
