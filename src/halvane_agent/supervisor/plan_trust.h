// Whether a plan answer is to be trusted before the hub keeps it: what its digest and signature cover, and the
// tests of home, revision and age it must pass. Pure checks with no state; the supervisor reads the held plan
// and asks.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "halvane/json/json.h"
#include "halvane/time/instant.h"
#include "halvane/time/uuid.h"
#include "halvane_agent/client.h"
#include "halvane_agent/trust.h"

namespace halvane_agent::supervisor {

using halvane::json::Json;
using halvane::time::Instant;

// Fields the server gives afresh in every answer (each sound's signed URL, the HomeKit pairing code): the
// digest and the signature cover the plan without them.
struct PerAnswerField {
  std::string_view block;
  std::string_view field;
};
inline constexpr std::array<PerAnswerField, 2> PER_ANSWER_FIELDS = {{{"audio", "url"}, {"homekit", "pairing_code"}}};

// A copy of `plan` without its per-answer fields (one level deep: the block's object, or each object of the
// block's list). The argument is left unchanged.
Json strip_per_answer(const Json& plan);
// SHA-256 of the canonical form, as 64 lower-case hexadecimal digits.
std::string plan_digest(const Json& plan);

// Why the answer is not to be trusted, tested in this order: "digest", "unsigned", "signature",
// "another_home", "another_revision", then "older_than_held" against `held_plan` (the document of the highest
// revision the hub keeps, or null when it keeps none); none when it is trusted. `home_id` is the home of the
// credential in use; `server_key` the key text the signature must verify under (empty: this build carries no
// key). Never throws.
std::optional<std::string> plan_refusal(const client::PlanAnswer& answer, const halvane::time::Uuid& home_id,
                                        const Json* held_plan, std::string_view server_key = trust::SERVER_PUBLIC_KEY);
// The first five of those tests, which need no held plan.
std::optional<std::string> answer_refusal(const client::PlanAnswer& answer, const halvane::time::Uuid& home_id,
                                          std::string_view server_key = trust::SERVER_PUBLIC_KEY);
// Whether `plan` is older than `held_plan`: by its signed revision or its built_at, or, in the same zone, by
// its first day.
bool older_than_held(const Json& plan, const Json& held_plan);

}  // namespace halvane_agent::supervisor
