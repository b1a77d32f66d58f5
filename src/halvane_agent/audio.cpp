// The audio cache object: preparing plans, the background fetch of far sounds, downloading and keeping one
// sound, deciding whether a kept file may be played, and pruning.
#include "halvane_agent/audio.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "halvane/fs/durable.h"
#include "halvane/hash/sha256.h"
#include "halvane/json/member.h"
#include "halvane/logging.h"
#include "halvane_agent/audio/sounds.h"
#include "halvane_agent/version.h"

namespace halvane_agent::audio {

namespace {

using halvane::async::offload;
using halvane::async::Task;

constexpr const char* BAD_DIGEST = "the plan's sha256 for the sound is not 64 hex characters";
constexpr const char* BAD_SIZE = "the plan's size for the sound is not a number of bytes";
constexpr const char* OFF_ORIGIN = "the sound's URL is not on the server this hub is enrolled with";
constexpr const char* WRONG_DIGEST = "the sound that arrived is not the one the plan names (sha256 differs)";
constexpr const char* NO_DIGEST = "the plan names the sound without its sha256";
constexpr const char* DAMAGED_NEXT = "deleted and fetched again: its file is not the sound the plan names";
constexpr const char* NOT_FETCHED_NEXT = "fetched again with the next plan";
constexpr const char* NOT_PRUNED_NEXT = "kept until a later prune";
constexpr const char* REST_FAILED_NEXT = "the sounds it did not fetch are fetched again with the next plan";
// Connections the cache's client keeps; sounds are fetched one at a time per task.
constexpr std::size_t POOL_CONNECTIONS = 4;

// A plan's missing sounds split by when they are needed: the near ones, fetched before the plan is taken, and
// the far ones, as places among the view's sounds, fetched afterwards.
struct FirstSounds {
  std::vector<const plans::Sound*> near;
  std::vector<std::size_t> far;
};

using log = halvane::logging::ModuleLogger<"halvane_agent.audio">;

// The kind of a failure, never its text: a text may name a file or, from a foreign transport, a URL.
std::string kind_of_current() {
  try {
    throw;
  } catch (const std::exception& error) {
    return halvane::kind_of(error);
  } catch (...) {  // only naming it; the caller rethrows or moves on
    return "unknown";
  }
}

// A size as JSON: an integer of 0 or more (never a boolean, never a float).
bool is_byte_count(const Json& size) {
  const auto whole = halvane::json::whole_number(size);
  return whole.is == halvane::json::WholeNumber::Is::ABOVE || (whole.integer() && whole.value >= 0);
}

// Whether a JSON size equals a length (no file is longer than 2^63 bytes); a size that is absent or not a count
// never does.
bool same_length(const Json& size, std::uintmax_t length) {
  const auto count = halvane::json::whole_number(size).integer();
  return count && *count >= 0 && static_cast<std::uintmax_t>(*count) == length;
}

// The most bytes a byte count lets through: all there can be for one past 64 bits.
std::size_t limit_of(const Json& size) {
  const auto count = halvane::json::whole_number(size).integer();
  if (!count || static_cast<std::uint64_t>(*count) > std::numeric_limits<std::size_t>::max()) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(*count);
}

std::string size_text(const Json& size) { return halvane::json::integer_digits(size); }

std::string larger_than(std::size_t limit) { return "the sound is larger than " + std::to_string(limit) + " bytes"; }

Instant::duration as_instant_duration(auto span) { return std::chrono::duration_cast<Instant::duration>(span); }

// The places among the view's sounds of the items whose sound is missing; the digests of the others go to `held`.
std::vector<std::size_t> missing_places(const sounds::NamedSounds& named,
                                        const std::vector<std::optional<std::uintmax_t>>& found,
                                        std::set<std::string>& held) {
  std::vector<bool> held_digest(named.sought.size(), false);
  std::vector<std::size_t> missing_at;  // where each missing sound stands among the view's
  for (std::size_t at = 0; at < named.at.size(); ++at) {
    const auto [digest, size] = named.at[at];
    const bool is_held = digest != sounds::NOT_A_DIGEST && found[digest] &&
                         same_length(named.sought[digest].sizes[size], *found[digest]);
    if (is_held) {
      held_digest[digest] = true;
    } else {
      missing_at.push_back(at);
    }
  }
  for (std::size_t digest = 0; digest < held_digest.size(); ++digest) {
    if (held_digest[digest]) held.insert(named.sought[digest].sha256);
  }
  return missing_at;
}

// The missing sounds in the order of their fetches, nearest first, each digest once, for the nearest item that
// names it.
FirstSounds fetch_order(const plans::PlanView& view, const sounds::NamedSounds& named,
                        const std::vector<std::size_t>& missing_at, Instant now) {
  // Ordering needs only each missing item's ref: the whole items of a busy plan would be megabytes of values
  // at once, so only the near ones are read whole again below.
  std::vector<const plans::Sound*> missing;
  missing.reserve(missing_at.size());
  for (const std::size_t at : missing_at) missing.push_back(&view.sounds()[at]);
  const auto [near, far] = sounds::nearest_first_at(view, missing, now);
  std::vector<bool> taken(named.sought.size(), false);
  auto first_of_its_digest = [&](std::size_t position) {
    const std::size_t digest = named.at[missing_at[position]].first;
    if (digest == sounds::NOT_A_DIGEST) return true;  // fails without a request, and says so for its own item
    if (taken[digest]) return false;
    taken[digest] = true;
    return true;
  };
  FirstSounds split;
  for (const std::size_t position : near) {
    if (first_of_its_digest(position)) split.near.push_back(missing[position]);
  }
  for (const std::size_t position : far) {
    if (first_of_its_digest(position)) split.far.push_back(missing_at[position]);
  }
  return split;
}

}  // namespace

// ---- One lock per digest ----------------------------------------------------------------------------------
// A check, a download's keeping and a prune of one sound never interleave, so no step deletes or forgets a
// file that another has just written. Entries live while someone holds or waits for them.
struct AudioCache::LockEntry {
  halvane::async::AsyncMutex mutex;
  std::size_t users = 0;
};

class AudioCache::DigestLock {
 public:
  DigestLock() = default;
  DigestLock(AudioCache& cache, std::string sha256, std::shared_ptr<LockEntry> entry)
      : cache_(&cache), sha256_(std::move(sha256)), entry_(std::move(entry)) {
    ++entry_->users;
  }
  DigestLock(DigestLock&& other) noexcept
      : cache_(other.cache_),
        sha256_(std::move(other.sha256_)),
        entry_(std::move(other.entry_)),
        guard_(std::move(other.guard_)) {}
  DigestLock& operator=(DigestLock&&) = delete;
  DigestLock(const DigestLock&) = delete;
  DigestLock& operator=(const DigestLock&) = delete;
  ~DigestLock() {
    guard_.release();
    if (entry_ && --entry_->users == 0) cache_->locks_.erase(sha256_);
  }

