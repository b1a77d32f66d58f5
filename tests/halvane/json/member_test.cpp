#include "halvane/json/member.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "halvane/error_types.h"

namespace {

using halvane::json::Json;
namespace hj = halvane::json;

TEST(JsonMember, AbsentAndNotAnObjectReadAsNoMember) {
  const Json object = Json::parse(R"({"a": 1, "n": null})");
  ASSERT_NE(hj::find_member(object, "a"), nullptr);
  EXPECT_EQ(*hj::find_member(object, "a"), 1);
  EXPECT_EQ(hj::find_member(object, "b"), nullptr);
  EXPECT_EQ(hj::member_or_null(object, "b"), nullptr);
  EXPECT_EQ(&hj::member_or_null(object, "a"), hj::find_member(object, "a"));  // the member itself, not a copy
  for (const Json& other : {Json(nullptr), Json::array({"a"}), Json("a"), Json(1)}) {
    EXPECT_EQ(hj::find_member(other, "a"), nullptr) << other.dump();
    EXPECT_TRUE(hj::member_or_null(other, "a").is_null()) << other.dump();
  }
}

// Each reader's texts are what its log lines show: the kind and the text must come out exactly as given.
TEST(JsonMember, TruthyIsPythonsTruth) {
  const std::pair<Json, bool> cases[] = {
      {Json(nullptr), false},       {Json(false), false},       {Json(true), true},
      {Json(0), false},             {Json(-1), true},           {Json(0u), false},
      {Json(7u), true},             {Json(0.0), false},         {Json(0.5), true},
      {Json(""), false},            {Json("0"), true},          {Json::array(), false},
      {Json::array({0}), true},     {Json::object(), false},    {Json{{"a", nullptr}}, true},
      {hj::big_integer("-123456789012345678901234567890"), true},
  };
  for (const auto& [value, truth] : cases) EXPECT_EQ(hj::truthy(value), truth) << value.dump();
}

TEST(JsonMember, RequiredNamesItsFailuresInTheCallersWords) {
  struct Case {
    Json object;
    hj::MemberTexts texts;
    std::string expected;  // "<kind>: <text>"
  };
  const Case cases[] = {
      {Json::object(), {}, "KeyError: 'k'"},
      {Json::array(), {}, "KeyError: 'k'"},
      {Json::object(), {.owner = "a plan entry"}, "KeyError: a plan entry has no 'k'"},
      {Json(3), {.owner = "a plan entry"}, "KeyError: a plan entry has no 'k'"},
      {Json::object(), {.not_object = "the order is not an object"}, "KeyError: 'k'"},
      {Json(nullptr), {.not_object = "the order is not an object"}, "TypeError: the order is not an object"},
      {Json::array(), {.owner = "x", .not_object = "x is not an object"}, "TypeError: x is not an object"},
  };
  for (const Case& c : cases) {
    try {
      hj::required_member(c.object, "k", c.texts);
      ADD_FAILURE() << c.expected;
    } catch (const halvane::Error& error) {
      EXPECT_EQ(halvane::describe(error), c.expected);
    }
  }
  const Json object = Json::parse(R"({"k": null})");
  EXPECT_EQ(&hj::required_member(object, "k", {.not_object = "no"}), hj::find_member(object, "k"));
}

// The error points at the reader that asked, not at the helper.
TEST(JsonMember, RequiredRaisesAtTheCallersLine) {
  const int line = __LINE__ + 2;
  try {
    hj::required_member(Json::object(), "k");
    FAIL();
  } catch (const halvane::KeyError& error) {
    EXPECT_EQ(error.where().line(), static_cast<unsigned>(line));
    EXPECT_NE(std::string(error.where().file_name()).find("member_test"), std::string::npos);
  }
}

}  // namespace
