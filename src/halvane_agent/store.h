// The hub's local store: one SQLite file in the state directory that keeps what must outlive a restart —
// the plans fetched and acknowledged (by enrolment and revision), the journal of moments, the records of
// cached sounds and a few small facts — and `governing`, which says which acknowledged plan decides a moment.
// Every operation is an awaitable whose statements run on a worker thread, one statement or transaction at
// a time under the store's statement lock, so a slow storage card never stalls the event loop.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvane/async/async.h"
#include "halvane/enum_names.h"
#include "halvane/json/json.h"
#include "halvane/time/instant.h"
#include "halvane/time/uuid.h"
#include "halvane_agent/platform/platform.h"
#include "halvane_agent/store/sqlite.h"

namespace halvane::json {
class Document;  // halvane/json/document.h
}  // namespace halvane::json

namespace halvane_agent::store {

using halvane::async::Awaitable;
using halvane::json::Json;
using halvane::time::Instant;
using halvane::time::Uuid;

// The last clock comparison is the platform layer's record; the store only keeps it.
using LastSync = halvane_agent::platform::LastSync;

inline constexpr std::string_view STORE_FILE = "agent.sqlite3";
inline constexpr int SCHEMA_VERSION = 4;
inline constexpr std::string_view ENROLMENT_KEY = "enrolment";
inline constexpr std::string_view LAST_SYNC_KEY = "last_sync";
// The facts that belong to one enrolment: a new enrolment removes them (with every plan).
inline constexpr std::array<std::string_view, 6> ENROLMENT_FACTS = {"serving_since", "cached_until", "ack_pending",
                                                                    "revoked",       "agents_off",   "latest_version"};
// A moment's status in the journal. The journal holds it as its text, and as given any other text a plan names
// for a moment it skips.
// clang-format off
HALVANE_NAMED_ENUM(STATUS_NAMES,
enum class Status {
  STARTED,        // its play has begun and its outcome is not written yet
  PLAYED,         // every speaker played
  PARTIAL,        // some speakers played
  FAILED,         // none played, or it could not be played
  NO_SPEAKERS,    // the moment named no speaker to play on
  MISSED,         // its time passed while the hub was not playing
  SKIPPED_QUIET,  // the plan skipped it for quiet hours
  SKIPPED_AWAY,   // the plan skipped it: the household is away
  SKIPPED_DND,    // it fell due while the home's do-not-disturb held
};
)
// clang-format on
// "started", "played", "partial", "failed", "no_speakers", "missed", "skipped_quiet", "skipped_away",
// "skipped_dnd"
std::string_view to_text(Status status);
// How long plans acknowledged before the plan in force are kept once its hand-over has passed.
inline constexpr std::chrono::seconds KEEP_PREVIOUS_FOR{120};

// How the server answered a moment's report.
// clang-format off
HALVANE_NAMED_ENUM(REPORTED_NAMES, enum class Reported { accepted, duplicate, refused };)
// clang-format on
std::string_view to_text(Reported how);  // "accepted", "duplicate", "refused"

// How a statement's work weighs against the machine's other programs. `background`: as the store's own (in the
// running hub, offload()'s workers, which yield to a busy program). `own`: at the process's own weight
// (async::WorkerPool::at_hand), for a due moment's way to its play, which must not wait behind a busy program: the
// weight of every statement run through a way a moment holds (Store::Way).
enum class Weight { background, own };
// The longest a background statement waits for the ways of due moments (Store::Way) before it goes all the same:
// a moment's way to its play takes milliseconds, and one held longer is no longer on its way.
inline constexpr double WAY_HELD_S = 1.0;
// How long before its moment's instant a way opened ahead of it comes into force: longer than a background
// transaction lasts on a slow storage card (a busy plan written, its sync), so that none under way at the instant
// holds the moment up, and short enough that a background statement held back from then on still waits out the
// moment's way (WAY_HELD_S) rather than come between its statements.
inline constexpr double WAY_AHEAD_S = 0.7;
// How far past a moment's second a background write the store expects to end then may still begin beside the moment's
// way: with a moment a second on a card that takes half a second a sync, each moment's own synced row leaves the
// background a gap of exactly half a second before the next, which a write of one sync and its few milliseconds of
// work would never fit. The moment's own row then waits this long at most.
inline constexpr double WAY_OVERRUN_S = 0.01;

// A plan the hub holds.
struct HeldPlan {
  std::int64_t revision = 0;
  Json plan;  // the document as the server answered it, members in the order received
  Instant fetched_at;
  std::optional<Instant> handover_at;  // none until acknowledged, and when acknowledged without one
  bool confirmed = true;               // false while held as acknowledged without the server's answer
  std::optional<std::string> digest;
  std::optional<std::string> signature;
  // A plan just taken from the server: the whole document as it answered it, `plan` being then only its head
  // (the plan less "entries", "speakers" and "audio"). Never set on a plan read from the store.
  std::shared_ptr<const halvane::json::Document> document{};

