#include "halvane/errors.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halvane {
namespace {

using json::Json;

struct MemberDoc {
  std::string name;
  std::string text;  // the "///< " lines joined by line breaks
};

// The enumerators of ErrorCode as the header defines them, with the documentation below each.
std::vector<MemberDoc> members_in_source() {
  std::ifstream file(std::string(HALVANE_SOURCE_DIR) + "/src/halvane/errors.h");
  std::stringstream whole;
  whole << file.rdbuf();
  std::string source = whole.str();
  std::size_t begin = source.find("enum class ErrorCode {");
  std::size_t end = source.find("\n};", begin);
  std::istringstream body(source.substr(begin, end - begin));
  std::vector<MemberDoc> members;
  std::string line;
  std::getline(body, line);
  while (std::getline(body, line)) {
    std::size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    std::string_view trimmed = std::string_view(line).substr(first);
    if (trimmed.starts_with("///< ")) {
      if (!members.empty()) members.back().text += std::string(trimmed.substr(5)) + "\n";
    } else if (!trimmed.starts_with("//") && trimmed.back() == ',') {
      members.push_back({std::string(trimmed.substr(0, trimmed.size() - 1)), ""});
    }
  }
  return members;
}

TEST(ErrorCodeTest, SourceOrderNamesAndDocumentationAgree) {
  auto members = members_in_source();
  ASSERT_EQ(members.size(), ERROR_CODE_COUNT);
  EXPECT_EQ(to_text(ErrorCode::VALIDATION_FAILED), "VALIDATION_FAILED");
  EXPECT_EQ(to_text(ErrorCode::MASJIDBOX_MASJID_GONE), "MASJIDBOX_MASJID_GONE");
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& member = members[i];
    SCOPED_TRACE(member.name);
    EXPECT_EQ(ERROR_CODE_NAMES[i], member.name);
    EXPECT_TRUE(seen.insert(ERROR_CODE_NAMES[i]).second) << "duplicate";
    EXPECT_EQ(error_code_from_text(member.name), ErrorCode(i));
    // Each text: a meaning first, then the two labelled fields; no "|", which would break the table row.
    EXPECT_THAT(member.text, testing::ContainsRegex("^[^\n]+\n(.*\n)*HTTP: [^\n]+\n"));
    EXPECT_THAT(member.text, testing::HasSubstr("\nRaised by: "));
    EXPECT_FALSE(member.text.starts_with("HTTP:") || member.text.starts_with("Raised by:"));
    EXPECT_EQ(member.text.find('|'), std::string::npos);
  }
}

TEST(ErrorCodeTest, SettledStatusesAreDocumented) {
  const std::map<std::string, std::string> settled = {
      {"VALIDATION_FAILED", "422"},    {"NOT_FOUND", "404"},        {"RATE_LIMITED", "429"},
      {"INTERNAL_ERROR", "500"},       {"SERVICE_BUSY", "503"},     {"LAN_NOT_SERVED", "403"},
      {"EMAIL_NOT_CONFIGURED", "503"}, {"AGENT_PLAN_STALE", "409"}, {"AGENT_REPORT_INVALID", "422"},
      {"SPEAKER_TIMEOUT", "-"},        {"AGENT_CODE_INVALID", "-"},
  };
  for (const auto& member : members_in_source()) {
    auto found = settled.find(member.name);
    if (found == settled.end()) continue;
    EXPECT_THAT(member.text, testing::HasSubstr("\nHTTP: " + found->second + "\n")) << member.name;
  }
}

TEST(ErrorCodeTest, TextLookupMatchesExactlyOrNotAtAll) {
  EXPECT_EQ(error_code_from_text("SPEAKER_TIMEOUT"), ErrorCode::SPEAKER_TIMEOUT);
  for (std::string_view text : {"speaker_timeout", "SPEAKER_TIMEOUT ", " SPEAKER_TIMEOUT", "", "SPEAKER"}) {
    EXPECT_EQ(error_code_from_text(text), std::nullopt) << text;
  }
  EXPECT_EQ(parse_error_code("AGENT_PLAN_STALE"), ErrorCode::AGENT_PLAN_STALE);
  try {
    parse_error_code("bogus");
    FAIL() << "no error";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "'bogus' is not a valid ErrorCode");
  }
}

