// How the hub reads a held plan: once, into typed records. Each entry of "entries" becomes a Moment (its rule and
// instant, action, skip, sound ref, speakers, volume, length), each item of "audio" a Sound and each item of
// "speakers" a Speaker (the delivery target it names); the speakers a moment names and the sound its ref names
// are found when the plan is read, and ids, refs and reasons that repeat across entries are kept once. The
// firer and the audio cache read these records; nothing on the way from a due moment to the play call reads the
// plan's JSON again.
//
// A plan from the server may be malformed in any member. What a reader would raise on meeting a bad value (an
// entry without an action, a speaker without an id, a sound block that is not a list) is kept with the record as
// the very exception the reader raises, and raised when that reader looks, so every outcome, log line and report
// is as it would be had the reader dug the JSON itself. An entry whose rule or instant cannot be read names no
// moment; its reason is kept for one log line per revision.
//
// The texts a view keeps lie in a few large blocks it owns: a Moment, Sound or text it gives is valid for as long
// as a view sharing its reading lives (a reader that keeps one longer copies it). Views are made once per held
// revision (Views keeps them across rereads of the store) and shared by the firer and the audio cache, so no part
// walks a plan twice and the held plan lives in memory once. Built on whichever thread reads the plan (a worker
// for a plan just taken), then immutable: any thread may read one. Never blocks.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "halvane/delivery/records.h"
#include "halvane/json/json.h"
#include "halvane/time/instant.h"
#include "halvane/time/uuid.h"
#include "halvane_agent/store.h"

namespace halvane_agent::plans {

struct Reader;

using halvane::json::Json;
using halvane::time::Instant;
using halvane::time::Uuid;

// A text a view keeps, valid while its reading lives.
class Text {
 public:
  Text() = default;
  std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }  // NOLINT: a text reads as its characters
  bool empty() const { return size_ == 0; }

 private:
  friend struct Reader;
  const char* data_ = "";
  std::uint32_t size_ = 0;  // a text of a plan answer, far below 4 GB
};

// How one member of a plan's item stands.
enum class Shape : std::uint8_t { absent, null, text, list, other };

// A member that a reader takes as text: its shape and, for text, the text itself (for any other value, its JSON
// text, for the readers that name or write the value).
struct Member {
  Shape shape = Shape::absent;
  Text text;
  bool is(std::string_view wanted) const { return shape == Shape::text && text.view() == wanted; }
  // Absent or null.
  bool none() const { return shape == Shape::absent || shape == Shape::null; }
  // The value as the plan gives it (null when absent), for a reader that hands it on whole.
  Json value() const;
};

// What an entry asks the hub to do at its instant.
enum class Action : std::uint8_t {
  absent,         // the entry has no "action"
  announce,       // "announce": play its sound on its speakers
  homekit_event,  // "homekit_event": press the rule's button on the HomeKit bridge
  other,          // any other value
};

inline constexpr std::uint32_t NONE = static_cast<std::uint32_t>(-1);

// One entry of the plan's "entries".
class Moment {
 public:
  Uuid rule_id;     // meaningful only when readable
  Instant fire_at;  // in UTC; meaningful when readable, or when only another member keeps the entry unreadable

  bool object = true;  // whether the entry is an object at all (every member below is absent when not)
  Action action = Action::absent;
  Member skip;       // "skipped_away", "skipped_dnd", "skipped_quiet"... as the plan gives it
  Member audio_ref;  // the ref of its sound
  Member fire_at_given;  // "fire_at" as the plan writes it (the protocol's fixed width keeps text order time order)
  Shape speaker_ids = Shape::absent;
  bool pending = false;           // "pending", by Python's truth
  std::optional<int> volume;      // percent; read when the plan is, so a bad volume makes the entry unreadable
  double duration_s = 0.0;        // a finite length not below zero, else 0.0

  // Why the entry names no moment; empty when it does.
  std::string_view unreadable() const { return reason_; }
  bool readable() const { return reason_.empty(); }

 private:
  friend class PlanView;
  friend struct Reader;
  Text reason_;
  std::uint32_t speakers_ = NONE;  // the list of speakers its ids name, in the view's lists
  std::uint32_t sound_ = NONE;     // the sound its ref names, in the view's sounds
  std::uint32_t fire_at_problem_ = NONE;  // why "fire_at" reads as no instant, in the view's problems
};

// One item of the plan's "audio". The download checks its url, sha256 and size itself (an order's sound goes the
// same way), so those stay the values the plan gives.
struct Sound {
  bool object = true;  // whether the item is an object at all (every member below is absent or null when not)
  Member ref;
  Member sha256;
  Json url;    // null when absent
  Json bytes;  // null when absent
};

// One item of the plan's "speakers": the delivery target it names, or what reading it as one raised.
struct Speaker {
  std::optional<halvane::delivery::SpeakerTarget> target;
  std::exception_ptr problem;
};

class PlanView {
 public:
  // Reads the plan once and keeps its records, not the plan itself. Never fails for a malformed plan: what
  // cannot be read is kept, and the readers below raise it when it matters.
  explicit PlanView(const store::HeldPlan& plan);
  // The same reading under another acknowledgement state (hand-over, confirmation).
  PlanView(const PlanView& read, const store::HeldPlan& state);