  // Whether an entry of the plan's "entries" carries the rule's canonical text as its "rule_id".
  bool holds_rule(const Uuid& rule_id) const;
  friend bool operator==(const HeldPlan&, const HeldPlan&) = default;
};

// A plan as a reader that has read it knows it again: its revision and digest.
struct ViewedPlan {
  std::int64_t revision = 0;
  std::string digest;
  friend bool operator==(const ViewedPlan&, const ViewedPlan&) = default;
};

// One moment's journal row.
struct JournalRow {
  Uuid rule_id;
  Instant fire_at;
  std::string status;
  std::int64_t attempts = 0;
  Json results;  // a list of result objects
  std::optional<Instant> completed_at;
  std::optional<std::string> reported;
  friend bool operator==(const JournalRow&, const JournalRow&) = default;
};

// A cached sound's record.
struct AudioFile {
  std::string sha256;
  std::filesystem::path path;
  std::int64_t bytes = 0;
  Instant last_used;
  friend bool operator==(const AudioFile&, const AudioFile&) = default;
};

// A moment: a rule and an instant (stored to the whole UTC second).
struct Moment {
  Uuid rule_id;
  Instant fire_at;
  friend bool operator==(const Moment&, const Moment&) = default;
};

// The acknowledged plan that decides the moment of `rule_id` at `fire_at`, or nullptr when none does (the
// moment is then the server's). `acknowledged` is in the order of acknowledgement; the answer points into it.
// By time: the plan acknowledged last whose hand-over is at or before `fire_at`. For a rule, walking back from
// there, the first plan that is confirmed or holds the rule; the first plan of all when none of the others does.
const HeldPlan* governing(const std::vector<HeldPlan>& acknowledged, Instant fire_at,
                          const std::optional<Uuid>& rule_id = std::nullopt);

// Removes the store file at `path` with its -wal and -shm files only while no connection has it open, in this
// process or another, and so that one opening it meanwhile opens a new file rather than the removed one; answers
// whether it was removed (false also when nothing was there). For a command that made the store and ends
// without a use for it. Blocking; a failure of the engine other than finding the file in use is raised.
bool remove_unused(const std::filesystem::path& path);

// The value of the fact LAST_SYNC_KEY for `sync`, as set_last_sync stores it and last_sync reads it back.
Json last_sync_fact(const LastSync& sync);
// The last sync a value of the fact LAST_SYNC_KEY holds, as last_sync reads it: none for null; a malformed value
// fails with the reading's error.
std::optional<LastSync> last_sync_of(const Json& value);

// The acknowledged plans and the latest plan's head, read together (Store::acknowledged_and_latest).
struct HeldAndLatest {
  std::vector<HeldPlan> acknowledged;
  std::shared_ptr<const Json> latest;  // none when no plan is held
};

class Store {
 public:
  class Way;  // a due moment's way to its play (below)

  // Opens (creating when missing, owner-only) and brings the file to the current schema on a worker thread.
  // A file of a newer schema is refused with RuntimeError and left unchanged; any other failure is passed on
  // and the connection released.
  static Awaitable<Store> open(std::filesystem::path path);
  // Opens a store at the current schema to read it, for a person waiting at a prompt: nothing is made or written
  // beside it and nothing waits for the disk, a running service's store included, and every write through it
  // fails with DatabaseError; a file the engine cannot read is refused naming it and the way out, as open()
  // refuses one it cannot write. Where there is no store yet, or one of an older schema, it is opened as open()
  // opens it (made, or brought up to date). A file that is no store, or one of a newer schema, is refused as
  // open() refuses it. Its statements run at the process's own weight (async::WorkerPool::at_hand), not as the
  // running hub's background work.
  static Awaitable<Store> open_to_read(std::filesystem::path path);

  // A store that is not open: every statement fails as after close (what a moved-from store is, too).
  Store() = default;
  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Closes the connection once the statement in flight (if any) has ended. Every later statement fails with
  // DatabaseError; closing again does nothing.
  Awaitable<void> close();

