// The audio cache: the sounds the hub's plans name, fetched from the enrolled server ahead of their moments,
// nearest first, checked by size and SHA-256 and kept as files named by their hash, with one store row each.
// A plan is answered as ready only once the sounds of its next 48 hours are held; the rest are fetched by
// one background task ("audio-rest") that the cache owns. The orders fetch their sounds here too.
//
// A sound's URL is signed for one answer of the server, so no message, exception or log line of this module
// carries any part of it: sounds are named by their digest, and plan sounds by their plan ref.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "halvane/async/async.h"
#include "halvane/error_types.h"
#include "halvane/http/http.h"
#include "halvane/json/json.h"
#include "halvane/time/instant.h"
#include "halvane_agent/config.h"
#include "halvane_agent/memory_return.h"
#include "halvane_agent/plans.h"
#include "halvane_agent/platform/platform.h"
#include "halvane_agent/prepared.h"
#include "halvane_agent/store.h"

namespace halvane_agent::audio {

namespace sounds {
struct Sought;
}

using halvane::async::Awaitable;
using halvane::json::Json;
using halvane::time::Instant;

// Every moment from the start of a preparation up to this far ahead must have its sound before the plan is
// acknowledged.
inline constexpr std::chrono::hours NEAR_HORIZON{48};
// A cached file that no preparation has marked as used for this long is deleted.
inline constexpr std::chrono::days PRUNE_AFTER{16};
// Every wait of a download but connecting (which has the client's usual 10 s).
inline constexpr double DOWNLOAD_TIMEOUT_S = 120.0;
// The largest body taken for a sound whose size is not given.
inline constexpr std::size_t ORDER_AUDIO_MAX_BYTES = 33554432;

// A sound could not be fetched and kept. The message says why in plain words and never holds the URL.
class AudioFetchError : public halvane::Error {
 public:
  using halvane::Error::Error;
  std::string_view kind() const noexcept override { return "AudioFetchError"; }
};

// How far the held sounds carry a plan: the instant of the last moment before the first one from `now` on
// whose sound is missing (or of the last moment of all), and whether every moment from `now` up to
// `now` + NEAR_HORIZON (exclusive) that needs a sound has it.
struct Coverage {
  std::optional<Instant> cached_until;
  bool ready = true;
  friend bool operator==(const Coverage&, const Coverage&) = default;
};

// Reads the plan's "audio" and "entries" blocks. A malformed plan fails with KeyError (a missing key),
// TypeError (a block, item or value of the wrong type) or ValueError (an instant that cannot be read).
// The moments' instants are the view's, read once per revision.
Coverage coverage(const plans::PlanView& plan, const std::set<std::string>& held, Instant now);
Coverage coverage(const Json& plan, const std::set<std::string>& held, Instant now);

// The slowest link a household's hub is expected to fetch its sounds over: 256 kbit/s.
inline constexpr double SLOWEST_LINK_BYTES_PER_S = 32000.0;

// The time limits of the cache's downloads; tests shorten them.
struct DownloadTimeouts {
  double connect_s = halvane::http::CONNECT_TIMEOUT_S;
  double wait_s = DOWNLOAD_TIMEOUT_S;
  // A whole download ends within one wait for its answer to begin plus the time its size takes at this rate
  // (a sound larger than ORDER_AUDIO_MAX_BYTES, the largest the hub plays, is given that one's time): a sound
  // that keeps coming, however slowly, holds up a preparation, and so the following of the server, no longer.
  // 32 MiB at 256 kbit/s, after 120 s, is about 19.5 minutes; a plan's sound of a few megabytes, a few minutes.
  double link_bytes_per_s = SLOWEST_LINK_BYTES_PER_S;
  friend bool operator==(const DownloadTimeouts&, const DownloadTimeouts&) = default;
};

// The time a whole download of at most `limit` bytes may take under `timeouts`.
double whole_download_s(const DownloadTimeouts& timeouts, std::size_t limit);

// One per enrolled run, on the hub's event loop; awaited `aclose` before it is destroyed. Building it opens no
// connection and touches no file.
class AudioCache {
 public:
  // `transport`, when given, takes every request in place of the cache's own HTTPS client; `clock` (the
  // system's clocks when null) gives every instant the cache uses; `views` (its own when null) keeps the plans'
  // views, shared with the firer; `memory_return` (none when null) is asked to hand memory back after each round
  // of background downloads. `platform`, `store`, `clock` and `memory_return` must outlive the cache.
  AudioCache(const config::AgentConfig& config, const platform::Platform& platform, store::Store& store,
             std::shared_ptr<halvane::http::Transport> transport = nullptr,
             const halvane::async::Clock* clock = nullptr, DownloadTimeouts timeouts = {},
             std::shared_ptr<plans::Views> views = nullptr, MemoryReturn* memory_return = nullptr);
  ~AudioCache();
  AudioCache(const AudioCache&) = delete;
  AudioCache& operator=(const AudioCache&) = delete;

