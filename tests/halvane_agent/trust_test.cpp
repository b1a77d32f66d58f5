/*
 * Checks when a plan's signature is accepted, both with the key compiled into the build and with
 * keys passed in as text. Each test signs the same small plan with the test key, then varies one
 * thing: the plan, the purpose, the signature or the key. Rejection is expected as a plain false,
 * never as an exception.
 */
#include "halvane_agent/trust.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_signing.h"

namespace {

using halvane::json::Json;
using halvane::signing::Purpose;
using halvane::signing::SCHEDULE;
namespace trust = halvane_agent::trust;

const Purpose schedule{SCHEDULE};

Json stripped_plan() {
  return Json{{"plan_id", "p-1"},
              {"events", Json::array({Json{{"at", "2025-01-01T07:00:00Z"}, {"sound", "birds.mp3"}, {"volume", 0.4}}})}};
}

TEST(Trust, TheBuiltInKeyIsTheTestBuildsKey) {
  const Json plan = stripped_plan();
  const std::string signature = halvane::test::sign_with_test_key(plan);
  // Both answers follow the build flag: without the test key built in, a signature made by that
  // key is refused.
  EXPECT_EQ(trust::has_key(), HALVANE_TEST_KEY_BUILT_IN == 1);
  EXPECT_EQ(trust::trusted(plan, signature, schedule), HALVANE_TEST_KEY_BUILT_IN == 1);
#if HALVANE_TEST_KEY_BUILT_IN
  EXPECT_EQ(trust::SERVER_PUBLIC_KEY, halvane::test::test_public_b64());
#else
  EXPECT_EQ(trust::SERVER_PUBLIC_KEY, "");
#endif
}

TEST(Trust, AnswersOnlyForTheServersSignatureOfThatPlanAndPurpose) {
  const std::string key = halvane::test::test_public_b64();
  const Json plan = stripped_plan();
  const std::string signature = halvane::test::sign_with_test_key(plan);
  Json changed = plan;
  // One volume moves from 0.4 to 0.5, enough to make the signature no longer match.
  changed["events"][0]["volume"] = 0.5;

  EXPECT_TRUE(trust::trusted(key, plan, signature, schedule));
  EXPECT_FALSE(trust::trusted(key, changed, signature, schedule));
  // The purpose is bound into the signature, so one made for a schedule does not pass for another
  // use.
  EXPECT_FALSE(trust::trusted(key, plan, signature, Purpose{"plan"}));
  EXPECT_FALSE(trust::trusted(key, plan, std::nullopt, schedule));
  EXPECT_FALSE(trust::trusted(key, plan, "", schedule));
  EXPECT_FALSE(trust::trusted(key, plan, " \n", schedule));
  EXPECT_FALSE(trust::trusted(key, plan, signature.substr(0, 80), schedule));
}

// What builds with other key texts would answer for a signature the test key made.
TEST(Trust, KeyTextDecidesBothAnswers) {
  const std::string key = halvane::test::test_public_b64();
  const Json plan = stripped_plan();
  const std::string signature = halvane::test::sign_with_test_key(plan);
  // has_key does not check that the text is usable: "not a key" counts as a key, yet nothing
  // verifies against it. Whitespace around a good key is ignored.
  const struct {
    std::string server_key;
    bool has_key;
    bool trusted;
  } builds[] = {
      {"", false, false},
      {key, true, true},
      {" \t" + key + "\n", true, true},
      {"not a key", true, false},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", true, false},  // 31 bytes
      {halvane::signing::key_pair().public_b64, true, false},
  };
  for (const auto& build : builds) {
    SCOPED_TRACE(build.server_key);
    EXPECT_EQ(trust::has_key(build.server_key), build.has_key);
    EXPECT_EQ(trust::trusted(build.server_key, plan, signature, schedule), build.trusted);
  }
}

}  // namespace