  std::int64_t revision() const { return revision_; }
  const std::optional<Instant>& handover_at() const { return handover_at_; }
  bool confirmed() const { return confirmed_; }
  const std::optional<std::string>& digest() const { return digest_; }
  // Every entry in the plan's order ("entries" absent or null: none).
  const std::vector<Moment>& entries() const { return *entries_; }
  // The same for a reader that requires the block: TypeError when the plan is not an object or its "entries"
  // is not a list.
  const std::vector<Moment>& listed_entries() const;
  // Every item of the plan's "audio", in order ("audio" absent or null: none). TypeError when the plan is not an
  // object or its "audio" is not a list.
  const std::vector<Sound>& sounds() const;
  // Entries that cannot be read, as "index: reason" texts (and the reason "entries" is no list), for one log line
  // per revision.
  std::vector<std::string> unreadable() const;
  // The positions of the readable entries whose instants fall from `from` on and before `before` (no end when
  // none), in the plan's order; found without walking every entry.
  std::vector<std::uint32_t> readable_between(Instant from, std::optional<Instant> before) const;

  // The speakers the moment's "speaker_ids" name, in its order (an id naming none is passed over; the last
  // speaker of an id is the one). The block's own fault (KeyError for a speaker without "id", TypeError for a
  // block or item of the wrong type) is raised when the moment names any id at all.
  std::vector<const Speaker*> speakers(const Moment& moment) const;
  // The first item of "audio" whose ref equals the moment's "audio_ref" (text only equals text), or none. When
  // none is found before an item without a ref (KeyError) or in a block of the wrong type (TypeError), that
  // fault is raised.
  const Sound* sound(const Moment& moment) const;
  // The moment's instant as "fire_at" reads, raising what reading it raises (KeyError when absent, the instant
  // reader's errors for a value it refuses).
  Instant instant(const Moment& moment) const;
  // Whether this view was read from a plan equal to `plan` (for plans stored without a digest; a view read from
  // a plan with one answers false).
  bool same_plan(const store::HeldPlan& plan) const;

 private:
  // What was read of the plan, shared by the views of one revision.
  struct Read;
  friend struct Reader;
  static void read(Read& read, const store::HeldPlan& plan);

  std::shared_ptr<const Read> read_;
  const std::vector<Moment>* entries_ = nullptr;  // the reading's, looked up with every moment
  std::int64_t revision_ = 0;
  std::optional<Instant> handover_at_;
  bool confirmed_ = true;
  std::optional<std::string> digest_;
};

// The home's do-not-disturb end of a plan document: none when "dnd_until" is absent or null. KeyError without a
// "home" object; the instant reader's errors for a value it refuses.
std::optional<Instant> dnd_until(const Json& plan);

// A moment's key as the firer keeps it: the rule and the exact instant.
struct Key {
  Uuid rule_id;
  Instant fire_at;
  friend bool operator==(const Key&, const Key&) = default;
};
struct KeyHash {
  std::size_t operator()(const Key& key) const noexcept;
};

// One moment whose own plan governs it: the view and the index of its entry there.
struct Governed {
  const PlanView* plan = nullptr;
  std::size_t entry = 0;
  const Moment& at() const { return plan->entries()[entry]; }
};

// The acknowledged plans as views, in the order of acknowledgement, and the moments each governs, worked out
// once when they are read.
class HeldPlans {
 public:
  HeldPlans() = default;
  const std::vector<std::shared_ptr<const PlanView>>& views() const { return views_; }
  // Every readable entry whose moment its own plan governs, plan by plan and entry by entry.
  const std::vector<Governed>& governed() const { return governed_; }
  // The positions in governed() of the moments from `from` to `to`, both included, in governed()'s order: what
  // one pass of the firer looks at, found without walking the whole of a busy plan every second.
  std::vector<std::size_t> governed_between(Instant from, Instant to) const;
  // The first governed moment with this rule at this instant to the whole second (as the journal keys it), or
  // none.
  std::optional<Governed> find(const Uuid& rule_id, Instant fire_at) const;

 private:
  friend class Views;
  std::vector<std::shared_ptr<const PlanView>> views_;
  std::vector<Governed> governed_;
  std::vector<std::pair<Instant, std::size_t>> by_instant_;  // each governed moment's instant and position, sorted
};

// Keeps one view per held revision: a reread of the store that finds a revision already viewed (same revision
// and digest, or an equal plan) reuses its view, and the copy just read need not be kept.
class Views {
 public:
  // Views of `acknowledged` (in the store's order), with the moments each governs. A reading that finds the very
  // views of the last one, in its order, each in the same state, answers the last one's HeldPlans again rather
  // than working out the same moments anew (the minutely reading of a hub whose plans stay as they are).
  std::shared_ptr<const HeldPlans> of(const std::vector<store::HeldPlan>& acknowledged);
  // The view of one plan (the audio cache's preparation), kept like the others.
  std::shared_ptr<const PlanView> view(const store::HeldPlan& plan);
  // The same in two steps, for a caller that reads a new plan on a worker: the view kept already, or none; then
  // the view the caller made, kept as the last preparation's in place of the one it answers (for the caller to
  // free off the loop). Both on the loop.
  std::shared_ptr<const PlanView> kept(const store::HeldPlan& plan) const { return reuse(plan); }
  std::shared_ptr<const PlanView> keep_prepared(std::shared_ptr<const PlanView> view) {
    return std::exchange(prepared_, std::move(view));
  }
  // The plans kept views were read from that a digest names, for a reader of the store that need not read
  // those again whole (store::Store::acknowledged_plans). Their views stay kept for the next of(), whatever
  // view() or keep_prepared() keep meanwhile.
  std::vector<store::ViewedPlan> viewed();

 private:
  std::shared_ptr<const PlanView> reuse(const store::HeldPlan& plan) const;
  std::shared_ptr<const HeldPlans> last_;                  // what the last of() answered
  std::shared_ptr<const PlanView> prepared_;               // the view of the last view()
  std::vector<std::shared_ptr<const PlanView>> pinned_;    // those viewed() named, until the next of()
};

}  // namespace halvane_agent::plans
