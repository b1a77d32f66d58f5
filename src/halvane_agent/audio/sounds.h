// The audio cache's own rules and file steps, apart from the cache object: which sounds a plan needs first,
// what a digest and an origin look like, hashing a kept file, and writing one durably under its hash.
// Internal to the audio cache (and its tests); nothing here logs or keeps state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvane/json/json.h"
#include "halvane/time/instant.h"
#include "halvane_agent/plans.h"
#include "halvane_agent/platform/platform.h"

namespace halvane_agent::audio::sounds {

using halvane::json::Json;
using halvane::time::Instant;

// The plan's sounds that are not held, ordered by the first moment from `now` on that needs each (those no
// moment still to come needs last, in their given order) and split at now + NEAR_HORIZON into near and far, as
// positions in `items`. TypeError for an entry or item that is not an object.
std::pair<std::vector<std::size_t>, std::vector<std::size_t>> nearest_first_at(
    const plans::PlanView& plan, const std::vector<const plans::Sound*>& items, Instant now);
// The same for a plan and items as JSON values, the items read as the plan's sounds.
std::pair<std::vector<Json>, std::vector<Json>> nearest_first(const Json& plan, const std::vector<Json>& items,
                                                              Instant now);

// One digest that a plan's sounds name: checked and fetched once, however many items name it.
struct Sought {
  std::string sha256;
  std::vector<Json> sizes;  // the sizes the items naming it give, each once
};
inline constexpr std::size_t NOT_A_DIGEST = static_cast<std::size_t>(-1);
// The plan's sounds by digest: the digests in the order first named and, for each item of the plan's "audio",
// the place of its digest there (NOT_A_DIGEST when its sha256 is not a digest) and of its size among that digest's.
struct NamedSounds {
  std::vector<Sought> sought;
  std::vector<std::pair<std::size_t, std::size_t>> at;
};
// TypeError as PlanView::sounds raises it, and for an item that is not an object.
NamedSounds named_sounds(const plans::PlanView& plan);

// Whether the value is text of exactly 64 lower-case hexadecimal digits.
bool is_sha256_hex(const Json& value);
// Equality of two texts, in time that does not depend on where they differ.
bool same_text(std::string_view a, std::string_view b);
// Whether the file at `path` hashes to `sha256` (read in blocks of 65536 bytes). A failure to open or read
// raises halvane::fs::SystemError.
bool has_digest(const std::filesystem::path& path, std::string_view sha256);

// (scheme in lower case, authority exactly as written) of a URL, or none when it has no authority or cannot
// be split.
std::optional<std::pair<std::string, std::string>> origin_of(std::string_view url);
// The request target of a URL (its path, "/" when empty, and its query; never the fragment), with any byte
// a request line cannot carry percent-encoded.
std::string request_target(std::string_view url);

// The size of the file at `path`, or none when the file system cannot tell (missing, no permission, ...).
std::optional<std::uintmax_t> file_size(const std::filesystem::path& path);

// Writes `content` as `<sha256>.mp3` in `directory` (made with its missing parents, 0700, when absent): a
// staging file `.<sha256>.<8 random hex>.part`, created exclusively with mode 0600, written, synced and renamed
// over the final name, then `platform.sync_directory(directory)`. A failure while writing or renaming removes
// the staging file and passes on unchanged; a failed directory sync passes on with the final file in place.
// Answers the final path. Blocking.
std::filesystem::path keep(const std::filesystem::path& directory, const platform::Platform& platform,
                           const std::string& sha256, std::string_view content);

}  // namespace halvane_agent::audio::sounds
