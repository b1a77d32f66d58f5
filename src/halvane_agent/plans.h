// The typed view of one held plan: its moments (each entry's rule and instant read once, or the reason it cannot
// be read), its speakers by id and its sounds by ref. A view keeps each entry and item as its JSON text, read
// again on demand by whoever needs its members, rather than the parsed plan (a parsed plan takes about six times
// its text). The texts lie one after another in a few large blocks the view owns, and what the view answers
// points into them: an Entry, a text or a ref it gives is valid for as long as a view sharing its reading lives
// (a reader that keeps one longer copies it). Views are made once per held revision (Views keeps them across
// rereads of the store) and read by the firer and the audio cache, so no part walks a plan twice and the held
// plan lives in memory once. Built on whichever thread reads the plan (a worker for a plan just taken), then
// immutable: any thread may read one. Never blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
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

// One entry of the plan's "entries", as the firer names its moment. Its texts lie in the view it came from.
class Entry {
 public:
  Uuid rule_id;     // meaningful only when readable
  Instant fire_at;  // in UTC; meaningful only when readable

  // The entry as item_text wrote it.
  std::string_view text() const { return {text_, text_size_}; }
  // Why the entry names no moment; empty when it does.
  std::string_view unreadable() const { return {reason_, reason_size_}; }
  bool readable() const { return reason_size_ == 0; }
  // The entry itself, read again from its text (a few microseconds).
  Json json() const { return read_item(text()); }

 private:
  friend class PlanView;
  const char* text_ = "";
  // A plan's unreadable entries mostly share a handful of reasons: the view keeps each once.
  const char* reason_ = "";
  std::uint32_t text_size_ = 0;
  std::uint32_t reason_size_ = 0;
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
  const std::vector<std::string_view>& audio() const;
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

  // Texts kept one after another in blocks that never move once made: a view of one stays valid while the
  // blocks live, and more blocks are added without copying what the others hold (a single growing text would
  // copy itself whole when it is largest, on top of the plan being read). A text larger than a block gets one
  // of its own size.
  class Texts {
   public:
    // `text` and then `more`, kept side by side: the view of the first, followed at once by the second.
    std::string_view keep(std::string_view text, std::string_view more = {});

   private:
    static constexpr std::size_t BLOCK = 256 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* free_ = nullptr;  // the unused end of the last block of BLOCK bytes
    std::size_t left_ = 0;
  };

  // What was read of the plan, shared by the views of one revision.
  struct Read {
    Texts texts;                  // every text below points into these
    bool object = true;           // whether the plan is an object at all
    std::vector<Entry> entries;
    std::string entries_problem;  // why "entries" could not be listed; empty when it could
    std::vector<std::string_view> audio;  // every item's text
    std::string audio_problem;            // why "audio" could not be listed; empty when it could
    std::vector<std::pair<Json, std::string_view>> speakers;  // (id, speaker text)
    std::optional<Problem> speakers_problem;
    // The ref of each item of "audio" up to the first bad item (whose problem follows): the length of its text,
    // kept just before the item's own, or NOT_TEXT, the value being then in `other_refs` with its place. Only
    // text equals text, so a ref of either kind is compared only with those of its kind, and the first equal
    // one in order wins.
    static constexpr std::uint32_t NOT_TEXT = static_cast<std::uint32_t>(-1);
    std::vector<std::uint32_t> sound_refs;
    std::vector<std::pair<std::size_t, Json>> other_refs;
    std::optional<Problem> sounds_problem;  // the first bad item, after `sound_refs`
    std::string fingerprint;  // the digest of the whole plan's text, taken only for a plan stored without one

    std::unordered_set<std::string_view> reasons;  // those kept so far, while the plan is read

    // An entry kept with what read_entry reads of `json`.
    Entry entry(std::string_view text, const Json& json);
    // The next item of "audio", with its ref (none past the first bad item).
    void sound(std::string_view text, const Json* ref);
    // The text of the ref of the item at `index`, which has one that is text.
    std::string_view ref_text(std::size_t index) const {
      return {audio[index].data() - sound_refs[index], sound_refs[index]};
    }
  };
  static void read(Read& read, const store::HeldPlan& plan);
  static void read_document(Read& read, const halvane::json::Document& plan);
  // The value of an item's key, or none once an item of its block is not an object or lacks the key: `problem`
  // then names the first such item, which ends what is kept of the block's keys.
  static const Json* keyed(const Json& item, const char* key, const char* what, std::optional<Problem>& problem);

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
