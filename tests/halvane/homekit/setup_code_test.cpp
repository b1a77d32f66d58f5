// Pairing codes and the setup URI a Home app scans.

#include <gtest/gtest.h>

#include <array>
#include <regex>

#include "halvane/error_types.h"
#include "halvane/homekit/setup_code.h"

namespace {

namespace hk = halvane::homekit;

TEST(SetupUri, MatchesKnownPayloads) {
  struct Case {
    const char* code;
    const char* setup_id;
    const char* uri;
  };
  const Case cases[] = {
      {"123-45-678", "ABCD", "X-HM://0023OA632ABCD"},   {"12345678", "ABCD", "X-HM://0023OA632ABCD"},
      {"314-15-926", "HLV1", "X-HM://0023ZMWS6HLV1"},   {"000-00-001", "0000", "X-HM://0023GXK3L0000"},
      {"999-99-998", "ZZZZ", "X-HM://00254GWLAZZZZ"},   {"314-15-926", "", "X-HM://0023ZMWS6"},
      {"314-15-926", "a b/ü", "X-HM://0023ZMWS6a b/ü"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(hk::setup_uri(c.code, c.setup_id), c.uri);
  }
  EXPECT_EQ(hk::base36(0), "0");
  EXPECT_EQ(hk::base36(35), "Z");
  EXPECT_EQ(hk::base36(36), "10");
}

TEST(SetupUri, RefusesCodesThatAreNotDecimalWithoutShowingThem) {
  for (const char* code : {"12a-45-678", "---", "", "+12345678", " 12345678", "1234567890123456789012"}) {
    SCOPED_TRACE(code);
    try {
      hk::setup_uri(code, "ABCD");
      ADD_FAILURE() << "accepted";
    } catch (const halvane::ValueError& error) {
      if (std::string_view(code).size() > 3) {
        EXPECT_EQ(std::string(error.what()).find(code), std::string::npos);
      }
    }
  }
}

TEST(PairingCode, IsWellFormedUniformAndNeverTrivial) {
  const std::regex form("[0-9]{3}-[0-9]{2}-[0-9]{3}");
  constexpr int draws = 20000;
  std::array<std::array<int, 10>, 8> counts{};
  for (int i = 0; i < draws; ++i) {
    const std::string code = hk::new_pairing_code();
    ASSERT_TRUE(std::regex_match(code, form)) << code;
    std::string digits = code.substr(0, 3) + code.substr(4, 2) + code.substr(7);
    ASSERT_FALSE(hk::is_trivial_code(digits)) << code;
    for (std::size_t p = 0; p < 8; ++p) ++counts[p][static_cast<std::size_t>(digits[p] - '0')];
  }
  // Each digit at each place about a tenth of the time (the bound is over five standard deviations).
  for (const auto& place : counts) {
    for (int count : place) EXPECT_NEAR(count, draws / 10, 220);
  }
  for (const char* trivial : {"00000000", "55555555", "99999999", "12345678", "87654321"}) {
    EXPECT_TRUE(hk::is_trivial_code(trivial)) << trivial;
  }
  for (const char* fine : {"31415926", "00000001", "1234567", "123456789"})
    EXPECT_FALSE(hk::is_trivial_code(fine)) << fine;
}

}  // namespace