  void hold(halvane::async::Guard guard) { guard_ = std::move(guard); }
  LockEntry& entry() { return *entry_; }

 private:
  AudioCache* cache_ = nullptr;
  std::string sha256_;
  std::shared_ptr<LockEntry> entry_;
  halvane::async::Guard guard_;
};

Awaitable<AudioCache::DigestLock> AudioCache::lock_digest(std::string sha256) {
  auto& entry = locks_[sha256];
  if (!entry) entry = std::make_shared<LockEntry>();
  // Counted as a user while it waits, so the entry outlives the wait even when the holder leaves meanwhile.
  DigestLock lock(*this, sha256, entry);
  auto guard = co_await lock.entry().mutex.lock();
  lock.hold(std::move(guard));
  co_return std::move(lock);
}

std::optional<AudioCache::DigestLock> AudioCache::try_lock_digest(const std::string& sha256) {
  auto& entry = locks_[sha256];
  if (!entry) entry = std::make_shared<LockEntry>();
  DigestLock lock(*this, sha256, entry);
  auto guard = lock.entry().mutex.try_lock();
  if (!guard) return std::nullopt;  // the lock's entry goes with it when nobody else holds or waits for it
  lock.hold(std::move(*guard));
  return lock;
}

// ---- The object -------------------------------------------------------------------------------------------
AudioCache::AudioCache(const config::AgentConfig& config, const platform::Platform& platform, store::Store& store,
                       std::shared_ptr<halvane::http::Transport> transport, const halvane::async::Clock* clock,
                       DownloadTimeouts timeouts, std::shared_ptr<plans::Views> views, MemoryReturn* memory_return)
    : platform_(platform),
      store_(store),
      clock_(clock != nullptr ? *clock : halvane::async::system_clock()),
      directory_(platform.cache_dir(config.state_dir)),
      origin_(sounds::origin_of(config.server)),
      http_(std::move(transport)),
      timeouts_(timeouts),
      views_(views ? std::move(views) : std::make_shared<plans::Views>()),
      memory_return_(memory_return) {}

AudioCache::~AudioCache() {
  // The owner awaits aclose first; this only keeps a forgotten task from running on.
  if (rest_) rest_.cancel();
}

halvane::http::Transport& AudioCache::client() {
  if (!http_) {
    // Made here rather than at construction: making it reads the system's trusted authorities.
    halvane::http::PoolOptions options;
    options.base_url = origin_->first + "://" + origin_->second;
    options.user_agent = user_agent();
    options.max_connections = POOL_CONNECTIONS;
    // Every download sets its own limit (the sound's size, or the cap for an order's sound without one).
    options.max_body_bytes = std::numeric_limits<std::size_t>::max();
    http_ = std::make_shared<halvane::http::Pool>(std::move(options));
  }
  return *http_;
}

// ---- Preparing a plan ---------------------------------------------------------------------------------------
Awaitable<std::shared_ptr<const plans::PlanView>> AudioCache::prepared_view(
    std::shared_ptr<const store::HeldPlan> held_plan) {
  // Read once for this revision, on a worker (a busy plan takes milliseconds to read); the firer goes by the
  // same view once the plan is acknowledged.
  std::shared_ptr<const plans::PlanView> view = views_->kept(*held_plan);
  if (!view) {
    auto read = [&held_plan] { return std::make_shared<const plans::PlanView>(*held_plan); };
    auto made = co_await offload(std::move(read));
    view = std::move(made);
  }
  // The view it replaces may be the last hold on a plan's worth of texts, and the plan itself, read now, is
  // needed no more (a plan just taken holds its whole document): both freed on a worker, not the loop.
  co_await halvane::async::free_off_loop(std::pair(views_->keep_prepared(view), std::move(held_plan)));
  co_return view;
}

Awaitable<std::optional<Prepared>> AudioCache::prepare(std::shared_ptr<const store::HeldPlan> held_plan) {
  co_await cancel_rest();
  const std::int64_t revision = held_plan->revision;
  const std::shared_ptr<const plans::PlanView> view = co_await prepared_view(std::move(held_plan));
  const Instant now = clock_.now();

  // Every item's digest and size, read from its text on a worker; each digest is checked once, however many
  // items name it (a household's plan names the same call to prayer for many days).
  auto name = [&view] { return sounds::named_sounds(*view); };
  sounds::NamedSounds named = co_await offload(std::move(name));
  const auto found = co_await held_sizes(named.sought);
  const std::size_t sounds_named = named.at.size();
  std::set<std::string> held;

  // Which items are missing, and then the order of their fetches: both walk every item (the second reads each
  // missing one again from its text), so on a worker, as is freeing what they read; a busy plan would hold up
  // the loop. The far sounds are kept as their places in the view, which the firer holds anyway: a busy plan
  // has hundreds, and a copy of each would stay with the hub for as long as their downloads take. A digest is
  // fetched once in this round, for the nearest item that names it; every other item naming it waits on that
  // one fetch.
  auto order = [&view, &named, &found, &held, now] {
    const std::vector<std::size_t> missing_at = missing_places(named, found, held);
    FirstSounds split = fetch_order(*view, named, missing_at, now);
    named = {};
    return split;
  };
  FirstSounds split = co_await halvane::async::offload(std::move(order));
  for (const plans::Sound* item : split.near) {
    const auto digest = co_await fetch_ref(*item);
    if (digest) held.insert(*digest);
  }

  std::vector<std::string> used(held.begin(), held.end());
  co_await store_.touch_audio(std::move(used), now);
  co_await prune(now);

  auto cover = [view, held, now] { return coverage(*view, held, now); };
  const Coverage covered = co_await halvane::async::offload(std::move(cover));
  log().info("agent.audio_prepared", {{"revision", revision},
                                      {"sounds", sounds_named},
                                      {"held", held.size()},
                                      {"later", split.far.size()},
                                      {"ready", covered.ready}});

  if (!split.far.empty()) co_await start_rest(revision, view, std::move(split.far));
  if (!covered.ready) co_return std::nullopt;
  co_return Prepared{covered.cached_until};
}

Awaitable<void> AudioCache::start_rest(std::int64_t revision, std::shared_ptr<const plans::PlanView> view,
                                       std::vector<std::size_t> far) {
  auto executor = co_await boost::asio::this_coro::executor;
  rest_ = Task::spawn(executor, "audio-rest", [this, revision, view, far = std::move(far)]() -> Awaitable<void> {
    return run_rest(revision, view, far);
  });
}

Awaitable<std::optional<std::string>> AudioCache::fetch_ref(const plans::Sound& item) {
  const Json sha256 = item.sha256.value();
  Json url = item.url;
  Json bytes = item.bytes;
  std::string failure;
  try {
    if (sha256.is_null()) throw AudioFetchError(std::string(NO_DIGEST));
    const auto file = co_await download(std::move(url), sha256, std::move(bytes));
    co_return file.sha256;
  } catch (const AudioFetchError& error) {
    failure = error.what();
  }
  log().warning("agent.audio_not_fetched",
                {{"ref", item.ref.value()}, {"error", failure}, {"next", NOT_FETCHED_NEXT}});
  co_return std::nullopt;
}

Awaitable<void> AudioCache::fetch_rest(std::int64_t revision, std::shared_ptr<const plans::PlanView> view,
                                       std::vector<std::size_t> items) {
  std::size_t fetched = 0;
  for (const std::size_t at : items) {
    const auto digest = co_await fetch_ref(view->sounds()[at]);
    if (!digest) continue;
    ++fetched;
    // Each sound is marked as used as it arrives, so a prune meanwhile keeps it.
    std::vector<std::string> one(1, *digest);
    const Instant now = clock_.now();
    co_await store_.touch_audio(std::move(one), now);
  }
  log().info("agent.audio_rest_fetched", {{"revision", revision}, {"sounds", items.size()}, {"held", fetched}});
  // A round of downloads is over; the memory its requests used goes back rather than staying with the hub.
  if (memory_return_ != nullptr) memory_return_->ask();
}

Awaitable<void> AudioCache::run_rest(std::int64_t revision, std::shared_ptr<const plans::PlanView> view,
                                     std::vector<std::size_t> items) {
  try {
    co_await fetch_rest(revision, std::move(view), std::move(items));
  } catch (const halvane::async::Cancelled&) {
    throw;
  } catch (...) {  // said here, since whoever ends the task later takes its outcome without a word
    log().error("agent.audio_rest_failed",
                {{"revision", revision}, {"error", kind_of_current()}, {"next", REST_FAILED_NEXT}});
    throw;
  }
}

Awaitable<void> AudioCache::cancel_rest() {
  // Taken at once, so that only this caller cancels and waits for it.
  Task task = std::exchange(rest_, Task{});
  if (!task || task.done()) co_return;
  task.cancel();
  const auto outcome = co_await task.join_shielded();
  (void)outcome;  // cancelled, failed (and logged) or finished: all the same here
}

Awaitable<void> AudioCache::rest_fetched() {
  const Task task = rest_;
  if (!task) co_return;
  const auto outcome = co_await task.join();
  (void)outcome;
}

Awaitable<void> AudioCache::aclose() {
  co_await cancel_rest();
  if (http_) co_await http_->close();
}

// ---- Fetching and keeping one sound -------------------------------------------------------------------------
Awaitable<store::AudioFile> AudioCache::fetch(Json url, Json sha256, Json size) {
  if (sounds::is_sha256_hex(sha256)) {
    const auto row = co_await store_.audio(sha256.get<std::string>());
    if (row) {
      const bool held = co_await holds(sha256, Json(row->bytes));
      if (held) co_return *row;
    }
  }
  auto file = co_await download(std::move(url), std::move(sha256), std::move(size));
  co_return file;
}

Awaitable<store::AudioFile> AudioCache::download(Json url, Json sha256, Json size) {
  // Every input is checked before any traffic, in this order.
  if (!sha256.is_null() && !sounds::is_sha256_hex(sha256)) throw AudioFetchError(std::string(BAD_DIGEST));
  const bool sized = !size.is_null();
  if (sized && !is_byte_count(size)) throw AudioFetchError(std::string(BAD_SIZE));
  if (!url.is_string() || !origin_ || sounds::origin_of(url.get_ref<const std::string&>()) != origin_) {
    throw AudioFetchError(std::string(OFF_ORIGIN));
  }

  const std::size_t limit = sized ? limit_of(size) : ORDER_AUDIO_MAX_BYTES;
  std::string body = co_await get(url.get<std::string>(), limit);
  if (sized && !same_length(size, body.size())) {
    throw AudioFetchError("the sound arrived with " + std::to_string(body.size()) + " bytes, not " + size_text(size));
  }
  // From memory, but off the event loop: an order's sound may be tens of megabytes.
  const std::string digest = co_await offload([&body] { return halvane::hash::sha256_hex(body); });
  if (!sha256.is_null() && !sounds::same_text(digest, sha256.get_ref<const std::string&>())) {
    throw AudioFetchError(std::string(WRONG_DIGEST));
  }

  const auto length = static_cast<std::int64_t>(body.size());
  const Instant now = clock_.now();
  std::filesystem::path path;
  {
    auto lock = co_await lock_digest(digest);
    path = co_await offload([&] { return sounds::keep(directory_, platform_, digest, body); });
    body = std::string();
    co_await store_.put_audio(digest, path, length, now);
    verified_.insert(digest);  // written from a checked body: not hashed again in this run
  }
  log().info("agent.audio_fetched", {{"sha256", digest}, {"bytes", length}});
  co_return store::AudioFile{digest, path, length, now};
}

double whole_download_s(const DownloadTimeouts& timeouts, std::size_t limit) {
  const std::size_t timed = std::min(limit, ORDER_AUDIO_MAX_BYTES);
  return timeouts.wait_s + static_cast<double>(timed) / timeouts.link_bytes_per_s;
}

Awaitable<std::string> AudioCache::get(std::string url, std::size_t limit) {
  halvane::http::Request request;
  request.method = "GET";
  request.target = sounds::request_target(url);  // the query carries the server's signature: sent as given
  request.timeouts =
      halvane::http::Timeouts{timeouts_.connect_s, timeouts_.wait_s, whole_download_s(timeouts_, limit)};
  // The read stops as soon as the body, decoded, passes the sound's own limit, not the client's larger one.
  request.max_body_bytes = limit;
  // Another status than 200 fails at once: its page, however long or slow, is never read.
  request.body_only_for = 200;
  request.decode_content = true;

  // The transport's own failure is never passed on: its text may hold the URL.
  std::optional<halvane::http::Response> response;
  std::string failure;
  try {
    auto answer = co_await client().send(std::move(request));
    response = std::move(answer);
  } catch (const halvane::http::BodyTooLargeError& error) {
    // A transport given in place of the cache's own client may read another status's page: it still fails as
    // that status.
    const bool refused = error.status() != 0 && error.status() != 200;
    failure = refused ? "the server answered " + std::to_string(error.status()) : larger_than(error.limit());
  } catch (const halvane::http::TransportError& error) {
    failure = "the server could not be reached: " + std::string(error.kind());
  }
  if (!response) throw AudioFetchError(failure);
  if (response->status != 200) throw AudioFetchError("the server answered " + std::to_string(response->status));
  // A transport given in place of the cache's own client may not honour the request's limit.
  if (response->body.size() > limit) throw AudioFetchError(larger_than(limit));
  co_return std::move(response->body);
}

// ---- Holding and pruning ------------------------------------------------------------------------------------
Awaitable<bool> AudioCache::holds(Json sha256, Json size) {
  if (!sounds::is_sha256_hex(sha256)) co_return false;
  const std::vector<sounds::Sought> one(1, sounds::Sought{sha256.get<std::string>(), std::vector<Json>(1, size)});
  const auto found = co_await held_sizes(one);
  co_return found.front() && same_length(size, *found.front());
}

Awaitable<std::vector<std::optional<std::uintmax_t>>> AudioCache::held_sizes(
    const std::vector<sounds::Sought>& sought) {
  std::vector<std::optional<std::uintmax_t>> sizes(sought.size());
  // The free digests are checked together under their locks; one that a download or a prune holds now is
  // checked alone once it is free, with no other lock held meanwhile, so no two holders ever wait on each other.
  std::vector<std::size_t> busy;
  {
    std::vector<DigestLock> locks;
    std::vector<std::size_t> free;
    for (std::size_t at = 0; at < sought.size(); ++at) {
      auto lock = try_lock_digest(sought[at].sha256);
      if (lock) {
        locks.push_back(std::move(*lock));
        free.push_back(at);
      } else {
        busy.push_back(at);
      }
    }
    co_await check_kept(sought, std::move(free), sizes);
  }
  for (const std::size_t at : busy) {
    auto lock = co_await lock_digest(sought[at].sha256);
    std::vector<std::size_t> alone(1, at);
    co_await check_kept(sought, std::move(alone), sizes);
  }
  co_return sizes;
}

Awaitable<void> AudioCache::check_kept(const std::vector<sounds::Sought>& sought, std::vector<std::size_t> at,
                                       std::vector<std::optional<std::uintmax_t>>& sizes) {
  if (at.empty()) co_return;
  std::vector<std::string> digests;
  digests.reserve(at.size());
  for (const std::size_t place : at) digests.push_back(sought[place].sha256);
  const auto rows = co_await store_.audio_files(std::move(digests));

  // A kept file's size is checked at every call; one of another size than the plan gives is left for the next
  // download to replace. Its content is hashed once per run, and a file that cannot be read now is not held.
  struct Look {
    std::size_t place = 0;
    std::filesystem::path path;
    bool verified = false;
    std::optional<std::uintmax_t> size;  // set when the file has a size the plan gives
    std::optional<bool> matches;         // whether it is the sound; none when it could not be read
  };
  std::vector<Look> looks;
  for (std::size_t k = 0; k < at.size(); ++k) {
    if (rows[k]) looks.push_back(Look{at[k], rows[k]->path, verified_.contains(sought[at[k]].sha256), {}, {}});
  }
  co_await offload([&looks, &sought] {
    for (Look& look : looks) {
      const auto found = sounds::file_size(look.path);
      const auto& given = sought[look.place].sizes;
      auto given_size = [&found](const Json& size) { return same_length(size, *found); };
      if (!found || std::none_of(given.begin(), given.end(), given_size)) continue;
      look.size = found;
      if (look.verified) {
        look.matches = true;
        continue;
      }
      try {
        look.matches = sounds::has_digest(look.path, sought[look.place].sha256);
      } catch (const halvane::OSError&) {  // unreadable now: not held, and left as it is
      }
    }
  });

  for (const Look& look : looks) {
    if (!look.size || !look.matches) continue;
    const std::string& digest = sought[look.place].sha256;
    if (!*look.matches) {
      log().warning("agent.audio_damaged", {{"sha256", digest}, {"next", DAMAGED_NEXT}});
      const std::filesystem::path& path = look.path;
      co_await offload([&path] { halvane::fs::remove_if_exists(path); });
      co_await store_.forget_audio(digest);
      continue;
    }
    verified_.insert(digest);
    sizes[look.place] = look.size;
  }
}

Awaitable<void> AudioCache::prune(Instant now) {
  // Best effort: what cannot be pruned now is said and waits for a later prune; a plan's preparation never
  // fails because of it.
  const Instant cutoff = now - as_instant_duration(PRUNE_AFTER);
  std::vector<store::AudioFile> rows;
  std::optional<std::string> failure;
  try {
    rows = co_await store_.audio_unused_since(cutoff);
  } catch (const halvane::async::Cancelled&) {
    throw;
  } catch (...) {  // said below; nothing is pruned this time
    failure = kind_of_current();
  }
  if (failure) {
    log().warning("agent.audio_not_pruned", {{"error", *failure}, {"next", NOT_PRUNED_NEXT}});
    co_return;
  }
  for (auto& row : rows) {
    try {
      co_await prune_row(row, cutoff);
    } catch (const halvane::async::Cancelled&) {
      throw;
    } catch (...) {  // this row stays; the others are still tried
      log().warning("agent.audio_not_pruned",
                    {{"sha256", row.sha256}, {"error", kind_of_current()}, {"next", NOT_PRUNED_NEXT}});
    }
  }
}

Awaitable<void> AudioCache::prune_row(store::AudioFile row, Instant cutoff) {
  auto lock = co_await lock_digest(row.sha256);
  // Read again under the lock: a download since the listing has renewed the row and its file.
  const auto current = co_await store_.audio(row.sha256);
  if (!current || halvane::time::utc_text(current->last_used) >= halvane::time::utc_text(cutoff)) co_return;
  const std::filesystem::path path = current->path;
  co_await offload([&path] { halvane::fs::remove_if_exists(path); });  // a file already gone is no error
  co_await store_.forget_audio(row.sha256);
  log().info("agent.audio_pruned", {{"sha256", row.sha256}});
}

}  // namespace halvane_agent::audio
