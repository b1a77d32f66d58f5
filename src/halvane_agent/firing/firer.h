// The firer: once a second it looks over the plans the hub acknowledged and decides every moment its own plan
// governs — a due moment is journalled `started` and then played on all its speakers at once (or pressed on the
// HomeKit bridge), a passed one is journalled as missed — and after a restart it takes up the plays that were
// cut off. It works from the store alone, so moments fire whether or not the server can be reached. It owns the
// plays it starts: ending its run cancels them and waits for them, leaving their rows `started` for recovery.
// A journal write the store refuses (a full disk) loses nothing: the moment plays all the same, and its record
// is kept in memory and written at a later pass once the store takes it. Runs on the event loop; never blocks it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "halvane/async/async.h"
#include "halvane/json/json.h"
#include "halvane/time/instant.h"
#include "halvane/time/uuid.h"
#include "halvane_agent/capabilities.h"
#include "halvane_agent/config.h"
#include "halvane_agent/firing/clock_trust.h"
#include "halvane_agent/firing/play.h"
#include "halvane_agent/firing/speakers.h"
#include "halvane_agent/memory_return.h"
#include "halvane_agent/plans.h"
#include "halvane_agent/refind_outcomes.h"
#include "halvane_agent/store.h"
#include "halvane_agent/unwritten_records.h"

namespace halvane_agent::firing {

// A moment is due from its fire_at until this long after it (that end excluded), and passed from then on.
inline constexpr std::chrono::seconds FIRE_WINDOW{120};
// A moment older than this is left alone: the server would refuse its report.
inline constexpr std::chrono::days REPORT_WINDOW{15};
// Plays begun for a moment a restart cut off: the first and one more.
inline constexpr int ANNOUNCE_ATTEMPTS = 2;
// From the end of one pass to the start of the next.
inline constexpr double TICK_S = 1.0;
// How far ahead of a moment the passes open its way (Store::Way), in force from WAY_AHEAD_S before it: from then on a
// background unit the store expects to last past the moment's second (a long log copied on a slow storage card: four
// syncs of half a second) waits for the moment rather than begin.
inline constexpr double WAY_OPENED_AHEAD_S = 5.0;

// Presses the rule's HomeKit event and answers the bridge's answer.
using Press = std::function<halvane::async::Awaitable<PressAnswer>(halvane::time::Uuid rule_id)>;
// The media server's URL for a cached sound (sha256, the file's path, the targets' addresses in order). Blocking
// (it hashes the file); the firer calls it on a worker thread. Raises MediaUnavailableError when it cannot serve.
using UrlFor = std::function<std::string(const std::string& sha256, const std::filesystem::path& path,
                                         const std::vector<std::optional<std::string>>& speaker_addresses)>;
// Whether this machine's clock can be trusted now: answered without waiting, from an answer its owner keeps
// fresh in the background.
using ClockTrusted = std::function<bool()>;

// What the firer needs besides the settings, the store, the media server, the speakers and the re-finds keeper.
struct FirerOptions {
  Player play{};                                 // one target with its one re-find (required)
  halvane::delivery::SenderSettings settings{};  // what every play reads of the settings
  Press press{};                                 // the bridge's press; empty: the bridge is down
  const halvane::async::Clock* clock = nullptr;  // the system's when null
  halvane::async::Sleep sleep{};                 // the pause between passes; the loop's own when empty
  const capabilities::CapabilityWatch* capabilities = nullptr;
  ClockTrusted clock_trusted{};  // empty: trusted
  // Asks anew whether the clock can be trusted. Recovery, which runs once at start before any background answer
  // exists, asks this when it has rows to judge; empty: clock_trusted.
  std::function<halvane::async::Awaitable<bool>()> ask_clock_trusted{};
  // The views of the held plans, shared with the audio cache; the firer makes its own when null.
  std::shared_ptr<plans::Views> views = nullptr;
  // Asked to hand memory back after each reading of the plans (outlives the firer); null: nothing is.
  MemoryReturn* memory_return = nullptr;
  // Shown the plans of a reading that read one of them whole, on the worker that frees them, just before it does
  // (tests).
  std::function<void(const std::vector<store::HeldPlan>&)> freeing_read{};
};

class Firer {
 public:
  // Stores its arguments; starts nothing and touches neither the store nor the network. `config`, `store`,
  // `speakers`, `refinds` and the clock must outlive the firer.
  Firer(const config::AgentConfig& config, store::Store& store, UrlFor url_for, Speakers& speakers, Refinds& refinds,
        FirerOptions options = {});
  Firer(const Firer&) = delete;
  Firer& operator=(const Firer&) = delete;

