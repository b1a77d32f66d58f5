// Backoff paces the tries of a call the server could not answer: 1 s doubling to 60 s, each delay moved up to
// 25 % either way at random so that many hubs behind one outage do not return in step. It has no clock or
// sleep of its own: it hands out delays, its one owner sleeps and resets it after a success.
#pragma once

#include <functional>
#include <span>

#include "halvane/random.h"

namespace halvane_agent {

class Backoff {
 public:
  // Draws a real number uniformly in [low, high).
  using Uniform = std::function<double(double low, double high)>;

  struct Options {
    double first_s = 1.0;
    double longest_s = 60.0;
    double jitter = 0.25;
    Uniform rng;  // empty: a generator of its own, seeded from `seed`
    // Fills the seed of a generator of its own: the system's strong generator, so that every instance draws
    // factors of its own (empty counts as the same).
    std::function<void(std::span<unsigned char>)> seed = halvane::random_bytes;
  };

  Backoff();
  explicit Backoff(Options options);

  double next_delay();
  void reset() { tries_ = 0; }

 private:
  double first_s_;
  double longest_s_;
  double jitter_;
  Uniform rng_;
  unsigned long long tries_ = 0;
};

}  // namespace halvane_agent
