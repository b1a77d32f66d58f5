// A plan answer's body from the server through the hub's trust path: read as the plan route reads it, then judged
// by the refusal rule (canonical form, digest, signature, home, revision, age). Any body is either refused by the
// reader with our error or judged without raising. Judged a second time with the right digest and a signature by
// this target's own key, the same plan must pass both checks, so the later tests run on fuzzed plans as well.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "halvane/error_types.h"
#include "halvane/json/json.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace supervisor = halvane_agent::supervisor;
  static const std::string key = halvane::signing::public_key_of(SEED);
  static const halvane::time::Uuid home = *halvane::time::Uuid::parse(HOME_ID);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  halvane_agent::client::PlanAnswer answer;
  try {
    answer = halvane_agent::client::plan_answer(halvane::json::parse(text, halvane_agent::client::MAX_ANSWER_BYTES));
  } catch (const halvane::Error&) {
    return 0;
  }
  // As it came, with whatever digest and signature it carries.
  (void)supervisor::plan_refusal(answer, home, &held_plan(), key);
  (void)supervisor::plan_refusal(answer, home, nullptr, "");
  if (!answer.plan) return 0;

  // As the server signs it: what the digest and the signature cover is the plan without its per-answer fields.
  halvane_agent::client::PlanAnswer signed_answer = answer;
  try {
    const Json covered = supervisor::strip_per_answer(*answer.plan);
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