  // ---- Facts and enrolments ----
  // The enrolment whose plans are this store's: the prefix that named it, or "" when none was ever begun.
  std::string enrolment() const;
  // The fact's value, or null when it was never written.
  Awaitable<Json> get(std::string key);
  // The values of several facts in one trip to the worker, in the order asked (null for one never written).
  Awaitable<std::vector<Json>> get_facts(std::vector<std::string> keys);
  // Writes or replaces a fact (null is kept as the text null). A value JSON cannot carry (a non-finite number,
  // invalid UTF-8) is refused with ValueError before any statement runs.
  Awaitable<void> set(std::string key, Json value);
  // The same for several facts in one transaction, in order: all of them land, or none.
  Awaitable<void> set_facts(std::vector<std::pair<std::string, Json>> facts);
  Awaitable<void> set_last_sync(LastSync sync);
  // None when the fact is absent or null; a malformed fact fails with the reading's error.
  Awaitable<std::optional<LastSync>> last_sync();
  // In one transaction: every plan and the named facts go, the enrolment fact becomes `prefix`.
  Awaitable<void> begin_enrolment(std::string prefix, std::vector<std::string> facts);
  // A step of the caller's that the new enrolment is part of: run on the store's worker, it calls `begin` (the
  // transaction above) at most once, and what it raises reaches the awaiter, the enrolment then begun or not as
  // `begin` ran. For a caller that must decide, in one turn with other processes, whether the enrolment is begun
  // at all, and keep what goes with it in that same turn.
  using EnrolmentStep = std::function<void(const std::function<void()>& begin)>;
  Awaitable<void> begin_enrolment(std::string prefix, std::vector<std::string> facts, EnrolmentStep step);
  // Takes the stored enrolment again; answers whether it differed from the one held.
  Awaitable<bool> reload_enrolment();

  // ---- Plans (the current enrolment's) ----
  Awaitable<void> save_plan(std::int64_t revision, Json plan, Instant fetched_at,
                            std::optional<std::string> digest = std::nullopt,
                            std::optional<std::string> signature = std::nullopt);
  // The same from a plan the caller holds (its revision, document, fetched_at, digest and signature; the rest is
  // not stored), written on a worker thread; the store keeps only what latest_document() answers of it. A plan
  // held as its document is let go of it while its text is written, and then holds that stored text read again
  // (the same plan), so a busy plan is never in memory as its document and as the write's copies at once; the
  // caller leaves the plan alone until this returns. `written`, when given, is awaited on the caller's loop
  // between the two, the plan then holding neither: what writing freed can go back to the system before the
  // reading takes as much again (a plan not held as its document is not read back, and `written` not awaited).
  Awaitable<void> save_plan(std::shared_ptr<HeldPlan> held, std::function<Awaitable<void>()> written = {});
  // Gives the plan the next place in the order of acknowledgement. KeyError "plan revision N was acknowledged
  // but is not held" when the current enrolment holds no such revision; nothing lands then.
  Awaitable<void> acknowledge(std::int64_t revision, std::optional<Instant> handover_at, bool confirmed = true);
  // The server's answer to an acknowledgement, in one transaction: the plan acknowledged as confirmed (as
  // acknowledge does) and each fact written (as set does), so that no stop can leave the plan confirmed while
  // a fact still says its acknowledgement is unanswered. KeyError as acknowledge, and then nothing lands; a
  // fact JSON cannot carry is refused with ValueError before any statement runs.
  Awaitable<void> acknowledge_answered(std::int64_t revision, std::optional<Instant> handover_at,
                                       std::vector<std::pair<std::string, Json>> facts);
  // Takes back an unconfirmed acknowledgement (the server refused it): the plan is held as fetched only.
  // Answers false, changing nothing, when the revision is not held or its acknowledgement is confirmed.
  Awaitable<bool> withdraw_acknowledgement(std::int64_t revision);
  // The latest plan whole: its stored text read and parsed each time, off the loop (a diagnosis, a restart).
  Awaitable<std::optional<HeldPlan>> latest_plan();
  // The plan of this revision whole, read as latest_plan() reads its plan, whether or not a later one is held;
  // none when it is not held (or its text no longer reads: it is then dropped, as every reader drops it).
  Awaitable<std::optional<HeldPlan>> plan(std::int64_t revision);
  // The document of latest_plan() without its lists of items ("entries", "speakers", "audio"; a plan's items
  // are read through its view): its revision, build time, home, days and other small members. Null when no plan
  // is held. Shared, not copied: the store keeps it from the plan it saved or read last, and reads and parses
  // the stored plan again only when another has taken its place.
  Awaitable<std::shared_ptr<const Json>> latest_document();
  Awaitable<std::vector<HeldPlan>> acknowledged_plans();
  // The same, except that a confirmed plan named in `viewed` comes with its document as acknowledged_heads()
  // gives it: for a reader that holds what it needs of those plans' items already (the firer's views), so that a
  // busy plan is not read whole again at every reading.
  Awaitable<std::vector<HeldPlan>> acknowledged_plans(std::vector<ViewedPlan> viewed);
  // acknowledged_plans(viewed) and latest_document() in one trip to the worker: what a reader that follows the
  // held plans every minute needs of them.
  Awaitable<HeldAndLatest> acknowledged_and_latest(std::vector<ViewedPlan> viewed);
  // The same through a due moment's way (the pass that finds it due reads the plans on its way to the play).
  Awaitable<HeldAndLatest> acknowledged_and_latest(std::vector<ViewedPlan> viewed, const Way& way);
  // The same plans, each document as latest_document() gives it (without its lists of items), read without
  // building those lists: for readers of their revisions, state and small members, for whom the whole plans
  // would cost milliseconds and tens of megabytes.
  Awaitable<std::vector<HeldPlan>> acknowledged_heads();
  // Drops the plans that can no longer govern a moment still to be played; answers how many.
  Awaitable<std::int64_t> prune_plans(Instant now);

