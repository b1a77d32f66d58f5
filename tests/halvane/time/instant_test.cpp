#include "halvane/time/instant.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "halvane/error_types.h"

namespace {

using halvane::ValueError;
using halvane::time::Instant;
using halvane::time::isoformat;
using halvane::time::maybe_instant;
using halvane::time::parse_instant;
using halvane::time::utc_text;
using json = nlohmann::ordered_json;
using namespace std::chrono;

Instant at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  return Instant{sys_days{year{y} / mo / d}.time_since_epoch() + hours{h} + minutes{mi} + seconds{s} +
                 microseconds{us}};
}

std::string message_of(auto&& call) {
  try {
    call();
  } catch (const ValueError& error) {
    return error.what();
  }
  return "(no ValueError)";
}

TEST(UtcText, TruncatesToTheSecondInUtc) {
  // 12:00:00.999999 at +02:00 is 10:00:00.999999 UTC.
  EXPECT_EQ(utc_text(at(2026, 3, 1, 10, 0, 0, 999999)), "2026-03-01T10:00:00Z");
  EXPECT_EQ(utc_text(at(2026, 3, 1, 10, 0, 0, 100000)), utc_text(at(2026, 3, 1, 10, 0, 0, 500000)));
  EXPECT_LT(utc_text(at(2026, 3, 1, 10, 0, 59)), utc_text(at(2026, 3, 1, 10, 1, 0)));
  EXPECT_EQ(utc_text(at(1969, 12, 31, 23, 59, 59, 999999)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(utc_text(at(999, 1, 2, 3, 4, 5)), "0999-01-02T03:04:05Z");
}

TEST(ParseInstant, ReadsOffsetsFractionsAndOtherIsoForms) {
  struct Case {
    const char* text;
    Instant expected;
  };
  const Case cases[] = {
      {"2026-03-01T10:00:00Z", at(2026, 3, 1, 10, 0, 0)},
      {"2026-03-01T12:00:00+02:00", at(2026, 3, 1, 10, 0, 0)},
      {"2026-03-01T00:30:00+02:00", at(2026, 2, 28, 22, 30, 0)},
      {"2026-03-01T10:00:00-05:30", at(2026, 3, 1, 15, 30, 0)},
      {"2026-03-01T10:00:00+00:00", at(2026, 3, 1, 10, 0, 0)},
      {"2026-03-01T10:00:00.250Z", at(2026, 3, 1, 10, 0, 0, 250000)},
      {"2026-03-01T10:00:00.123456+00:00", at(2026, 3, 1, 10, 0, 0, 123456)},
      {"2026-03-01T10:00:00.1234569Z", at(2026, 3, 1, 10, 0, 0, 123456)},  // beyond microseconds: dropped
      {"2026-03-01T10:00:00,5Z", at(2026, 3, 1, 10, 0, 0, 500000)},
      {"2026-03-01T10:00:00.000001Z", at(2026, 3, 1, 10, 0, 0, 1)},
      {"2026-03-01T10:00:00.999999999999999999999Z", at(2026, 3, 1, 10, 0, 0, 999999)},
      {"2026-03-01 10:00:00Z", at(2026, 3, 1, 10, 0, 0)},
      {"20260301T100000Z", at(2026, 3, 1, 10, 0, 0)},
      {"2026-03-01T10:00+0100", at(2026, 3, 1, 9, 0, 0)},
      {"2026-03-01T10Z", at(2026, 3, 1, 10, 0, 0)},
      {"2026-03-01T10:00:00+05", at(2026, 3, 1, 5, 0, 0)},
      {"2026-03-01T10:00:00+01:00:30", at(2026, 3, 1, 8, 59, 30)},
      {"2026-W09-7T10:00:00Z", at(2026, 3, 1, 10, 0, 0)},
      {"2026W097T10:00:00Z", at(2026, 3, 1, 10, 0, 0)},
      {"2024-02-29T23:59:59Z", at(2024, 2, 29, 23, 59, 59)},
      {"2021-01-01T00:00:00+14:00", at(2020, 12, 31, 10, 0, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_instant(std::string_view(c.text)), c.expected) << c.text;
    EXPECT_EQ(parse_instant(json(c.text)), c.expected) << c.text;
  }
}

TEST(ParseInstant, WrittenTextsReadBack) {
  for (auto moment : {at(2026, 3, 1, 10, 0, 0), at(1, 1, 1, 0, 0, 0), at(9999, 12, 31, 23, 59, 59)}) {
    EXPECT_EQ(utc_text(parse_instant(utc_text(moment))), utc_text(moment));
    EXPECT_EQ(parse_instant(isoformat(moment + microseconds{7})), moment + microseconds{7});
  }
}

TEST(ParseInstant, RefusesWithFixedMessages) {
  for (const auto& value : {json(5), json(true), json(nullptr), json::object(), json::array(), json(1.5)}) {
    EXPECT_EQ(message_of([&] { parse_instant(value); }), "not an instant") << value.dump();
  }
  for (const char* text : {"2026-03-01T12:00:00", "2026-03-01", "20260301", "2026-03-01T12:00:00.5"}) {
    EXPECT_EQ(message_of([&] { parse_instant(json(text)); }), "an instant without an offset") << text;
  }
}

TEST(ParseInstant, MalformedTextsFailWithoutQuotingThem) {
  const char* texts[] = {
      "",
      "tomorrow",
      "2026-13-01T00:00:00Z",
      "2026-02-29T00:00:00Z",
      "2026-03-00T00:00:00Z",
      "2026-03-01T24:00:00Z",
      "2026-03-01T10:60:00Z",
      "2026-03-01T10:00:60Z",
      "0000-01-01T00:00:00Z",
      "2026-03-01T10:00:00+24:00",
      "2026-03-01T10:00:00+02:60",
      "2026-03-01T10:00:00z",
      "2026-03-01T10:00:00Z ",
      " 2026-03-01T10:00:00Z",
      "2026-03-01T10:00:00.Z",
      "2026-3-01T10:00:00Z",
      "2026-03-+1T10:00:00Z",
      "2026-03-01T-0:00:00Z",
      "2026-0301T10:00:00Z",
      "2026-03-01X10:00:00Z",
      "2026-03-01T10:0000Z",
      "2026-W54-1T00:00:00Z",
      "2026-W09-8T00:00:00Z",
      "0001-01-01T00:00:00+01:00",
      "9999-12-31T23:00:00-05:00",
      "2026-03-01T10:00:00Z+01:00",
  };
  for (const char* text : texts) {
    std::string message = message_of([&] { parse_instant(json(text)); });
    EXPECT_THAT(message, testing::StartsWith("not an ISO 8601 date and time")) << text;
    if (*text) {
      EXPECT_EQ(message.find(text), std::string::npos) << message;
    }
  }
}

TEST(MaybeInstant, NullIsNoneAndEverythingElseIsParsed) {
  EXPECT_EQ(maybe_instant(json(nullptr)), std::nullopt);
  EXPECT_EQ(maybe_instant(json("2026-03-01T10:00:00Z")), at(2026, 3, 1, 10, 0, 0));
  EXPECT_THROW(maybe_instant(json("")), ValueError);
  EXPECT_EQ(message_of([] { maybe_instant(json(0)); }), "not an instant");
}

TEST(Isoformat, KeepsTheFractionOnlyWhenThereIsOne) {
  EXPECT_EQ(isoformat(at(2026, 3, 1, 10, 0, 0)), "2026-03-01T10:00:00+00:00");
  EXPECT_EQ(isoformat(at(2026, 3, 1, 10, 0, 0, 250000)), "2026-03-01T10:00:00.250000+00:00");
  EXPECT_EQ(isoformat(at(2026, 3, 1, 10, 0, 0, 1)), "2026-03-01T10:00:00.000001+00:00");
}

}  // namespace
