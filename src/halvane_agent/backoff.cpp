#include "halvane_agent/backoff.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>

namespace halvane_agent {
namespace {

// Past this many doublings every positive first delay has long passed any cap a double can hold, so the
// power is never raised further and the count can grow for ever without overflow.
constexpr unsigned long long kMostDoublings = 1023;

Backoff::Uniform own_generator(const std::function<void(std::span<unsigned char>)>& seed) {
  std::array<unsigned char, 32> drawn{};
  if (seed) {
    seed(drawn);
  } else {
    halvane::random_bytes(drawn);
  }
  std::array<std::uint32_t, drawn.size() / 4> words{};
  for (std::size_t i = 0; i < drawn.size(); ++i) words[i / 4] = (words[i / 4] << 8) | drawn[i];
  std::seed_seq sequence(words.begin(), words.end());
  return [engine = std::mt19937_64(sequence)](double low, double high) mutable {
    double unit = static_cast<double>(engine() >> 11) * 0x1.0p-53;  // uniform in [0, 1)
    return low + (high - low) * unit;
  };
}

}  // namespace

Backoff::Backoff() : Backoff(Options{}) {}

Backoff::Backoff(Options options)
    : first_s_(options.first_s),
      longest_s_(options.longest_s),
      jitter_(options.jitter),
      rng_(options.rng ? std::move(options.rng) : own_generator(options.seed)) {}

double Backoff::next_delay() {
  double power = std::ldexp(1.0, static_cast<int>(std::min(tries_, kMostDoublings)));
  double base = std::min(longest_s_, first_s_ * power);
  ++tries_;
  double factor = rng_(1.0 - jitter_, 1.0 + jitter_);
  return base * factor;
}

}  // namespace halvane_agent