  // ---- Journal ----
  // A moment's start and its look-up are the firer's, on a due moment's way to its play: run through its way, at
  // the way's weight. The other statements are the store's background.
  // Durably journals the moment's start; false (nothing written) when the moment already has a row.
  Awaitable<bool> start(Uuid rule_id, Instant fire_at);
  Awaitable<bool> start(Uuid rule_id, Instant fire_at, const Way& way);
  // One more attempt at a started moment; answers the attempts so far, or 0 when it is not started.
  Awaitable<std::int64_t> retry(Uuid rule_id, Instant fire_at);
  // A moment decided without a play; false when it already has a row.
  Awaitable<bool> record(Uuid rule_id, Instant fire_at, std::string status, Json results, Instant completed_at);
  // Writes a started moment's outcome. ValueError for the status STARTED; KeyError when no started row.
  Awaitable<void> finish(Uuid rule_id, Instant fire_at, std::string status, Json results, Instant completed_at);
  Awaitable<std::optional<JournalRow>> entry(Uuid rule_id, Instant fire_at);
  Awaitable<std::optional<JournalRow>> entry(Uuid rule_id, Instant fire_at, const Way& way);
  Awaitable<std::vector<JournalRow>> unfinished();
  Awaitable<std::vector<JournalRow>> unreported(std::int64_t limit = 200);
  Awaitable<void> mark_reported(std::vector<Moment> moments, Reported how);
  // How many times a moment was written finished through this store (record, finish), each counted as its write
  // begins: unreported() can only find more once this has moved since it found none. Moments finished through
  // another store of the same file are not counted (the hub writes its journal through one). Never waits.
  std::uint64_t moments_finished() const;

  // ---- Audio records ----
  Awaitable<void> put_audio(std::string sha256, std::filesystem::path path, std::int64_t size, Instant now);
  Awaitable<std::optional<AudioFile>> audio(std::string sha256);
  Awaitable<std::optional<AudioFile>> audio(std::string sha256, const Way& way);
  // The records of several sounds in one trip to the worker: one answer per digest, in the order given.
  Awaitable<std::vector<std::optional<AudioFile>>> audio_files(std::vector<std::string> sha256s);
  Awaitable<void> touch_audio(std::vector<std::string> sha256s, Instant now);
  Awaitable<void> forget_audio(std::string sha256);
  Awaitable<std::vector<AudioFile>> audio_unused_since(Instant cutoff);

  struct Core;

  // ---- A due moment's way to its play ----
  // While a way is in force, statements of the background's weight wait their turn (a plan being written,
  // acknowledged or pruned beside the moment, the journal's other writes) and those run through a way, the
  // moment's, go as they come at the process's own weight: the moment's statements follow one another rather than
  // each waiting behind another of a plan's. A statement or transaction under way ends first, and none is cut or
  // reordered within itself; a background statement waits at most WAY_HELD_S for ways, so that one held too long
  // delays the rest and stops nothing. A statement run through a way that holds nothing is of the background's
  // weight. Movable; let go by release() or at its end.
  class Way {
   public:
    Way() = default;  // holds nothing back
    Way(Way&& other) noexcept;
    Way& operator=(Way&& other) noexcept;
    Way(const Way&) = delete;
    Way& operator=(const Way&) = delete;
    ~Way();
    void release() noexcept;
    // Whether it holds the background back, now or from its instant of force.
    bool holds() const noexcept { return core_ != nullptr; }

   private:
    friend class Store;
    Way(std::shared_ptr<Core> core, std::chrono::steady_clock::time_point from);
    Weight weight() const noexcept { return core_ ? Weight::own : Weight::background; }
    std::shared_ptr<Core> core_;
    std::chrono::steady_clock::time_point from_{};
  };
  // A way for one due moment, held from the pass that finds it due until its play begins (none when the store is
  // not open). In force `in_s` seconds from now, or at once for none or less: the pass before a moment's second
  // opens its way WAY_AHEAD_S before the moment's instant, so that no background transaction begins in the last
  // stretch before it.
  Way make_way(double in_s = 0) const;

 private:
  explicit Store(std::shared_ptr<Core> core);
  enum class Reading { whole, heads };
  Awaitable<std::vector<HeldPlan>> acknowledged(Reading reading, std::vector<ViewedPlan> viewed);
  std::shared_ptr<Core> core_;
};

}  // namespace halvane_agent::store