TEST(ErrorCodeTest, TravelsInJsonAsItsName) {
  Json value = {{"code", ErrorCode::SPEAKER_TIMEOUT}};
  EXPECT_EQ(value["code"], "SPEAKER_TIMEOUT");
  EXPECT_EQ(value["code"].get<ErrorCode>(), ErrorCode::SPEAKER_TIMEOUT);
  EXPECT_THROW(Json("speaker_timeout").get<ErrorCode>(), ValueError);
  EXPECT_THROW(Json(3).get<ErrorCode>(), ValueError);
}

TEST(ErrorCodeTest, CodeForFrameworkStatus) {
  const std::vector<std::pair<int, ErrorCode>> cases = {
      {404, ErrorCode::NOT_FOUND},         {422, ErrorCode::VALIDATION_FAILED}, {429, ErrorCode::RATE_LIMITED},
      {500, ErrorCode::INTERNAL_ERROR},    {503, ErrorCode::INTERNAL_ERROR},    {400, ErrorCode::VALIDATION_FAILED},
      {401, ErrorCode::VALIDATION_FAILED}, {403, ErrorCode::VALIDATION_FAILED}, {405, ErrorCode::VALIDATION_FAILED},
      {499, ErrorCode::VALIDATION_FAILED},
  };
  for (const auto& [status, code] : cases) EXPECT_EQ(code_for_status(status), code) << status;
}

TEST(HalvaneErrorTest, DefaultsAndDescription) {
  HalvaneError error(ErrorCode::LAN_NOT_SERVED, "Not from here.", 403);
  EXPECT_STREQ(error.what(), "Not from here.");
  EXPECT_EQ(error.kind(), "HalvaneError");
  EXPECT_EQ(error.code, ErrorCode::LAN_NOT_SERVED);
  EXPECT_EQ(error.status, 403);
  EXPECT_EQ(error.field, std::nullopt);
  EXPECT_EQ(error.details, std::nullopt);
  EXPECT_FALSE(error.retryable);

  HalvaneError full(ErrorCode::SERVICE_BUSY, "busy", 503, "tz", Json{{"retry_after_s", 2}}, true);
  EXPECT_EQ(full.field, "tz");
  EXPECT_EQ(full.details, (Json{{"retry_after_s", 2}}));
  EXPECT_TRUE(full.retryable);
}

TEST(ErrorEnvelopeTest, KeysInOrderAndOnlyWhenGiven) {
  auto bare = error_response(ErrorCode::NOT_FOUND, "Not Found", 404, "req_0123456789ab");
  EXPECT_EQ(bare.status, 404);
  EXPECT_EQ(bare.content_type, "application/json");
  EXPECT_TRUE(bare.headers.empty());
  EXPECT_EQ(Json::parse(bare.body).dump(),
            R"({"error":{"code":"NOT_FOUND","message":"Not Found","requestId":"req_0123456789ab"}})");

  // Empty is not absent; a code given as text is written as it is.
  auto empty = error_response("NO_SUCH_CODE", "", 422, "r", std::string(), Json::object(), {{"X-A", "1"}, {"B", "2"}});
  EXPECT_EQ(Json::parse(empty.body).dump(),
            R"({"error":{"code":"NO_SUCH_CODE","message":"","field":"","details":{},"requestId":"r"}})");
  EXPECT_EQ(empty.headers, (std::vector<std::pair<std::string, std::string>>{{"X-A", "1"}, {"B", "2"}}));

  auto validation = error_response(ErrorCode::VALIDATION_FAILED, "The request did not validate", 422, "r", "email",
                                   Json::array({{{"loc", {"body", "email"}}}}));
  EXPECT_EQ(Json::parse(validation.body)["error"]["details"][0]["loc"][1], "email");
}

TEST(ErrorEnvelopeTest, RetryAfterHeader) {
  const Json nan = std::numeric_limits<double>::quiet_NaN();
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

}  // namespace
}  // namespace halvane
