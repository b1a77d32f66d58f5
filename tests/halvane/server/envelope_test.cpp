/*
 * Tests how a failure becomes an HTTP answer: the JSON error envelope, the Retry-After value drawn
 * from its details, and the error code chosen for a bare status. The three functions are tested
 * apart, with tables of inputs for the last two, and no server is started.
 */
#include "halvane/server/envelope.h"

#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace halvane::server {
namespace {

using json::Json;

TEST(ErrorEnvelopeTest, KeysInOrderAndOnlyWhenGiven) {
  auto bare = error_response(ErrorCode::NOT_FOUND, "Not Found", 404, "req_0123456789ab");
  EXPECT_EQ(bare.status, 404);
  EXPECT_EQ(bare.content_type, "application/json");
  EXPECT_TRUE(bare.headers.empty());
  // Comparing dumped text instead of parsed objects makes the order of the keys count.
  EXPECT_EQ(Json::parse(bare.body).dump(),
            R"({"error":{"code":"NOT_FOUND","message":"Not Found","requestId":"req_0123456789ab"}})");

  // Empty is not absent; a code given as text is written as it is.
  auto empty = error_response("NO_SUCH_CODE", "", 422, "r", std::string(), Json::object(), {{"X-A", "1"}, {"B", "2"}});
  EXPECT_EQ(Json::parse(empty.body).dump(),
            R"({"error":{"code":"NO_SUCH_CODE","message":"","field":"","details":{},"requestId":"r"}})");
  // Extra headers keep the order given, here X-A before B, which sorting would swap.
  EXPECT_EQ(empty.headers, (std::vector<std::pair<std::string, std::string>>{{"X-A", "1"}, {"B", "2"}}));

  auto validation = error_response(ErrorCode::VALIDATION_FAILED, "The request did not validate", 422, "r", "email",
                                   Json::array({{{"loc", {"body", "email"}}}}));
  EXPECT_EQ(Json::parse(validation.body)["error"]["details"][0]["loc"][1], "email");
}

TEST(ErrorEnvelopeTest, RetryAfterHeader) {
  const Json nan = std::numeric_limits<double>::quiet_NaN();
  // Only 429 and 503 yield a header here, and only from a number under retry_after_s. Fractions
  // are cut, not rounded: 2.9 gives 2, and 0.5 gives 0, still a header. The long integers sit just
  // past 64-bit limits: 9223372036854775809 is 2^63 + 1, too big for a signed integer, and
  // 18446744073709551617 is 2^64 + 1, too big for an unsigned one; a double would lose the final 1
  // of either.
  const std::vector<std::tuple<int, std::optional<Json>, std::optional<std::string>>> cases = {
      {503, Json{{"retry_after_s", 2.9}}, "2"},
      {429, Json{{"retry_after_s", 5}}, "5"},
      {503, Json{{"retry_after_s", 0.5}}, "0"},
      {500, Json{{"retry_after_s", 2.9}}, std::nullopt},
      {429, Json{{"retry_after_s", "5"}}, std::nullopt},
      {503, std::nullopt, std::nullopt},
      {503, Json{{"other", 1}}, std::nullopt},
      {503, Json::array({2}), std::nullopt},
      // No header could carry these: a boolean is no number, and neither is NaN or a negative delay.
      {503, Json{{"retry_after_s", true}}, std::nullopt},
      {503, Json{{"retry_after_s", nan}}, std::nullopt},
      {503, Json{{"retry_after_s", -3}}, std::nullopt},
      // Long delays keep every digit.
      {503, Json{{"retry_after_s", 9223372036854775809u}}, "9223372036854775809"},
      {503, Json{{"retry_after_s", json::big_integer("18446744073709551617")}}, "18446744073709551617"},
      {503, Json{{"retry_after_s", 1e40}}, "10000000000000000303786028427003666890752"},
      {503, Json{{"retry_after_s", json::big_integer("-18446744073709551617")}}, std::nullopt},
  };
  for (const auto& [status, details, expected] : cases) {
    EXPECT_EQ(retry_after_header(status, details), expected) << status << " " << (details ? details->dump() : "none");
  }
}

TEST(ErrorEnvelopeTest, CodeForFrameworkStatus) {
  // 404 and 429 have codes of their own; the other 4xx statuses tried, 422 and 499 among them,
  // share VALIDATION_FAILED, and 503 shares INTERNAL_ERROR with 500.
  const std::vector<std::pair<int, ErrorCode>> cases = {
      {404, ErrorCode::NOT_FOUND},         {422, ErrorCode::VALIDATION_FAILED}, {429, ErrorCode::RATE_LIMITED},
      {500, ErrorCode::INTERNAL_ERROR},    {503, ErrorCode::INTERNAL_ERROR},    {400, ErrorCode::VALIDATION_FAILED},
      {401, ErrorCode::VALIDATION_FAILED}, {403, ErrorCode::VALIDATION_FAILED}, {405, ErrorCode::VALIDATION_FAILED},
      {499, ErrorCode::VALIDATION_FAILED},
  };
  for (const auto& [status, code] : cases) EXPECT_EQ(code_for_status(status), code) << status;
}

}  // namespace
}  // namespace halvane::server