  // Recovers the plays a restart cut off, then passes every TICK_S until cancelled or until a failure ends it;
  // either way every play under way is cancelled and has ended before run does.
  halvane::async::Awaitable<void> run();
  // The acknowledged plans may have changed: the next pass reads them again.
  void plans_changed() { plans_.reset(); }
  // What of the acknowledgements is held in memory because the store could not write it yet: from the next pass
  // on each withdrawn revision is left out of the plans the store holds acknowledged, and each acknowledgement
  // governs after them, as though it were written, until a later call leaves it out.
  void acknowledged_in_memory(AcknowledgedInMemory held) {
    in_memory_ = std::move(held);
    plans_.reset();
  }
  // Waits until no play is under way.
  halvane::async::Awaitable<void> settle();

  // One pass: decides every governed moment that is due or passed and not yet decided. While the clock is not
  // trusted a due moment the journal lacks is held back (and warned of once) and a passed one waits for the clock;
  // a held-back moment is journalled missed for the clock, once trusted or at the end of the report window.
  halvane::async::Awaitable<void> tick();
  // Decides every `started` row of the journal: plays it once more inside its window, or finishes it failed.
  // While the clock is not trusted a row that a plan still holds stays open: the first pass with a trusted clock
  // judges it, or the next start does.
  halvane::async::Awaitable<void> recover();

  // The plays under way (tests).
  std::size_t playing() const;
  // The moments whose journal writes wait in memory for the store (tests).
  std::size_t unwritten() const { return unwritten_.size(); }

 private:
  using Key = plans::Key;
  using Instant = halvane::time::Instant;
  using Uuid = halvane::time::Uuid;
  using Json = halvane::json::Json;

  // A moment's outcome: its status, and the speakers' entries and re-finds of its play or else its one result.
  struct Outcome {
    store::Status status = store::Status::FAILED;
    Played played{};
    std::optional<std::variant<PressAnswer, MomentNote>> note{};  // a press's answer, or why nothing played
    // The journal's list of results.
    Json results() const;
  };
  // A moment's journal writes that the store refused, kept until it takes them.
  struct Unwritten {
    enum class Stage {
      record,  // a decision without a play: one final row
      start,   // a play whose `started` row is not written; its outcome follows once `status` is set
      finish,  // a play whose `started` row is written; its outcome is not
    };
    Stage stage = Stage::record;
    std::optional<std::string> status{};  // none while the play is under way
    Json results{};
    Instant completed_at{};
    bool writing = false;  // a write of it is under way
  };

  // Read through `way` when it holds the background back for a moment of this pass (the store's background else).
  halvane::async::Awaitable<std::shared_ptr<const plans::HeldPlans>> held_plans(const store::Store::Way& way);
  // The way for the first moment still to come within WAY_OPENED_AHEAD_S, opened ahead of it; none when no moment
  // is.
  store::Store::Way way_ahead(const plans::HeldPlans& held, Instant now) const;
  // Lays what is held in memory over the acknowledged plans the store answered: the withdrawals, then the
  // acknowledgements.
  halvane::async::Awaitable<void> lay_in_memory(std::vector<store::HeldPlan>& acknowledged);
  bool clock_trusted() const;
  void say_unreadable(const plans::HeldPlans& held);
  // The newest plan's do-not-disturb end; none, and said once per revision, when it cannot be read.
  std::optional<Instant> quiet_until(const Json& latest);
  // Makes the set of plays on the loop the firer's coroutines run on, at the first of them.
  void plays_on(halvane::async::Executor executor);
  void spawn(std::function<halvane::async::Awaitable<void>()> play);
  static Instant horizon(Instant now);
  void forget_old(Instant now);