  // Fetches the sounds of the plan's next NEAR_HORIZON that are not held, nearest first, marks the plan's
  // held sounds as used, prunes, and leaves the far sounds to a new background task. Answers Prepared once
  // every near moment has its sound, none while one is missing. A malformed plan fails as coverage does.
  // The plan is read through its view, made once per revision and then the one the firer goes by too; the
  // plan itself is let go once read, before any download, so a caller handing over its only hold frees it then.
  Awaitable<std::optional<Prepared>> prepare(std::shared_ptr<const store::HeldPlan> held_plan);
  // Waits until the background task of the last plan prepared has ended, whatever its outcome.
  Awaitable<void> rest_fetched();
  // Stops the background task, then closes the HTTPS client.
  Awaitable<void> aclose();

  // An order's sound, from the cache when `sha256` names a held one (no request then), else downloaded now.
  // Each argument is the order's JSON value as it came ("url", "sha256", "bytes"), null when absent. Raises
  // AudioFetchError; file-system and store failures pass through as they are.
  Awaitable<store::AudioFile> fetch(Json url, Json sha256, Json size);

  // The directory the files are kept in (the state directory's "audio" folder).
  const std::filesystem::path& directory() const { return directory_; }
  // Whether the background task exists and has not ended.
  bool rest_running() const { return rest_ && !rest_.done(); }

 private:
  class DigestLock;
  struct LockEntry;

  halvane::http::Transport& client();
  Awaitable<DigestLock> lock_digest(std::string sha256);
  std::optional<DigestLock> try_lock_digest(const std::string& sha256);

  Awaitable<bool> holds(Json sha256, Json size);
  // The size of each sought sound's kept file when that file is the sound, none when it is not held: one trip to
  // the store and one to a worker for them all. A damaged file is deleted and forgotten.
  Awaitable<std::vector<std::optional<std::uintmax_t>>> held_sizes(const std::vector<sounds::Sought>& sought);
  // held_sizes for the places `at` of `sought`, whose digests' locks the caller holds; answers into `sizes`.
  Awaitable<void> check_kept(const std::vector<sounds::Sought>& sought, std::vector<std::size_t> at,
                             std::vector<std::optional<std::uintmax_t>>& sizes);
  Awaitable<store::AudioFile> download(Json url, Json sha256, Json size);
  Awaitable<std::string> get(std::string url, std::size_t limit);
  // The plan's view, read once for its revision and kept as the one prepared; the plan itself is freed.
  Awaitable<std::shared_ptr<const plans::PlanView>> prepared_view(std::shared_ptr<const store::HeldPlan> held_plan);
  // Starts the background fetch of the far sounds, `far` their places among the view's sounds.
  Awaitable<void> start_rest(std::int64_t revision, std::shared_ptr<const plans::PlanView> view,
                             std::vector<std::size_t> far);
  // One sound of a plan held by a view the caller keeps alive.
  Awaitable<std::optional<std::string>> fetch_ref(const plans::Sound& item);
  // The far sounds: `items` are their places among the view's sounds.
  Awaitable<void> fetch_rest(std::int64_t revision, std::shared_ptr<const plans::PlanView> view,
                             std::vector<std::size_t> items);
  Awaitable<void> run_rest(std::int64_t revision, std::shared_ptr<const plans::PlanView> view,
                           std::vector<std::size_t> items);
  Awaitable<void> cancel_rest();
  Awaitable<void> prune(Instant now);
  Awaitable<void> prune_row(store::AudioFile row, Instant cutoff);

  const platform::Platform& platform_;
  store::Store& store_;
  const halvane::async::Clock& clock_;
  std::filesystem::path directory_;
  // (scheme, authority as written) of the enrolled server: the one origin sounds are fetched from.
  std::optional<std::pair<std::string, std::string>> origin_;
  std::shared_ptr<halvane::http::Transport> http_;  // made at the first download unless one was given
  DownloadTimeouts timeouts_;
  std::shared_ptr<plans::Views> views_;
  MemoryReturn* memory_return_;
  halvane::async::Task rest_;
  std::set<std::string> verified_;  // digests whose files were checked (or written) in this run
  std::map<std::string, std::shared_ptr<LockEntry>> locks_;
};

}  // namespace halvane_agent::audio
