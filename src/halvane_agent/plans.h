// The typed view of one held plan: its moments (each entry's rule and instant read once, or the reason it cannot
// be read), its speakers by id and its sounds by ref. A view keeps each entry and item as its own JSON text,
// read again on demand by whoever needs its members, rather than the parsed plan (a parsed plan takes about six
// times its text). Views are made once per held revision (Views keeps them across rereads of the store) and
// read by the firer and the audio cache, so no part walks a plan twice and the held plan lives in memory once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvane/json/json.h"
#include "halvane/time/instant.h"
#include "halvane/time/uuid.h"
#include "halvane_agent/store.h"

namespace halvane_agent::plans {

using halvane::json::Json;
using halvane::time::Instant;
using halvane::time::Uuid;

// An entry or item of a plan as a view keeps it: its JSON text, written so that reading it back gives the same
// members in the same order and the same numbers (big integers and floats included).
std::string item_text(const Json& item);
// The value an item_text stands for. ValueError only for a text item_text did not write.
Json read_item(std::string_view text);

// One entry of the plan's "entries", as the firer names its moment.
struct Entry {
  std::string text;        // the entry as item_text wrote it
  Uuid rule_id;            // meaningful only when readable
  Instant fire_at;         // in UTC; meaningful only when readable
  std::string unreadable;  // why the entry names no moment; empty when it does

  bool readable() const { return unreadable.empty(); }
  // The entry itself, read again from its text (a few microseconds).
  Json json() const { return read_item(text); }
};

class PlanView {
 public:
  // Reads the plan once and keeps what its readers need of it, not the plan itself. Never fails for a malformed
  // plan: what cannot be read is kept as the reason, and the readers below raise it when it matters.
  explicit PlanView(const store::HeldPlan& plan);
  // The same reading under another acknowledgement state (hand-over, confirmation).
  PlanView(const PlanView& read, const store::HeldPlan& state);

  std::int64_t revision() const { return revision_; }
  const std::optional<Instant>& handover_at() const { return handover_at_; }
  bool confirmed() const { return confirmed_; }
  const std::optional<std::string>& digest() const { return digest_; }
  // Every entry in the plan's order ("entries" absent or null: none).
  const std::vector<Entry>& entries() const { return read_->entries; }
  // The same for a reader that requires the block: TypeError when the plan is not an object or its "entries"
  // is not a list.
  const std::vector<Entry>& listed_entries() const;
  // The texts of the items of the plan's "audio", in order, each as item_text wrote it ("audio" absent or
  // null: none). TypeError when the plan is not an object or its "audio" is not a list.
  const std::vector<std::string>& audio() const;
  // Entries that cannot be read, as "index: reason" texts (and the reason "entries" is no list), for one log line
  // per revision.
  std::vector<std::string> unreadable() const;

  // The plan's speaker object whose "id" equals `id` (a later one with the same id wins), or none. KeyError
  // when a speaker has no "id", TypeError when "speakers" or one of its items has the wrong type.
  std::optional<Json> speaker(const Json& id) const;
  // The first object of the plan's "audio" whose "ref" equals `ref`, or none. KeyError when an item before the
  // match has no "ref", TypeError for a block or item of the wrong type.
  std::optional<Json> sound(const Json& ref) const;
  // Whether this view was read from a plan equal to `plan` (for plans stored without a digest; a view read from
  // a plan with one answers false).
  bool same_plan(const store::HeldPlan& plan) const;

 private:
  struct Problem {
    std::string kind;  // KeyError or TypeError
    std::string message;
  };
  [[noreturn]] static void raise(const Problem& problem);

  // What was read of the plan, shared by the views of one revision.
  struct Read {
    bool object = true;           // whether the plan is an object at all
    std::vector<Entry> entries;
    std::string entries_problem;  // why "entries" could not be listed; empty when it could
    std::vector<std::string> audio;  // every item's text
    std::string audio_problem;       // why "audio" could not be listed; empty when it could
    std::vector<std::pair<Json, std::string>> speakers;  // (id, speaker text)
    std::optional<Problem> speakers_problem;
    std::vector<std::pair<Json, std::size_t>> sounds;  // (ref, index in `audio`), in order, up to the first bad item
    std::optional<Problem> sounds_problem;             // the first bad item, after `sounds`
    std::string fingerprint;  // the digest of the whole plan's text, taken only for a plan stored without one
  };
  static void read(Read& read, const store::HeldPlan& plan);
  // The items of a block by one key, in order, up to the first item that is not an object or lacks the key.
  // `keep` is given each item with its key's value.
  template <class Keep>
  static void read_keyed(const Json& plan, const char* block_name, const char* key, const char* what,
                         std::optional<Problem>& problem, Keep keep);

  std::shared_ptr<const Read> read_;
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
  const Entry& at() const { return plan->entries()[entry]; }
};

// The acknowledged plans as views, in the order of acknowledgement, and the moments each governs, worked out
// once when they are read.
class HeldPlans {
 public:
  HeldPlans() = default;
  const std::vector<std::shared_ptr<const PlanView>>& views() const { return views_; }
  // Every readable entry whose moment its own plan governs, plan by plan and entry by entry.
  const std::vector<Governed>& governed() const { return governed_; }
  // The first governed moment with this rule at this instant to the whole second (as the journal keys it), or
  // none.
  std::optional<Governed> find(const Uuid& rule_id, Instant fire_at) const;

 private:
  friend class Views;
  std::vector<std::shared_ptr<const PlanView>> views_;
  std::vector<Governed> governed_;
};

// Keeps one view per held revision: a reread of the store that finds a revision already viewed (same revision
// and digest, or an equal plan) reuses its view, and the copy just read need not be kept.
class Views {
 public:
  // Views of `acknowledged` (in the store's order), with the moments each governs.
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
  std::vector<std::shared_ptr<const PlanView>> kept_;      // the views of the last of()
  std::shared_ptr<const PlanView> prepared_;               // the view of the last view()
  std::vector<std::shared_ptr<const PlanView>> pinned_;    // those viewed() named, until the next of()
};

}  // namespace halvane_agent::plans
