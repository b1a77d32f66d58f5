// The plan rules (coverage, nearest first) and the file steps of the audio cache.
#include "halvane_agent/audio/sounds.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <system_error>
#include <unordered_map>

#include "halvane/async/async.h"
#include "halvane/error_types.h"
#include "halvane/fs/durable.h"
#include "halvane/fs/files.h"
#include "halvane/fs/reader.h"
#include "halvane/hash/compare.h"
#include "halvane/hash/sha256.h"
#include "halvane/json/member.h"
#include "halvane/net/url.h"
#include "halvane/random.h"
#include "halvane/text/hex.h"
#include "halvane_agent/audio.h"

namespace halvane_agent::audio {

namespace {

// Instants are compared in microseconds; NEAR_HORIZON in hours converts exactly.
Instant horizon_of(Instant now) { return now + std::chrono::duration_cast<Instant::duration>(NEAR_HORIZON); }

constexpr std::string_view ENTRY = "a plan entry";
constexpr std::string_view SOUND = "an item of the plan's audio";

[[noreturn]] void no_member(std::string_view owner, std::string_view key) {
  throw halvane::json::missing_member(key, {.owner = owner});
}

// Whether a moment needs a sound, reading its keys as coverage must (each read key required): action first,
// skip only for "announce", audio_ref only when not skipped.
bool needs_sound_strict(const plans::Moment& entry) {
  if (entry.action == plans::Action::absent) no_member(ENTRY, "action");
  if (entry.action != plans::Action::announce) return false;
  if (entry.skip.shape == plans::Shape::absent) no_member(ENTRY, "skip");
  if (entry.skip.shape != plans::Shape::null) return false;
  if (entry.audio_ref.shape == plans::Shape::absent) no_member(ENTRY, "audio_ref");
  return entry.audio_ref.shape == plans::Shape::text && !entry.audio_ref.text.empty();
}

// TypeError, as a reader of a member of an item that is not an object raises it.
void require_object(bool object, const char* key) {
  if (!object) throw halvane::TypeError(std::string("a plan item is not an object (reading '") + key + "')");
}

}  // namespace

Coverage coverage(const Json& plan, const std::set<std::string>& held, Instant now) {
  store::HeldPlan read;
  read.plan = plan;
  return coverage(plans::PlanView(std::move(read)), held, now);
}

Coverage coverage(const plans::PlanView& view, const std::set<std::string>& held, Instant now) {
  // A later item with the same ref replaces an earlier one. A ref that is not text can never be named.
  std::map<std::string_view, const plans::Sound*> digests;
  for (const plans::Sound& item : view.sounds()) {
    if (!item.object) throw halvane::TypeError(std::string(SOUND) + " is not an object");
    if (item.ref.shape == plans::Shape::absent) no_member(SOUND, "ref");
    if (item.sha256.shape == plans::Shape::absent) no_member(SOUND, "sha256");
    if (item.ref.shape == plans::Shape::text) digests[item.ref.text] = &item;
  }

  // The protocol writes instants at a fixed width, so text order is time order; equal texts keep plan order.
  std::vector<std::pair<std::string_view, const plans::Moment*>> entries;
  for (const plans::Moment& entry : view.listed_entries()) {
    if (!entry.object) throw halvane::TypeError(std::string(ENTRY) + " is not an object");
    if (entry.fire_at_given.shape == plans::Shape::absent) no_member(ENTRY, "fire_at");
    if (entry.fire_at_given.shape != plans::Shape::text) throw halvane::TypeError("a plan entry's fire_at is not text");
    entries.emplace_back(entry.fire_at_given.text, &entry);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  Coverage answer{std::nullopt, true};
  for (const auto& [fire_at, moment] : entries) {
    const Instant at = view.instant(*moment);
    if (needs_sound_strict(*moment) && at >= now) {
      const auto named = digests.find(moment->audio_ref.text);
      const bool is_held = named != digests.end() && named->second->sha256.shape == plans::Shape::text &&
                           held.contains(std::string(named->second->sha256.text));
      if (!is_held) {
        answer.ready = at >= horizon_of(now);
        return answer;
      }
    }
    answer.cached_until = at;
  }
  return answer;
}

namespace sounds {

std::pair<std::vector<Json>, std::vector<Json>> nearest_first(const Json& plan, const std::vector<Json>& items,
                                                              Instant now) {
  // The items are read as the sounds of a plan of their own, beside the plan's moments.
  store::HeldPlan read;
  read.plan = plan;
  if (read.plan.is_object()) read.plan["audio"] = items;
  const plans::PlanView view(read);
  std::vector<const plans::Sound*> sounds;
  for (const plans::Sound& sound : view.sounds()) sounds.push_back(&sound);
  const auto [near, far] = nearest_first_at(view, sounds, now);
  std::pair<std::vector<Json>, std::vector<Json>> split;
  for (std::size_t position : near) split.first.push_back(items[position]);
  for (std::size_t position : far) split.second.push_back(items[position]);
  return split;
}

std::pair<std::vector<std::size_t>, std::vector<std::size_t>> nearest_first_at(
    const plans::PlanView& view, const std::vector<const plans::Sound*>& items, Instant now) {
  // The first moment from now on that needs each sound, by its ref.
  std::map<std::string_view, Instant> first;
  for (const plans::Moment& moment : view.listed_entries()) {
    require_object(moment.object, "action");
    if (moment.action != plans::Action::announce) continue;
    if (!moment.skip.none()) continue;
    if (moment.audio_ref.shape != plans::Shape::text || moment.audio_ref.text.empty()) continue;
    const Instant at = view.instant(moment);
    if (at < now) continue;
    const auto [place, fresh] = first.emplace(moment.audio_ref.text, at);
    if (!fresh && at < place->second) place->second = at;
  }

  std::vector<std::pair<Instant, std::size_t>> ordered;
  ordered.reserve(items.size());
  for (std::size_t position = 0; position < items.size(); ++position) {
    const plans::Sound& item = *items[position];
    require_object(item.object, "ref");
    Instant at = Instant::max();
    if (item.ref.shape == plans::Shape::text) {
      if (const auto found = first.find(item.ref.text); found != first.end()) at = found->second;
    }
    ordered.emplace_back(at, position);
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  const Instant horizon = horizon_of(now);
  std::pair<std::vector<std::size_t>, std::vector<std::size_t>> split;
  for (const auto& [at, position] : ordered) (at < horizon ? split.first : split.second).push_back(position);
  return split;
}

NamedSounds named_sounds(const plans::PlanView& view) {
  NamedSounds named;
  std::unordered_map<std::string_view, std::size_t> places;
  named.at.reserve(view.sounds().size());
  for (const plans::Sound& item : view.sounds()) {
    require_object(item.object, "sha256");
    if (item.sha256.shape != plans::Shape::text || !halvane::hash::is_sha256_hex(item.sha256.text)) {
      named.at.emplace_back(NOT_A_DIGEST, 0);
      continue;
    }
    const auto [place, fresh] = places.emplace(item.sha256.text, named.sought.size());
    if (fresh) named.sought.push_back(Sought{std::string(place->first), {}});
    std::vector<Json>& sizes = named.sought[place->second].sizes;
    require_object(item.object, "bytes");
    const Json& size = item.bytes;
    // Of the same type as well as equal: 4096 and 4096.0 are not the same size to the checks that follow.
    auto same_size = [&size](const Json& known) { return known.type() == size.type() && known == size; };
    const auto same = std::find_if(sizes.begin(), sizes.end(), same_size);
    named.at.emplace_back(place->second, static_cast<std::size_t>(same - sizes.begin()));
    if (same == sizes.end()) sizes.push_back(size);
  }
  return named;
}

bool is_sha256_hex(const Json& value) {
  return value.is_string() && halvane::hash::is_sha256_hex(value.get_ref<const std::string&>());
}

namespace {

using halvane::fs::Descriptor;

bool request_line_safe(unsigned char c) {
  return c > 0x20 && c < 0x7f && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' && c != '`' && c != '{' &&
         c != '|' && c != '}';
}

}  // namespace

bool same_text(std::string_view a, std::string_view b) { return halvane::hash::constant_time_equal(a, b); }

bool has_digest(const std::filesystem::path& path, std::string_view sha256) {
  halvane::fs::FileReader file(path);
  std::error_code read_error;
  const std::string found = halvane::hash::sha256_hex_of(file, read_error);
  if (read_error) halvane::fs::raise_system_error(read_error.value(), path);
  return same_text(found, sha256);
}

std::optional<std::pair<std::string, std::string>> origin_of(std::string_view url) {
  const auto parts = halvane::net::split_url(url);
  if (!parts || !parts->location) return std::nullopt;
  return std::make_pair(parts->scheme, *parts->location);
}

std::string request_target(std::string_view url) {
  const auto parts = halvane::net::split_url(url);
  std::string target;
  if (!parts || parts->path.empty()) {
    target = "/";
  } else {
    halvane::text::percent::append(target, parts->path, request_line_safe);
  }
  if (parts && parts->query) {
    target += '?';
    halvane::text::percent::append(target, *parts->query, request_line_safe);
  }
  return target;
}

std::optional<std::uintmax_t> file_size(const std::filesystem::path& path) {
  return halvane::fs::regular_file_size(path);
}

std::filesystem::path keep(const std::filesystem::path& directory, const platform::Platform& platform,
                           const std::string& sha256, std::string_view content) {
  halvane::fs::make_directories(directory, 0700);
  const auto final_path = directory / (sha256 + ".mp3");
  unsigned char tag[4];
  halvane::random_bytes(tag);
  const auto staging = directory / ("." + sha256 + "." + halvane::text::hex::encode(tag) + ".part");

  Descriptor file(halvane::fs::create_exclusive(staging));  // nothing was made when this fails
  // On a failure the staging file goes, and the failure passes on unchanged.
  halvane::fs::finish_staged(file, staging, final_path, content, halvane::fs::rename_over);
  platform.sync_directory(directory);
  return final_path;
}

}  // namespace sounds

}  // namespace halvane_agent::audio
