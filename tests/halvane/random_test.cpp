#include "halvane/random.h"

#include <algorithm>
#include <array>

#include <gtest/gtest.h>

namespace {

// The system gives a few hundred bytes a call at most; a larger request is filled whole, to its last byte.
TEST(RandomBytes, FillsARequestLargerThanOneCallGives) {
  std::array<unsigned char, 1000> first{};
  std::array<unsigned char, 1000> second{};
  halvane::random_bytes(first);
  halvane::random_bytes(second);
  EXPECT_NE(first, second);
  for (std::size_t at = 0; at < first.size(); at += 100) {
    const auto window = std::span(first).subspan(at, 100);
    EXPECT_TRUE(std::any_of(window.begin(), window.end(), [](unsigned char byte) { return byte != 0; })) << at;
  }
}

}  // namespace
