// The tests' own port picker: servers of the HTTP tests and others listen on what it hands out, and when it can
// hand out nothing the calling test fails on its own instead of taking the whole program down.
#include <gtest/gtest.h>

#include <stdexcept>

#include "support/ports.h"
#include "support/test_addresses.h"

namespace halvane::test {
namespace {

TEST(TestPorts, PicksAFreePortOtherThanTheOneTakenAndFailsPlainlyWhereNoneCanBeBound) {
  const int first = unused_port(OWN_ADDRESS);
  EXPECT_GT(first, 0);
  EXPECT_NE(unused_port(OWN_ADDRESS, first), first);
  // A documentation address (RFC 5737) is on no machine: nothing can be bound there.
  try {
    (void)unused_port("192.0.2.1");
    ADD_FAILURE() << "a port on an address of no machine";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("192.0.2.1"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace halvane::test