  // A due moment, and the way its pass made for it (Store::Way), held until its plays begin.
  halvane::async::Awaitable<void> fire(std::shared_ptr<const plans::HeldPlans> held, plans::Governed moment,
                                       store::Store::Way way);
  halvane::async::Awaitable<void> carry_out(std::shared_ptr<const plans::HeldPlans> held, plans::Governed moment,
                                            store::Store::Way way);
  // Lets `way` go as its plays begin, or before anything it does besides.
  halvane::async::Awaitable<Outcome> outcome(const plans::PlanView& plan, const plans::Moment& entry,
                                             store::Store::Way& way);
  // The bridge's press of a HomeKit moment.
  halvane::async::Awaitable<Outcome> pressed(const plans::Moment& entry, store::Store::Way& way);
  // The targets of the entry's speakers; throws for an entry whose speakers cannot be read.
  std::vector<halvane::delivery::SpeakerTarget> targets_of(const plans::PlanView& plan, const plans::Moment& entry);
  // The record of the entry's sound, its digest in `sha256`; none when the plan names none or it is not held.
  halvane::async::Awaitable<std::optional<store::AudioFile>> sound_file(const plans::PlanView& plan,
                                                                       const plans::Moment& entry,
                                                                       const store::Store::Way& way,
                                                                       std::string& sha256);
  // The media server's URL for the sound, or its refusal.
  struct SoundUrl {
    std::string url;
    std::optional<std::string> unavailable;  // the media server's refusal
  };
  halvane::async::Awaitable<SoundUrl> sound_url(
      std::string sha256, std::filesystem::path path, const std::vector<halvane::delivery::SpeakerTarget>& targets);
  // The pass's own background writes: the records the store refused before, and the rows recovery left for the
  // clock once it is trusted (`trusted` asked then). The ways the pass holds are let go first.
  halvane::async::Awaitable<void> catch_up(std::shared_ptr<const plans::HeldPlans> held, store::Store::Way& ahead,
                                           std::optional<bool>& trusted);
  // A due moment not yet decided: started and played, unless the journal holds it or the clock is not trusted.
  halvane::async::Awaitable<void> decide_due(std::shared_ptr<const plans::HeldPlans> held,
                                             const plans::Governed& moment, bool trusted);
  // A passed moment not yet decided: journalled missed (or skipped for quiet hours), or forgotten as too old.
  halvane::async::Awaitable<void> decide_passed(const plans::Moment& entry, Instant now, bool trusted,
                                                const store::Store::Way& ahead);
  halvane::async::Awaitable<void> passed(const plans::Moment& entry, bool trusted);
  halvane::async::Awaitable<void> expire(Uuid rule_id, Instant fire_at, std::int64_t attempts, std::string reason);
  // Plays a cut-off row once more inside its window, or finishes it failed; the clock is trusted.
  halvane::async::Awaitable<void> judge(std::shared_ptr<const plans::HeldPlans> held, store::JournalRow row);
  // Judges the rows recovery left open, once the clock is trusted.
  halvane::async::Awaitable<void> judge_waiting(std::shared_ptr<const plans::HeldPlans> held);

  // A decision without a play (its status a text: a plan's skip is written as the plan names it), or the outcome
  // of a play: written now, or kept when the store refuses it.
  halvane::async::Awaitable<void> record(Key key, std::string status, Json results, Instant completed_at);
  halvane::async::Awaitable<void> finish(Key key, store::Status status, Json results, Instant completed_at);
  // Writes what is kept of one moment, as far as the store takes it; false when it refused.
  halvane::async::Awaitable<bool> write_kept(Key key);
  // Writes every kept record it can; stops at the first the store refuses.
  halvane::async::Awaitable<void> write_kept();
  void keep(Key key, Unwritten unwritten, const std::exception& error);

  const config::AgentConfig& config_;
  store::Store& store_;
  UrlFor url_for_;
  Speakers& speakers_;
  Refinds& refinds_;
  Player play_;
  halvane::delivery::SenderSettings settings_;
  Press press_;
  const halvane::async::Clock& clock_;
  halvane::async::Sleep sleep_;
  const capabilities::CapabilityWatch* capabilities_;
  ClockTrusted clock_trusted_;
  std::function<halvane::async::Awaitable<bool>()> ask_clock_trusted_;
  std::shared_ptr<plans::Views> views_;
  MemoryReturn* memory_return_;
  std::function<void(const std::vector<store::HeldPlan>&)> freeing_read_;

  std::shared_ptr<const plans::HeldPlans> plans_;
  // The plans read last, kept when they are to be read again: they open the way ahead at a pass's start.
  std::shared_ptr<const plans::HeldPlans> read_last_;
  store::Store::Way ahead_;  // opened by the passes before a moment's second for the pass that finds it due
  AcknowledgedInMemory in_memory_;
  std::optional<Instant> dnd_until_;
  std::optional<Instant> plans_read_at_;
  std::unordered_set<Key, plans::KeyHash> decided_;
  UntrustedWarnings untrusted_said_;
  std::optional<halvane::async::TaskSet> playing_;  // the plays under way; made by the first pass or recovery
  // Rows recovery left `started` because the clock could not be trusted, to be judged once it is.
  std::vector<store::JournalRow> waiting_for_clock_;
  // Records the store refused, by moment.
  std::unordered_map<Key, Unwritten, plans::KeyHash> unwritten_;
  // The revisions whose unreadable entries were logged.
  std::unordered_set<std::int64_t> unreadable_said_;
  // The revisions (as JSON text) whose unreadable do-not-disturb end was logged.
  std::unordered_set<std::string> dnd_unreadable_said_;
};

}  // namespace halvane_agent::firing
