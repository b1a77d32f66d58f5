// A plan answer's body from the server through the hub's trust path, read as the plan route reads it: the answer
// as a document, its small members as a tree, the plan kept as its document with only its head (the plan less its
// lists of items) as a tree; then judged by the refusal rule (canonical form, digest, signature, home, revision,
// age), whose digest and signature are written from the document. Any body is either refused by the reader with
// our error or judged without raising. Judged a second time with the digest and a signature by this target's own
// key made as the server makes them (from the plan read whole, without its per-answer fields), the same plan must
// pass both checks: the document's covered text is the server's, and the later tests run on fuzzed plans as well.
#include <cstddef>
#include <cstdint>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "halvane/error_types.h"
#include "halvane/json/document.h"
#include "halvane/json/json.h"
#include "halvane/json/member.h"
#include "halvane/signing.h"
#include "halvane/time/uuid.h"
#include "halvane_agent/client.h"
#include "halvane_agent/supervisor/plan_trust.h"

namespace {

using halvane::json::Json;

// The seed of a key made for this target alone (the bytes 0 to 31): it signs nothing anywhere else.
constexpr std::string_view SEED = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::string_view HOME_ID = "5f0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b";

const Json& held_plan() {
  static const Json held = halvane::json::parse(R"({"revision": 5, "built_at": "2025-03-01T08:00:00Z",
      "home": {"home_id": "5f0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b", "timezone": "Europe/London"},
      "days": ["2025-03-01"]})",
                                                4096);
  return held;
}

// The plan route's answer text read as the hub reads it (the client's plan()): refused with our error where the
// client refuses it as not the hub protocol.
halvane_agent::client::PlanAnswer read_as_the_hub(std::string_view text) {
  namespace hj = halvane::json;
  hj::Document document = hj::Document::taking(std::string(text), halvane_agent::client::MAX_ANSWER_BYTES);
  if (!document.is_object()) throw halvane::ValueError("not an object");
  constexpr std::array<std::string_view, 1> PLAN = {"plan"};
  constexpr std::array<std::string_view, 3> ITEM_LISTS = {"entries", "audio", "speakers"};
  halvane_agent::client::PlanAnswer answer = halvane_agent::client::plan_answer(document.without(PLAN));
  const auto shape = document.shape("plan");
  if (shape == hj::Document::Shape::absent || shape == hj::Document::Shape::null) return answer;
  document.enter("plan");
  if (!document.is_object()) throw halvane::ValueError("a plan that is not an object");
  answer.plan = document.without(ITEM_LISTS);
  answer.document = std::make_shared<const hj::Document>(std::move(document));
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace supervisor = halvane_agent::supervisor;
  static const std::string key = halvane::signing::public_key_of(SEED);
  static const halvane::time::Uuid home = *halvane::time::Uuid::parse(HOME_ID);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  halvane_agent::client::PlanAnswer answer;
  try {
    answer = read_as_the_hub(text);
  } catch (const halvane::Error&) {
    return 0;
  }
  // As it came, with whatever digest and signature it carries.
  (void)supervisor::plan_refusal(answer, home, &held_plan(), key);
  (void)supervisor::plan_refusal(answer, home, nullptr, "");
  if (!answer.plan) return 0;

  // As the server signs it: what the digest and the signature cover is the whole plan without its per-answer
  // fields.
  halvane_agent::client::PlanAnswer signed_answer = answer;
  try {
    const Json whole = halvane::json::parse(text, halvane_agent::client::MAX_ANSWER_BYTES);
    const Json* plan = whole.is_object() ? halvane::json::find_member(whole, "plan") : nullptr;
    if (plan == nullptr || !plan->is_object()) __builtin_trap();  // the tree and the document read one plan
    const Json covered = supervisor::strip_per_answer(*plan);
    signed_answer.digest = supervisor::plan_digest(covered);
    signed_answer.signature =
        halvane::signing::sign(SEED, covered, halvane::signing::Purpose{halvane::signing::SCHEDULE});
  } catch (const halvane::Error&) {
    return 0;  // a plan that cannot be written canonically can be signed by nobody
  }
  const std::optional<std::string> reason = supervisor::plan_refusal(signed_answer, home, &held_plan(), key);
  if (reason == "digest" || reason == "unsigned" || reason == "signature") __builtin_trap();
  return 0;
}
