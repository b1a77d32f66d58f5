/*
 * Gives the delivery records their conversions: speakers, found candidates and play results to
 * JSON, text or a hash, and enum values to and from their names. A platform name outside the table
 * is kept as text beside Platform::OTHER, so it survives the round trip through a target. A sender
 * starts a Stopwatch, then ends with played or failed, which read it once to fill in the elapsed
 * time; to_json later writes the finished result.
 */
#include "halvane/delivery/records.h"

#include <utility>

#include "halvane/async/async.h"
#include "halvane/errors.h"
#include "halvane/json/member.h"
#include "halvane/text/text.h"

namespace halvane::delivery {
namespace {

std::string optional_repr(const std::optional<std::string>& value) {
  return value ? text::repr(*value) : std::string("None");
}

// The shifts feed the old seed back in, so the order in which values are mixed matters.
void mix(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

// A missing text mixes in a fixed number instead of being skipped, so the step still counts in the
// hash.
void mix_text(std::size_t& seed, const std::optional<std::string>& value) {
  mix(seed, value ? std::hash<std::string>{}(*value) : 0x5bd1e995U);
}

}  // namespace

// Searches in stored order; the pointer leads into airplay_txt and holds only until that list
// changes.
const std::string* SpeakerCapabilities::txt(std::string_view key) const {
  for (const auto& [name, value] : airplay_txt) {
    if (name == key) return &value;
  }
  return nullptr;
}

// A stored value that is no object, or a member of the wrong type, is passed over, so such a
// record yields empty capabilities and not an exception.
SpeakerCapabilities SpeakerCapabilities::from_json(const json::Json& stored) {
  SpeakerCapabilities read;
  if (!stored.is_object()) return read;
  if (const auto features = stored.find("airplay_features"); features != stored.end() && features->is_string()) {
    read.airplay_features = features->get<std::string>();
  }
  if (const auto txt = stored.find("airplay_txt"); txt != stored.end() && txt->is_object()) {
    read.airplay_txt.reserve(txt->size());
    for (const auto& [key, value] : txt->items()) read.airplay_txt.emplace_back(key, json::python_str(value));
  }
  return read;
}

json::Json SpeakerCapabilities::to_json() const {
  json::Json out = json::Json::object();
  if (airplay_features) out["airplay_features"] = *airplay_features;
  if (!airplay_txt.empty()) {
    json::Json record = json::Json::object();
    // The keys are distinct already: appended to the members as they are, since the ordered object's own insert
    // would search every member before each new one.
    json::Json::object_t::Container& members = record.get_ref<json::Json::object_t&>();
    members.reserve(airplay_txt.size());
    for (const auto& [key, value] : airplay_txt) members.emplace_back(key, value);
    out["airplay_txt"] = std::move(record);
  }
  return out;
}

std::string_view to_text(Platform platform) { return enum_names::text_of(enum_names::LOWER<PLATFORM_NAMES>, platform); }

Platform platform_named(std::string_view name) {
  return enum_names::member_named<Platform>(enum_names::LOWER<PLATFORM_NAMES>, name).value_or(Platform::OTHER);
}

void to_json(json::Json& value, Platform platform) { value = std::string(to_text(platform)); }

// Both fields change together: a name the table lacks gives OTHER and keeps its text here, where
// platform_name finds it again.
void SpeakerTarget::set_platform(std::string_view name) {
  platform = platform_named(name);
  other_platform = platform == Platform::OTHER ? std::string(name) : std::string();
}

// For OTHER the view points into this target and must not outlive it.
std::string_view SpeakerTarget::platform_name() const {
  return platform == Platform::OTHER ? std::string_view(other_platform) : to_text(platform);
}

SpeakerTarget SpeakerTarget::at_address(std::optional<std::string> new_address) const {
  SpeakerTarget copy = *this;
  copy.address = std::move(new_address);
  return copy;
}

// Leaves out credentials, ha->token and sonos->access_token; a field added here appears wherever
// the text is printed.
std::string SpeakerTarget::text() const {
  std::string out = "SpeakerTarget(id=UUID('" + id.text() + "'), platform=" + text::repr(platform_name()) +
                    ", name=" + text::repr(name) + ", address=" + optional_repr(address) +
                    ", identifier=" + text::repr(identifier) + ", model=" + optional_repr(model);
  out += ", ha=";
  out += ha ? "HaConnection(url=" + text::repr(ha->url) + ", public_only=" + (ha->public_only ? "True" : "False") + ")"
            : std::string("None");
  out += ", sonos=";
  out += sonos ? "SonosConnection(household_id=" + optional_repr(sonos->household_id) +
                     ", refresh_due=" + (sonos->refresh_due ? "True" : "False") + ")"
               : std::string("None");
  out += ")";
  return out;
}

// Equal targets must hash alike, so a field that equality ignores must not be mixed in.
std::size_t SpeakerTargetHash::operator()(const SpeakerTarget& target) const {
  std::size_t seed = 0;
  mix(seed, std::hash<std::string>{}(target.id.text()));
  mix(seed, std::hash<std::string_view>{}(target.platform_name()));
  mix(seed, std::hash<std::string>{}(target.name));
  mix_text(seed, target.address);
  mix(seed, std::hash<std::string>{}(target.identifier));
  mix_text(seed, target.credentials);
  mix_text(seed, target.model);
  if (target.ha) {
    mix(seed, std::hash<std::string>{}(target.ha->url));
    mix(seed, std::hash<std::string>{}(target.ha->token));
    mix(seed, target.ha->public_only ? 1 : 2);
  }
  if (target.sonos) {
    mix(seed, std::hash<std::string>{}(target.sonos->access_token));
    mix_text(seed, target.sonos->household_id);
    mix(seed, target.sonos->refresh_due ? 3 : 4);
  }
  return seed;
}

// A missing model or address is written as null, while empty capabilities are left out altogether.
json::Json Candidate::to_json() const {
  json::Json out = json::Json::object();
  out["platform"] = platform;
  out["name"] = name;
  out["model"] = model ? json::Json(*model) : json::Json(nullptr);
  out["address"] = address ? json::Json(*address) : json::Json(nullptr);
  out["identifier"] = identifier;
  if (!capabilities.empty()) out["capabilities"] = capabilities.to_json();
  return out;
}

json::Json PlayResult::to_json() const {
  json::Json out = json::Json::object();
  out["speaker_id"] = speaker_id.text();
  out["status"] = std::string(to_text(status()));
  out["code"] = code ? json::Json(std::string(halvane::to_text(*code))) : json::Json(nullptr);
  out["error"] = error ? json::Json(*error) : json::Json(nullptr);
  // Two decimals here, from the three the stopwatch keeps: 1.234 is written as 1.23.
  out["elapsed_s"] = json::round_half_even(elapsed_s, 2);
  if (details.is_object() && !details.empty()) out["details"] = details;
  return out;
}

std::string_view to_text(EntryStatus status) {
  return enum_names::text_of(enum_names::LOWER<ENTRY_STATUS_NAMES>, status);
}

std::string_view to_text(StopOutcome outcome) {
  return enum_names::text_of(enum_names::LOWER<STOP_OUTCOME_NAMES>, outcome);
}

Stopwatch::Stopwatch() : Stopwatch(async::system_clock()) {}

// Keeps a pointer, so the clock has to outlive the stopwatch.
Stopwatch::Stopwatch(const async::Clock& clock) : clock_(&clock), started_(clock.monotonic()) {}

// A difference of monotonic readings, so setting the system's time of day does not disturb it.
double Stopwatch::elapsed() const { return json::round_half_even(clock_->monotonic() - started_, 3); }

PlayResult played(const SpeakerTarget& target, const Stopwatch& stopwatch) {
  return PlayResult{target.id, true, stopwatch.elapsed(), std::nullopt, std::nullopt, json::Json::object()};
}

PlayResult failed(const SpeakerTarget& target, const Stopwatch& stopwatch, ErrorCode code, std::string error,
                  json::Json details) {
  // start_live passes null for a timeout; turning that into an empty object keeps details an
  // object in every result built here.
  if (!details.is_object() || details.empty()) details = json::Json::object();
  return PlayResult{target.id, false, stopwatch.elapsed(), code, std::move(error), std::move(details)};
}

}  // namespace halvane::delivery
