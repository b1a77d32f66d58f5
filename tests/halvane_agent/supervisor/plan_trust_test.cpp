// The rule by which a plan answer is trusted: what the digest and signature cover, the order of the tests,
// and the age tests against the plan held.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "halvane/json/document.h"
#include "halvane/signing.h"
#include "halvane_agent/supervisor/plan_trust.h"
#include "support/supervisor_fakes.h"
#include "support/test_signing.h"

namespace {

namespace supervisor = halvane_agent::supervisor;
namespace client = halvane_agent::client;
using halvane::json::Json;
using halvane::test::HOME_ID;
using halvane::test::signed_answer;
using halvane::test::test_plan;

// Dereferenced without a check, so HOME_ID has to remain a valid UUID text.
const halvane::time::Uuid HOME = *halvane::time::Uuid::parse(HOME_ID);

std::string key() { return halvane::test::test_public_b64(); }

// The answer as the client gives it: the plan whole as its document, and only its head as a value.
client::PlanAnswer as_taken(client::PlanAnswer answer) {
  // An answer without a plan has nothing to split and is passed on as it came.
  if (!answer.plan) return answer;
  // The text has to be made from the whole plan, before `answer.plan` is cut down below.
  const std::string text = halvane::json::dumps(*answer.plan);
  auto document = std::make_shared<halvane::json::Document>(text, text.size());
  // These lists are missing from the value and found only in the document. A digest or signature
  // taken over the value alone would no longer fit.
  const std::array<std::string_view, 3> lists = {"entries", "audio", "speakers"};
  // Has to come before the move on the next line, which leaves `document` null.
  answer.plan = document->without(lists);
  answer.document = std::move(document);
  return answer;
}

// The test key's signature of the envelope for a purpose the signing module would not sign for.
std::string signed_for_purpose(const std::string& purpose, const Json& payload) {
  // Same key and same envelope shape as a real signature, in canonical form so that the bytes are
  // fixed. The purpose is the one thing that can be wrong about it.
  const std::string bytes = halvane::json::canonical(Json{{"purpose", purpose}, {"signed", payload}});
  const auto private_key = halvane::signing::private_key(halvane::test::test_seed_b64());
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char signature[64];
  // Goes in as the room available and comes back as the length written.
  std::size_t length = sizeof signature;
  // EXPECT lets the function run on to the call that frees the context. No digest is named here,
  // as the key type does its own hashing.
  EXPECT_EQ(EVP_DigestSignInit(context, nullptr, nullptr, nullptr, private_key.get()), 1);
  EXPECT_EQ(
      EVP_DigestSign(context, signature, &length, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
      1);
  EVP_MD_CTX_free(context);
  // Base64 gives 4 characters for each 3 bytes begun: 64 bytes make 4 * (66 / 3) = 88.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
  std::string text(4 * ((length + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), signature, static_cast<int>(length));
  return text;
}

// The fields dropped are `url` directly in an item of `audio` and `pairing_code` directly in
// `homekit`. The same names deeper down, or under another key, are part of what is signed and must
// stay.
TEST(SupervisorPlanTrust, StripTakesOnlyTheFirstLevelOfThePerAnswerBlocks) {
  const Json plan = Json::parse(R"({
    "audio": [{"ref": "a", "url": "u1"}, "text", 3, {"ref": "b", "nested": {"url": "kept"}}],
    "homekit": {"pairing_code": "111-22-333", "bridge": {"pairing_code": "kept"}},
    "other": {"url": "kept"}})");
  const Json before = plan;
  const Json stripped = supervisor::strip_per_answer(plan);
  EXPECT_EQ(stripped, Json::parse(R"({
    "audio": [{"ref": "a"}, "text", 3, {"ref": "b", "nested": {"url": "kept"}}],
    "homekit": {"bridge": {"pairing_code": "kept"}},
    "other": {"url": "kept"}})"));
  EXPECT_EQ(plan, before);
  // A block given as one object loses its field too; a text block is left alone.
  EXPECT_EQ(supervisor::strip_per_answer(Json::parse(R"({"audio": {"url": "u", "ref": "a"}, "homekit": "x"})")),
            Json::parse(R"({"audio": {"ref": "a"}, "homekit": "x"})"));
}

TEST(SupervisorPlanTrust, PerAnswerFieldsChangeNeitherDigestNorSignature) {
  client::PlanAnswer answer = signed_answer(5, test_plan(5));
  (*answer.plan)["audio"][0]["url"] = "https://cdn.example/a1?sig=2";
  (*answer.plan)["homekit"]["pairing_code"] = "999-88-777";
  // The link and the pairing code were changed after signing, and the answer is still trusted in
  // both shapes, whole and split into head and document.
  EXPECT_EQ(supervisor::plan_refusal(answer, HOME, nullptr, key()), std::nullopt);
  EXPECT_EQ(supervisor::plan_refusal(as_taken(answer), HOME, nullptr, key()), std::nullopt);

  (*answer.plan)["audio"][0]["bytes"] = 11;
  EXPECT_EQ(supervisor::plan_refusal(answer, HOME, nullptr, key()), "digest");
  EXPECT_EQ(supervisor::plan_refusal(as_taken(answer), HOME, nullptr, key()), "digest");
  // With no digest given that test is skipped, so the changed size is now caught by the signature.
  // Neither test relies on the other having run.
  answer.digest.reset();
  EXPECT_EQ(supervisor::plan_refusal(answer, HOME, nullptr, key()), "signature");
  EXPECT_EQ(supervisor::plan_refusal(as_taken(answer), HOME, nullptr, key()), "signature");
}

TEST(SupervisorPlanTrust, RefusalsComeInTheirOrder) {
  using Change = std::function<void(client::PlanAnswer&)>;
  // Signs the right payload with the right key, so that only the purpose can cause the refusal.
  const auto other_purpose = [](client::PlanAnswer& a) {
    a.signature = signed_for_purpose("report", supervisor::strip_per_answer(*a.plan));
  };
  struct Case {
    const char* name;
    Change change;
    bool with_key;
    std::optional<std::string> reason;
  };
  // Several rows break two things at once to show which is tested first. The order they fix is
  // digest, then whether there is a key and a signature, then the signature itself, and only then
  // the home.
  const Case cases[] = {
      {"trusted", [](client::PlanAnswer&) {}, true, std::nullopt},
      {"no digest is not tested", [](client::PlanAnswer& a) { a.digest.reset(); }, true, std::nullopt},
      {"upper-case digest",
       [](client::PlanAnswer& a) {
         // The digest is compared as text, so capitals count as a mismatch even though the hex
         // value is the same.
         for (char& c : *a.digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       true, "digest"},
      {"empty digest", [](client::PlanAnswer& a) { a.digest = ""; }, true, "digest"},
      {"wrong digest before no key", [](client::PlanAnswer& a) { a.digest = std::string(64, '0'); }, false, "digest"},
      {"no key", [](client::PlanAnswer&) {}, false, "unsigned"},
      {"no signature", [](client::PlanAnswer& a) { a.signature.reset(); }, true, "unsigned"},
      {"empty signature", [](client::PlanAnswer& a) { a.signature = ""; }, true, "signature"},
      {"not base64", [](client::PlanAnswer& a) { a.signature = "%%%"; }, true, "signature"},
      {"another purpose", other_purpose, true, "signature"},
      {"another home with a bad signature",
       [](client::PlanAnswer& a) {
         (*a.plan)["home"]["home_id"] = "00000000-0000-4000-8000-000000000000";
         // Dropped because the changed home would otherwise be refused as "digest" before the
         // signature is looked at.
         a.digest.reset();
       },
       true, "signature"},
  };
  for (const Case& c : cases) {
    client::PlanAnswer answer = signed_answer(5, test_plan(5));
    c.change(answer);
    EXPECT_EQ(supervisor::plan_refusal(answer, HOME, nullptr, c.with_key ? key() : ""), c.reason) << c.name;
    // The same answer split into head and document must get the same verdict, so that the way a
    // plan was read never changes whether it is trusted.
    EXPECT_EQ(supervisor::plan_refusal(as_taken(answer), HOME, nullptr, c.with_key ? key() : ""), c.reason) << c.name;
  }
}

TEST(SupervisorPlanTrust, HomeAndSignedRevision) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::int64_t answered;
    std::optional<std::string> reason;
  };
  // Capitals name the same UUID but are refused, as are missing hyphens: the id in the plan must
  // match the text form exactly.
  const std::string upper = [] {
    std::string text = HOME_ID;
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }();
  // A signed revision is compared by its numeric value, so 8.0 equals 8 and 8.5 does not. Text and
  // true are not numbers and are refused, while an absent or null revision is not tested at all.
  const Case cases[] = {
      {"no home", [](Json& p) { p.erase("home"); }, 5, "another_home"},
      {"home not an object", [](Json& p) { p["home"] = "x"; }, 5, "another_home"},
      {"null home id", [](Json& p) { p["home"]["home_id"] = nullptr; }, 5, "another_home"},
      {"home id in capitals", [&](Json& p) { p["home"]["home_id"] = upper; }, 5, "another_home"},
      {"home id without hyphens", [](Json& p) { p["home"]["home_id"] = "5f0c1a2b3c4d4e5f8a9b0c1d2e3f4a5b"; }, 5,
       "another_home"},
      {"signed 7 answered 8", [](Json& p) { p["revision"] = 7; }, 8, "another_revision"},
      {"signed as text", [](Json& p) { p["revision"] = "8"; }, 8, "another_revision"},
      {"signed as true", [](Json& p) { p["revision"] = true; }, 1, "another_revision"},
      {"signed 8.0 answered 8", [](Json& p) { p["revision"] = 8.0; }, 8, std::nullopt},
      {"signed 8.5 answered 8", [](Json& p) { p["revision"] = 8.5; }, 8, "another_revision"},
      {"no signed revision", [](Json& p) { p.erase("revision"); }, 8, std::nullopt},
      {"null signed revision", [](Json& p) { p["revision"] = nullptr; }, 8, std::nullopt},
  };
  for (const Case& c : cases) {
    // The change is made before signing, so digest and signature both fit and the refusal can only
    // come from the home or the revision.
    Json plan = test_plan(c.answered);
    c.change(plan);
    EXPECT_EQ(supervisor::plan_refusal(signed_answer(c.answered, plan), HOME, nullptr, key()), c.reason) << c.name;
    EXPECT_EQ(supervisor::plan_refusal(as_taken(signed_answer(c.answered, plan)), HOME, nullptr, key()), c.reason)
        << c.name;
  }
}

TEST(SupervisorPlanTrust, OlderThanTheHeldPlan) {
  struct Case {
    const char* name;
    Json answered;
    Json held;
    bool older;
  };
  // A null revision or `built_at` leaves the key out, which lets a row test one rule without the
  // others deciding it.
  const auto plan = [](Json revision, Json built_at, Json days, Json zone = "Europe/London") {
    Json p = Json::object();
    if (!revision.is_null()) p["revision"] = revision;
    if (!built_at.is_null()) p["built_at"] = built_at;
    p["home"] = {{"home_id", HOME_ID}, {"timezone", zone}};
    p["days"] = days;
    return p;
  };
  const Json day2 = Json::array({"2025-03-02"});
  const Json day3 = Json::array({"2025-03-03"});
  // A plan is older if any one comparison says so; a higher revision does not excuse an earlier
  // first day. Times are compared as instants: 10:00+02:00 is 08:00Z, before 09:00Z. Days count
  // only within one time zone, and a plan naming no day is older than one that names a day. Equal
  // values are not older, and a value that cannot be compared decides nothing.
  const Case cases[] = {
      {"lower revision though built later", plan(8, "2025-03-02T00:00:00Z", day3),
       plan(9, "2025-03-01T00:00:00Z", day3), true},
      {"built earlier by its offset", plan(nullptr, "2025-03-01T10:00:00+02:00", day3),
       plan(nullptr, "2025-03-01T09:00:00Z", day3), true},
      {"built_at without an offset is not compared", plan(nullptr, "2025-03-01T07:00:00", day3),
       plan(nullptr, "2025-03-01T09:00:00Z", day3), false},
      {"revision as text is not compared", plan("8", nullptr, day3), plan(9, nullptr, day3), false},
      {"earlier first day, same zone", plan(10, nullptr, day2), plan(9, nullptr, day3), true},
      {"earlier first day, zone changed", plan(10, nullptr, day2, "Europe/Paris"), plan(9, nullptr, day3), false},
      {"empty days against a named day", plan(10, nullptr, Json::array()), plan(9, nullptr, day3), true},
      {"held names no day", plan(10, nullptr, day2), plan(9, nullptr, Json::array()), false},
      {"the same plan again", plan(9, "2025-03-01T09:00:00Z", day3), plan(9, "2025-03-01T09:00:00Z", day3), false},
      {"a big revision is newer", plan(halvane::json::big_integer("99999999999999999999"), nullptr, day3),
       plan(9, nullptr, day3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(supervisor::older_than_held(c.answered, c.held), c.older) << c.name;

  // Through the whole rule: the held plan is looked at only once the answer itself passes.
  const client::PlanAnswer answer = signed_answer(8, test_plan(8));
  // Revision 8 against the 9 held is refused only for its age, as the same answer passes below
  // when no plan is held.
  const Json held = test_plan(9);
  EXPECT_EQ(supervisor::plan_refusal(answer, HOME, &held, key()), "older_than_held");
  EXPECT_EQ(supervisor::plan_refusal(answer, HOME, nullptr, key()), std::nullopt);
}

}  // namespace
