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
#include "halvane_agent/audio.h"

namespace halvane_agent::audio {

using halvane::json::required_member;

namespace {

constexpr std::string_view ANNOUNCE = "announce";

bool is_text(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// Instants are compared in microseconds; NEAR_HORIZON in hours converts exactly.
Instant horizon_of(Instant now) { return now + std::chrono::duration_cast<Instant::duration>(NEAR_HORIZON); }

void require_object(const Json& value, const char* what) {
  if (!value.is_object()) throw halvane::TypeError(std::string(what) + " is not an object");
}

// Whether a moment needs a sound, reading its keys as coverage must (each read key required): action first,
// skip only for "announce", audio_ref only when not skipped.
bool needs_sound_strict(const Json& entry) {
  const Json& action = required_member(entry, "action", {.owner = "a plan entry"});
  if (!is_text(action, ANNOUNCE)) return false;
  if (!required_member(entry, "skip", {.owner = "a plan entry"}).is_null()) return false;
  const Json& ref = required_member(entry, "audio_ref", {.owner = "a plan entry"});
  return ref.is_string() && !ref.get_ref<const std::string&>().empty();
}

}  // namespace

Coverage coverage(const Json& plan, const std::set<std::string>& held, Instant now) {
  store::HeldPlan read;
  read.plan = plan;
  return coverage(plans::PlanView(std::move(read)), held, now);
}

Coverage coverage(const plans::PlanView& view, const std::set<std::string>& held, Instant now) {
  // A later item with the same ref replaces an earlier one. A ref that is not text can never be named.
  std::map<std::string, Json> digests;
  for (const std::string_view text : view.audio()) {
    const Json item = plans::read_item(text);
    require_object(item, "an item of the plan's audio");
    const Json& ref = required_member(item, "ref", {.owner = "an item of the plan's audio"});
    const Json& sha256 = required_member(item, "sha256", {.owner = "an item of the plan's audio"});
    if (ref.is_string()) digests[ref.get<std::string>()] = sha256;
  }

  // The protocol writes instants at a fixed width, so text order is time order; equal texts keep plan order.
  // Each entry is read here for its fire_at and once more in the walk, rather than all held read at once.
  std::vector<std::pair<std::string, const plans::Entry*>> entries;
  for (const plans::Entry& entry : view.listed_entries()) {
    const Json json = entry.json();
    require_object(json, "a plan entry");
    const Json& fire_at = required_member(json, "fire_at", {.owner = "a plan entry"});
    if (!fire_at.is_string()) throw halvane::TypeError("a plan entry's fire_at is not text");
    entries.emplace_back(fire_at.get<std::string>(), &entry);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  Coverage answer{std::nullopt, true};
  for (const auto& [fire_at, moment] : entries) {
    const Json entry = moment->json();
    const Instant at = sounds::instant_of(*moment);
    if (needs_sound_strict(entry) && at >= now) {
      const auto named = digests.find(entry.at("audio_ref").get<std::string>());
      const bool is_held =
          named != digests.end() && named->second.is_string() && held.contains(named->second.get<std::string>());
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

const Json::array_t& block(const Json& plan, const char* key) {
  static const Json::array_t none;
  if (!plan.is_object()) throw halvane::TypeError("the plan is not an object");
  const auto found = plan.find(key);
  if (found == plan.end() || found->is_null()) return none;
  if (!found->is_array()) throw halvane::TypeError(std::string("the plan's ") + key + " is not a list");
  return found->get_ref<const Json::array_t&>();
}

Json member(const Json& object, const char* key) {
  if (!object.is_object())
    throw halvane::TypeError(std::string("a plan item is not an object (reading '") + key + "')");
  return halvane::json::member_or_null(object, key);
}

Instant instant_of(const plans::Entry& entry) {
  if (entry.readable()) return entry.fire_at;
  return halvane::time::parse_instant(required_member(entry.json(), "fire_at", {.owner = "a plan entry"}));
}

std::pair<std::vector<Json>, std::vector<Json>> nearest_first(const Json& plan, const std::vector<Json>& items,
                                                              Instant now) {
  store::HeldPlan read;
  read.plan = plan;
  return nearest_first(plans::PlanView(std::move(read)), items, now);
}

std::pair<std::vector<std::size_t>, std::vector<std::size_t>> nearest_first_at(const plans::PlanView& view,
                                                                               const std::vector<Json>& items,
                                                                               Instant now) {
  // The first moment from now on that needs each sound, by its ref.
  std::map<std::string, Instant> first;
  for (const plans::Entry& moment : view.listed_entries()) {
    const Json entry = moment.json();
    if (!is_text(member(entry, "action"), ANNOUNCE)) continue;
    if (!member(entry, "skip").is_null()) continue;
    const Json ref = member(entry, "audio_ref");
    if (!ref.is_string() || ref.get_ref<const std::string&>().empty()) continue;
    const Instant at = instant_of(moment);
    if (at < now) continue;
    const auto [place, fresh] = first.emplace(ref.get<std::string>(), at);
    if (!fresh && at < place->second) place->second = at;
  }

  std::vector<std::pair<Instant, std::size_t>> ordered;
  ordered.reserve(items.size());
  for (std::size_t position = 0; position < items.size(); ++position) {
    const Json ref = member(items[position], "ref");
    Instant at = Instant::max();
    if (ref.is_string()) {
      if (const auto found = first.find(ref.get<std::string>()); found != first.end()) at = found->second;
    }
    ordered.emplace_back(at, position);
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  const Instant horizon = horizon_of(now);
  std::pair<std::vector<std::size_t>, std::vector<std::size_t>> split;
  for (const auto& [at, position] : ordered) (at < horizon ? split.first : split.second).push_back(position);
  return split;
}

std::pair<std::vector<Json>, std::vector<Json>> nearest_first(const plans::PlanView& view,
                                                              const std::vector<Json>& items, Instant now) {
  const auto [near, far] = nearest_first_at(view, items, now);
  std::pair<std::vector<Json>, std::vector<Json>> split;
  for (std::size_t position : near) split.first.push_back(items[position]);
  for (std::size_t position : far) split.second.push_back(items[position]);
  return split;
}

NamedSounds named_sounds(const plans::PlanView& view) {
  NamedSounds named;
  std::unordered_map<std::string, std::size_t> places;
  named.at.reserve(view.audio().size());
  for (const std::string_view text : view.audio()) {
    const Json item = plans::read_item(text);
    const Json sha256 = member(item, "sha256");
    if (!is_sha256_hex(sha256)) {
      named.at.emplace_back(NOT_A_DIGEST, 0);
      continue;
    }
    const auto [place, fresh] = places.emplace(sha256.get<std::string>(), named.sought.size());
    if (fresh) named.sought.push_back(Sought{place->first, {}});
    std::vector<Json>& sizes = named.sought[place->second].sizes;
    Json size = member(item, "bytes");
    // Of the same type as well as equal: 4096 and 4096.0 are not the same size to the checks that follow.
    auto same_size = [&size](const Json& known) { return known.type() == size.type() && known == size; };
    const auto same = std::find_if(sizes.begin(), sizes.end(), same_size);
    named.at.emplace_back(place->second, static_cast<std::size_t>(same - sizes.begin()));
    if (same == sizes.end()) sizes.push_back(std::move(size));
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

void append_encoded(std::string& out, std::string_view text) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  for (char raw : text) {
    const auto c = static_cast<unsigned char>(raw);
    if (request_line_safe(c)) {
      out += raw;
    } else {
      out += '%';
      out += DIGITS[c >> 4];
      out += DIGITS[c & 0x0f];
    }
  }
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
    append_encoded(target, parts->path);
  }
  if (parts && parts->query) {
    target += '?';
    append_encoded(target, *parts->query);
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
  const auto staging = directory / ("." + sha256 + "." + halvane::hash::hex(tag, sizeof tag) + ".part");

  Descriptor file(halvane::fs::create_exclusive(staging));  // nothing was made when this fails
  try {
    halvane::fs::write_all(file.get(), content, staging);
    halvane::fs::sync_file(file.get(), staging);
    file.close(staging);
    halvane::fs::rename_over(staging, final_path);
  } catch (...) {  // the staging file goes, and the failure passes on unchanged
    std::error_code ignored;
    std::filesystem::remove(staging, ignored);
    throw;
  }
  platform.sync_directory(directory);
  return final_path;
}

}  // namespace sounds

}  // namespace halvane_agent::audio
