// The typed view of one held plan: its moments (each entry's rule and instant read once, or the reason it cannot
// be read), its speakers by id and its sounds by ref, over the plan document it keeps without copying. Views are
// made once per held revision (Views keeps them across rereads of the store) and read by the firer and the
// audio cache, so no part walks a plan's JSON twice and the held plan lives in memory once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvane/json/json.h"
#include "halvane/time/instant.h"
#include "halvane/time/uuid.h"
#include "halvane_agent/store.h"

namespace halvane_agent::plans {

using halvane::json::Json;
using halvane::time::Instant;
using halvane::time::Uuid;

// One entry of the plan's "entries", as the firer names its moment.
struct Entry {
  const Json* json = nullptr;  // the entry object inside the view's document
  Uuid rule_id;                // meaningful only when readable
  Instant fire_at;             // in UTC; meaningful only when readable
  std::string unreadable;      // why the entry names no moment; empty when it does

  bool readable() const { return unreadable.empty(); }
};

class PlanView {
 public:
  // Reads the plan once. Never fails for a malformed plan: what cannot be read is kept as the reason, and the
  // lookups below raise it when it matters.
  explicit PlanView(store::HeldPlan plan);
  // Reads a plan held elsewhere (the store's latest) without copying its document: the view keeps it alive.
  explicit PlanView(std::shared_ptr<const store::HeldPlan> plan);
  // Reads `document`, shared, under the acknowledgement state of `state` (whose own document is not read).
  PlanView(const store::HeldPlan& state, std::shared_ptr<const Json> document);
  // The same document and reading under another acknowledgement state (hand-over, confirmation).
  PlanView(const PlanView& read, const store::HeldPlan& state);

  std::int64_t revision() const { return revision_; }
  const std::optional<Instant>& handover_at() const { return handover_at_; }
  bool confirmed() const { return confirmed_; }
  const std::optional<std::string>& digest() const { return digest_; }
  const Json& document() const { return *read_->document; }
  // Every entry in the plan's order ("entries" absent or null: none).
  const std::vector<Entry>& entries() const { return read_->entries; }
  // Entries that cannot be read, as "index: reason" texts (and the reason "entries" is no list), for one log line
  // per revision.
  std::vector<std::string> unreadable() const;

  // The plan's speaker object whose "id" equals `id` (a later one with the same id wins), or null. KeyError
  // when a speaker has no "id", TypeError when "speakers" or one of its items has the wrong type.
  const Json* speaker(const Json& id) const;
  // The first object of the plan's "audio" whose "ref" equals `ref`, or null. KeyError when an item before the
  // match has no "ref", TypeError for a block or item of the wrong type.
  const Json* sound(const Json& ref) const;
 private:
  struct Problem {
    std::string kind;  // KeyError or TypeError
    std::string message;
  };
  [[noreturn]] static void raise(const Problem& problem);

  // What was read of the document, shared by the views of one revision; the pointers point into `document`.
  struct Read {
    std::shared_ptr<const Json> document;
    std::vector<Entry> entries;
    std::string entries_problem;  // why "entries" could not be listed; empty when it could
    std::vector<std::pair<const Json*, const Json*>> speakers;  // (id, speaker object)
    std::optional<Problem> speakers_problem;
    std::vector<std::pair<const Json*, const Json*>> sounds;  // (ref, item), in order, up to the first bad item
    std::optional<Problem> sounds_problem;                    // the first bad item, after `sounds`
  };
  static void read(Read& read);
  static void read_keyed(const Json& plan, const char* block_name, const char* key, const char* what,
                         std::vector<std::pair<const Json*, const Json*>>& items, std::optional<Problem>& problem);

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
// and digest, or an equal document) reuses its view and drops the copy just read.
class Views {
 public:
  // Views of `acknowledged` (in the store's order), with the moments each governs. A plan first viewed here that
  // is `latest` (same revision and digest) reads latest's shared document rather than its own copy.
  std::shared_ptr<const HeldPlans> of(std::vector<store::HeldPlan> acknowledged,
                                      const std::optional<store::SharedPlan>& latest = std::nullopt);
  // The view of one plan (the audio cache's preparation), kept like the others. It shares the plan's document.
  std::shared_ptr<const PlanView> view(std::shared_ptr<const store::HeldPlan> plan);

 private:
  std::shared_ptr<const PlanView> reuse(const store::HeldPlan& plan) const;
  std::vector<std::shared_ptr<const PlanView>> kept_;      // the views of the last of()
  std::shared_ptr<const PlanView> prepared_;               // the view of the last view()
};

}  // namespace halvane_agent::plans
