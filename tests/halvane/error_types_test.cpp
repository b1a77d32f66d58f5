/*
 * Pins the exact texts that describe and kind_of give for two exceptions.
 */
#include <gtest/gtest.h>

#include "halvane/error_types.h"

TEST(ErrorTypes, KindNamesAreStable) {
  EXPECT_EQ(halvane::describe(halvane::ValueError("bad")), "ValueError: bad");
  EXPECT_EQ(halvane::kind_of(std::out_of_range("x")), "std::out_of_range");
}
