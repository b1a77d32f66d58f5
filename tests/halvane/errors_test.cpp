/*
 * Holds the ErrorCode enum, its name table and its written documentation to one another by reading
 * the header as text at run time. `members_in_source` collects each enumerator with the doc lines
 * below it, and two tests compare that list with the compiled names and with a table of agreed
 * HTTP statuses. The other tests cover the way from text or JSON back to a code, and the fields of
 * HalvaneError. As the header is parsed line by line, its layout is part of what these tests rely
 * on.
 */
#include "halvane/errors.h"

#include <fstream>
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
  // If the header can't be read, `source` stays empty, `begin` is npos and `substr` throws
  // std::out_of_range, so the tests fail instead of comparing nothing.
  std::ifstream file(std::string(HALVANE_SOURCE_DIR) + "/src/halvane/errors.h");
  std::stringstream whole;
  whole << file.rdbuf();
  std::string source = whole.str();
  std::size_t begin = source.find("enum class ErrorCode {");
  std::size_t end = source.find("\n};", begin);
  std::istringstream body(source.substr(begin, end - begin));
  std::vector<MemberDoc> members;
  std::string line;
  // Drops the line that opens the enum.
  std::getline(body, line);
  while (std::getline(body, line)) {
    std::size_t first = line.find_first_not_of(' ');
    // Skipping blank lines also keeps `trimmed` from being empty, which the call to `back()` below
    // needs.
    if (first == std::string::npos) continue;
    std::string_view trimmed = std::string_view(line).substr(first);
    if (trimmed.starts_with("///< ")) {
      // A doc line belongs to the member above it, so one that comes before the first member has
      // no owner and is dropped.
      if (!members.empty()) members.back().text += std::string(trimmed.substr(5)) + "\n";
    } else if (!trimmed.starts_with("//") && trimmed.back() == ',') {
      // Only a line ending in a comma counts as a member: "NOT_FOUND," gives "NOT_FOUND". A last
      // member without its comma, or one with a comment after it on the line, would be missed, and
      // the count in the next test would show it.
      members.push_back({std::string(trimmed.substr(0, trimmed.size() - 1)), ""});
    }
  }
  return members;
}

TEST(ErrorCodeTest, SourceOrderNamesAndDocumentationAgree) {
  auto members = members_in_source();
  // Fatal, because the loop uses one index for both lists.
  ASSERT_EQ(members.size(), ERROR_CODE_COUNT);
  EXPECT_EQ(to_text(ErrorCode::VALIDATION_FAILED), "VALIDATION_FAILED");
  EXPECT_EQ(to_text(ErrorCode::MASJIDBOX_MASJID_GONE), "MASJIDBOX_MASJID_GONE");
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& member = members[i];
    SCOPED_TRACE(member.name);
    EXPECT_EQ(ERROR_CODE_NAMES[i], member.name);
    EXPECT_TRUE(seen.insert(ERROR_CODE_NAMES[i]).second) << "duplicate";
    // Casting the position to a code works only while the enumerators run from 0 without gaps, so
    // an explicit value that breaks the run fails here.
    EXPECT_EQ(error_code_from_text(member.name), ErrorCode(i));
    // Each text: a meaning first, then the two labelled fields; no "|", which would break the table row.
    EXPECT_THAT(member.text, testing::ContainsRegex("^[^\n]+\n(.*\n)*HTTP: [^\n]+\n"));
    EXPECT_THAT(member.text, testing::HasSubstr("\nRaised by: "));
    // The pattern above takes any text as the first line, so this makes sure that line is not
    // itself a labelled field.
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
    // Codes outside the table are passed over, so adding a code needs no entry here.
    if (found == settled.end()) continue;
    // The line breaks on both sides make this a match of the whole line: "HTTP: 422 or 400" would
    // not pass for "422".
    EXPECT_THAT(member.text, testing::HasSubstr("\nHTTP: " + found->second + "\n")) << member.name;
  }
}

TEST(ErrorCodeTest, TextLookupMatchesExactlyOrNotAtAll) {
  EXPECT_EQ(error_code_from_text("SPEAKER_TIMEOUT"), ErrorCode::SPEAKER_TIMEOUT);
  for (std::string_view text : {"speaker_timeout", "SPEAKER_TIMEOUT ", " SPEAKER_TIMEOUT", "", "SPEAKER"}) {
    EXPECT_EQ(error_code_from_text(text), std::nullopt) << text;
  }
  EXPECT_EQ(parse_error_code("AGENT_PLAN_STALE"), ErrorCode::AGENT_PLAN_STALE);
  // Caught by hand rather than with EXPECT_THROW, since the wording of the message is checked too.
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
  // A number is refused even though 3 is a valid position in the enum: only the name is accepted.
  EXPECT_THROW(Json(3).get<ErrorCode>(), ValueError);
}

// The short form must leave the optional fields unset, not empty, and `retryable` false. The long
// form then sets each of them.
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

}  // namespace
}  // namespace halvane
