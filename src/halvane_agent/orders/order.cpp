#include "halvane_agent/orders/order.h"

#include <array>
#include <string_view>
#include <type_traits>

#include "halvane/async/async.h"
#include "halvane/error_types.h"
#include "halvane/json/member.h"
#include "halvane_agent/client.h"
#include "halvane_agent/orders/reading.h"

namespace halvane_agent::orders {

namespace {

using halvane::delivery::SpeakerTarget;
using halvane::json::Json;
using halvane::json::member_or_null;

constexpr std::array<std::pair<std::string_view, Kind>, 6> KINDS = {{
    {"speaker.test_play", Kind::test_play},
    {"speaker.probe", Kind::probe},
    {"announce.play", Kind::announce},
    {client::RULE_TEST_PLAY, Kind::rule_test_play},
    {client::SPEAKER_STOP, Kind::stop},
    {client::HUB_DIAGNOSTICS, Kind::diagnostics},
}};

Kind kind_of(const Json& kind) {
  if (!kind.is_string()) return Kind::other;
  const std::string& text = kind.get_ref<const std::string&>();
  for (const auto& [name, value] : KINDS) {
    if (text == name) return value;
  }
  return Kind::other;
}

// What `read` gives, or what it raised, for the kind's code to meet when it asks for the member.
template <class Read>
Kept<std::invoke_result_t<Read>> kept(Read read) {
  try {
    return Kept<std::invoke_result_t<Read>>(read());
  } catch (const halvane::async::Cancelled&) {
    throw;
  } catch (...) {  // whatever reading the member raised is the member's failure, raised when it is asked for
    return Kept<std::invoke_result_t<Read>>(std::current_exception());
  }
}

// The member, or KeyError naming it; TypeError when the order is not an object.
const Json& required(const Json& order, std::string_view key) {
  return halvane::json::required_member(order, key, {.not_object = "the order is not an object"});
}

halvane::time::Uuid job_id_of(const Json& order) {
  const Json& value = required(order, "job_id");
  std::optional<halvane::time::Uuid> id;
  if (value.is_string()) id = halvane::time::Uuid::parse(value.get_ref<const std::string&>());
  if (!id) throw halvane::ValueError("the order's job_id is not a UUID");
  return *id;
}

// The test chime's speaker: the first entry of a list that must name one. The other entries are not read, since
// they are neither played nor answered.
std::vector<SpeakerTarget> chime_target(const Json& order) {
  const Json& entries = required(order, "targets");
  if (!entries.is_array()) throw halvane::TypeError("the order's targets are not a list");
  if (entries.empty()) throw halvane::ValueError("the order's targets name no speaker to test");
  return {firing::speaker_target(entries.front())};
}

// Every entry, in order; absent or null names none.
std::vector<SpeakerTarget> listed_targets(const Json& order) {
  const Json& entries = member_or_null(order, "targets");
  std::vector<SpeakerTarget> out;
  if (entries.is_null()) return out;
  if (!entries.is_array()) throw halvane::TypeError("the order's targets are not a list");
  out.reserve(entries.size());
  for (const Json& entry : entries) out.push_back(firing::speaker_target(entry));
  return out;
}

Media media_of(const Json& order) {
  const Json& media = required(order, "media");
  if (!media.is_object()) throw halvane::TypeError("the order's media is not an object");
  const Json& duration = member_or_null(media, "duration_s");
  return Media{.url = member_or_null(media, "url"),
               .sha256 = member_or_null(media, "sha256"),
               .bytes = member_or_null(media, "bytes"),
               .duration_s = duration.is_null() ? 0.0 : reading::seconds(duration, "duration_s")};
}

}  // namespace

Order::Order(const Json& order)
    : given_kind(member_or_null(order, "kind")), given_id(member_or_null(order, "job_id")) {
  kind = kind_of(given_kind);
  job_id_ = kept([&order] { return job_id_of(order); });
  // A play asks for its owner only once its job id has read, which makes the id a text.
  if (given_id.is_string()) owner = given_id.get<std::string>();
  // What a play carries: the speakers it names (by its kind's rule), its sound (the media object, whose length is
  // read with it) and its volume.
  const auto play = [this, &order](auto targets_of) {
    targets_ = kept([&order, targets_of] { return targets_of(order); });
    media_ = kept([&order] { return media_of(order); });
    volume_ = kept([&order] { return reading::volume(member_or_null(order, "volume")); });
  };
  switch (kind) {
    case Kind::test_play:
      play(chime_target);
      break;
    case Kind::probe:
      discover = member_or_null(order, "mode") == "discover";
      if (!discover) targets_ = kept([&order] { return listed_targets(order); });
      break;
    case Kind::announce:
      scene = member_or_null(order, "scene") == Json(true);
      if (scene) play(listed_targets);
      break;
    case Kind::rule_test_play:
      play_for_s_ = kept([&order] { return reading::seconds(required(order, "play_for_s"), "play_for_s"); });
      play(listed_targets);
      break;
    case Kind::stop:
      targets_ = kept([&order] { return listed_targets(order); });
      play_job_id_ = kept([&order] {
        const Json& named = member_or_null(order, "play_job_id");
        return named.is_null() ? std::string() : halvane::json::as_text(named);
      });
      break;
    case Kind::diagnostics:
    case Kind::other:
      break;
  }
}

std::vector<SpeakerTarget> Order::targets(const firing::Speakers& speakers) const {
  std::vector<SpeakerTarget> out = targets_.get();
  for (SpeakerTarget& target : out) target = speakers.target(std::move(target));
  return out;
}

}  // namespace halvane_agent::orders
