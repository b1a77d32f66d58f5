// The rule by which a plan answer is trusted before the hub keeps it. The checks are pure: the caller reads
// the held plan. No missing or malformed field makes the rule fail: each one refuses the plan or skips a test.
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "halvane/error_types.h"
#include "halvane/hash/compare.h"
#include "halvane/hash/sha256.h"
#include "halvane/json/document.h"
#include "halvane/json/member.h"
#include "halvane/signing.h"
#include "halvane_agent/supervisor/plan_trust.h"

namespace halvane_agent::supervisor {

namespace {

namespace json = halvane::json;
using halvane::json::find_member;

void strip_field(Json& holder, std::string_view field) {
  if (holder.is_object()) holder.erase(std::string(field));
}

// Compares two JSON integers exactly: negative, zero or positive as a is less, equal or greater.
int compare_integers(const Json& a, const Json& b) {
  const std::string x = json::integer_digits(a);
  const std::string y = json::integer_digits(b);
  const bool x_negative = !x.empty() && x[0] == '-';
  const bool y_negative = !y.empty() && y[0] == '-';
  if (x_negative != y_negative) return x_negative ? -1 : 1;
  const std::string_view xm = std::string_view(x).substr(x_negative ? 1 : 0);
  const std::string_view ym = std::string_view(y).substr(y_negative ? 1 : 0);
  int magnitude = 0;
  if (xm.size() != ym.size()) {
    magnitude = xm.size() < ym.size() ? -1 : 1;
  } else {
    const int c = xm.compare(ym);
    magnitude = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return x_negative ? -magnitude : magnitude;
}

// Whether a signed revision equals the answered one as a number. Text, booleans and other values never do.
// A float compares exactly, as between a float and an integer in the server's language.
bool same_revision(const Json& signed_revision, std::int64_t answered) {
  return json::whole_number(signed_revision, json::Floats::WHOLE).integer() == answered;
}

std::optional<Instant> instant_of(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  try {
    return halvane::time::parse_instant(value->get_ref<const std::string&>());
  } catch (const halvane::ValueError&) {
    return std::nullopt;
  }
}

// The home's zone, null when the plan names none.
Json zone_of(const Json& plan) {
  const Json* home = find_member(plan, "home");
  if (home == nullptr || !home->is_object()) return nullptr;
  const Json* zone = find_member(*home, "timezone");
  return zone == nullptr ? Json(nullptr) : *zone;
}

std::string first_day(const Json& plan) {
  const Json* days = find_member(plan, "days");
  if (days == nullptr || !days->is_array() || days->empty() || !days->front().is_string()) return {};
  return days->front().get<std::string>();
}

bool built_before(const Json& plan, const Json& held) {
  const Json* revision = find_member(plan, "revision");
  const Json* held_revision = find_member(held, "revision");
  if (revision != nullptr && held_revision != nullptr && json::is_integer(*revision) &&
      json::is_integer(*held_revision) && compare_integers(*revision, *held_revision) < 0) {
    return true;
  }
  const auto built = instant_of(find_member(plan, "built_at"));
  const auto held_built = instant_of(find_member(held, "built_at"));
  return built && held_built && *built < *held_built;
}

bool older_by_days(const Json& plan, const Json& held) {
  if (zone_of(plan) != zone_of(held)) return false;
  return first_day(plan) < first_day(held);
}

// What a signature covers is the plan without its per-answer fields; they are left out while writing rather
// than by copying the plan without them.
constexpr auto COVERED = [] {
  std::array<json::LeftOut, PER_ANSWER_FIELDS.size()> left_out{};
  for (std::size_t i = 0; i < PER_ANSWER_FIELDS.size(); ++i) {
    left_out[i] = {PER_ANSWER_FIELDS[i].block, PER_ANSWER_FIELDS[i].field};
  }
  return left_out;
}();

// The covered text of the last plan written: plans of one home change little from revision to revision, so its
// size is the first guess at the next one's.
std::atomic<std::size_t> covered_bytes{0};

// The signed envelope of the covered plan, written once for both the digest and the signature; none when the
// plan cannot be written canonically (it then matches no digest and no signature).
std::optional<halvane::signing::SignedText> covered_text(const client::PlanAnswer& answer, const Json& plan) {
  try {
    // The document, when the answer carries one, is the whole plan; `plan` is then only its head.
    auto text = halvane::signing::signed_text(halvane::signing::SCHEDULE, covered_bytes.load(), [&](std::string& out) {
      if (answer.document) {
        answer.document->append_canonical(out, COVERED);
      } else {
        json::append_canonical(out, plan, COVERED);
      }
    });
    covered_bytes.store(text.payload_size);
    return text;
  } catch (const halvane::Error&) {
    return std::nullopt;
  }
}

}  // namespace

Json strip_per_answer(const Json& plan) {
  Json copy = plan;
  if (!copy.is_object()) return copy;
  for (const auto& [block, field] : PER_ANSWER_FIELDS) {
    const auto found = copy.find(std::string(block));
    if (found == copy.end()) continue;
    if (found->is_array()) {
      for (Json& element : *found) strip_field(element, field);
    } else {
      strip_field(*found, field);
    }
  }
  return copy;
}

std::string plan_digest(const Json& plan) { return halvane::hash::sha256_hex(json::canonical(plan)); }

std::optional<std::string> answer_refusal(const client::PlanAnswer& answer, const halvane::time::Uuid& home_id,
                                          std::string_view server_key) {
  const Json empty = Json::object();
  const Json& plan = answer.plan ? *answer.plan : empty;
  std::optional<std::optional<halvane::signing::SignedText>> written;
  const auto covered = [&]() -> const halvane::signing::SignedText* {
    if (!written) written = covered_text(answer, plan);
    return *written ? &**written : nullptr;
  };

  if (answer.digest) {
    const auto* text = covered();
    if (text == nullptr ||
        !halvane::hash::constant_time_equal(halvane::hash::sha256_hex(text->payload()), *answer.digest)) {
      return "digest";
    }
  }
  if (!trust::has_key(server_key)) return "unsigned";
  if (!answer.signature) return "unsigned";
  const auto* text = answer.signature->empty() ? nullptr : covered();
  if (text == nullptr || !halvane::signing::verify_signed_bytes(server_key, text->bytes, Json(*answer.signature))) {
    return "signature";
  }

  const Json* home = find_member(plan, "home");
  const Json* plan_home_id = home == nullptr ? nullptr : find_member(*home, "home_id");
  if (plan_home_id == nullptr || !plan_home_id->is_string() ||
      plan_home_id->get_ref<const std::string&>() != home_id.text()) {
    return "another_home";
  }

  const Json* signed_revision = find_member(plan, "revision");
  if (signed_revision != nullptr && !signed_revision->is_null() && !same_revision(*signed_revision, answer.revision)) {
    return "another_revision";
  }
  return std::nullopt;
}

bool older_than_held(const Json& plan, const Json& held_plan) {
  return built_before(plan, held_plan) || older_by_days(plan, held_plan);
}

std::optional<std::string> plan_refusal(const client::PlanAnswer& answer, const halvane::time::Uuid& home_id,
                                        const Json* held_plan, std::string_view server_key) {
  if (auto reason = answer_refusal(answer, home_id, server_key)) return reason;
  if (held_plan == nullptr) return std::nullopt;
  const Json empty = Json::object();
  if (older_than_held(answer.plan ? *answer.plan : empty, *held_plan)) return "older_than_held";
  return std::nullopt;
}

}  // namespace halvane_agent::supervisor
