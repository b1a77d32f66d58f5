#include "halvane_agent/plans.h"

#include <array>
#include <chrono>
#include <exception>
#include <utility>

#include "halvane/error_types.h"
#include "halvane/hash/sha256.h"
#include "halvane/json/document.h"
#include "halvane/json/member.h"
#include "halvane_agent/firing/play.h"

namespace halvane_agent::plans {

namespace {

using halvane::json::find_member;
// The items of a block of the plan: none when absent or null; the problem when it is not a list.
const Json::array_t* block(const Json& plan, const char* key, std::string& problem) {
  static const Json::array_t none;
  const Json* found = find_member(plan, key);
  if (found == nullptr || found->is_null()) return &none;
  if (!found->is_array()) {
    problem = std::string("the plan's ") + key + " is not a list";
    return nullptr;
  }
  return &found->get_ref<const Json::array_t&>();
}

// The moment an entry names, or why it names none.
void read_entry(Entry& entry, const Json& json) {
  if (!json.is_object()) {
    entry.unreadable = "the entry is not an object";
    return;
  }
  const Json* fire_at = find_member(json, "fire_at");
  const Json* rule_id = find_member(json, "rule_id");
  if (fire_at == nullptr) {
    entry.unreadable = "the entry has no fire_at";
    return;
  }
  if (rule_id == nullptr) {
    entry.unreadable = "the entry has no rule_id";
    return;
  }
  try {
    entry.fire_at = halvane::time::parse_instant(*fire_at);
  } catch (const std::exception& error) {
    entry.unreadable = std::string("fire_at: ") + error.what();
    return;
  }
  const auto uuid = rule_id->is_string() ? Uuid::parse(rule_id->get_ref<const std::string&>()) : std::nullopt;
  if (!uuid) {
    entry.unreadable = "rule_id is not a UUID";
    return;
  }
  entry.rule_id = *uuid;
  // The volume is read now, as an order's is, so that a moment that could never play is named at once and the
  // plan's other moments fire.
  if (const Json* volume = find_member(json, "volume")) {
    try {
      firing::volume_of(*volume, "the entry's");
    } catch (const halvane::Error& error) {
      entry.unreadable = error.what();
    }
  }
}

// Compact and in raw UTF-8: the text is what the view holds of the plan, so it is kept as small as it reads.
constexpr halvane::json::DumpOptions ITEM_FORM{
    .sort_keys = false, .ensure_ascii = false, .item_separator = ",", .key_separator = ":"};

}  // namespace

std::string item_text(const Json& item) {
  std::string text = halvane::json::dumps(item, ITEM_FORM);
  text.shrink_to_fit();  // kept for as long as the plan is held: no spare room written into it
  return text;
}

namespace {

// The whole plan's text as item_text writes it, from its document when the held plan carries one.
std::string whole_text(const store::HeldPlan& held) {
  return held.document ? held.document->dumps(ITEM_FORM) : item_text(held.plan);
}

// The same reading as PlanView::read from a plan's document, with no tree of the plan built: each item is
// written as its text and only the members read here are picked out of it.
void read_document(const halvane::json::Document& plan, std::vector<Entry>& entries, std::string& entries_problem,
                   std::vector<std::string>& audio, std::string& audio_problem,
                   std::vector<std::pair<Json, std::string>>& speakers, std::optional<std::string>& speakers_kind,
                   std::string& speakers_problem, std::vector<std::pair<Json, std::size_t>>& sounds,
                   std::optional<std::string>& sounds_kind, std::string& sounds_problem) {
  using Shape = halvane::json::Document::Shape;
  using Item = halvane::json::Document::Item;
  const auto listed = [&plan](const char* key, std::string& problem) {
    const Shape shape = plan.shape(key);
    if (shape == Shape::other) problem = std::string("the plan's ") + key + " is not a list";
    return shape == Shape::list;
  };
  if (listed("entries", entries_problem)) {
    static constexpr std::array<std::string_view, 3> PICKED = {"fire_at", "rule_id", "volume"};
    entries.reserve(plan.count("entries"));
    plan.for_each_item("entries", PICKED, [&entries](Item&& item) {
      Entry entry;
      entry.text = std::move(item.text);
      entry.text.shrink_to_fit();
      read_entry(entry, item.picked);
      entries.push_back(std::move(entry));
    });
  }
  // The first bad item of a keyed block ends what is kept of its keys, as for a plan read whole.
  const auto keyed = [](const Json& picked, const char* key, const char* what, std::optional<std::string>& kind,
                        std::string& problem) -> const Json* {
    if (kind) return nullptr;
    if (!picked.is_object()) {
      kind = "TypeError";
      problem = std::string(what) + " is not an object";
      return nullptr;
    }
    const Json* value = find_member(picked, key);
    if (value == nullptr) {
      kind = "KeyError";
      problem = std::string(what) + " has no '" + key + "'";
    }
    return value;
  };
  if (listed("audio", audio_problem)) {
    static constexpr std::array<std::string_view, 1> PICKED = {"ref"};
    audio.reserve(plan.count("audio"));
    plan.for_each_item("audio", PICKED, [&](Item&& item) {
      if (const Json* ref = keyed(item.picked, "ref", "an item of the plan's audio", sounds_kind, sounds_problem)) {
        sounds.emplace_back(*ref, audio.size());
      }
      audio.push_back(std::move(item.text));
      audio.back().shrink_to_fit();
    });
  } else if (!audio_problem.empty()) {
    sounds_kind = "TypeError";
    sounds_problem = audio_problem;
  }
  std::string speakers_list_problem;
  if (listed("speakers", speakers_list_problem)) {
    static constexpr std::array<std::string_view, 1> PICKED = {"id"};
    plan.for_each_item("speakers", PICKED, [&](Item&& item) {
      if (const Json* id = keyed(item.picked, "id", "a speaker of the plan", speakers_kind, speakers_problem)) {
        item.text.shrink_to_fit();
        speakers.emplace_back(*id, std::move(item.text));
      }
    });
  } else if (!speakers_list_problem.empty()) {
    speakers_kind = "TypeError";
    speakers_problem = speakers_list_problem;
  }
}

}  // namespace

Json read_item(std::string_view text) { return halvane::json::parse(text, text.size()); }

void PlanView::read(Read& read, const store::HeldPlan& held) {
  const Json& plan = held.plan;
  read.object = plan.is_object();
  if (held.document) {
    std::optional<std::string> speakers_kind;
    std::optional<std::string> sounds_kind;
    std::string speakers_problem;
    std::string sounds_problem;
    read_document(*held.document, read.entries, read.entries_problem, read.audio, read.audio_problem, read.speakers,
                  speakers_kind, speakers_problem, read.sounds, sounds_kind, sounds_problem);
    if (speakers_kind) read.speakers_problem = Problem{*speakers_kind, speakers_problem};
    if (sounds_kind) read.sounds_problem = Problem{*sounds_kind, sounds_problem};
    read.speakers.shrink_to_fit();
    read.sounds.shrink_to_fit();
    if (!held.digest) read.fingerprint = halvane::hash::sha256_hex(whole_text(held));
    return;
  }
  std::string problem;
  if (const auto* items = block(plan, "entries", problem)) {
    read.entries.reserve(items->size());
    for (const Json& item : *items) {
      Entry entry;
      entry.text = item_text(item);
      read_entry(entry, item);
      read.entries.push_back(std::move(entry));
    }
  } else {
    // A plan whose entries cannot be listed names no moment; its other blocks stay readable.
    read.entries_problem = problem;
  }
  problem.clear();
  if (const auto* items = block(plan, "audio", problem)) {
    read.audio.reserve(items->size());
    for (const Json& item : *items) read.audio.push_back(item_text(item));
  } else {
    read.audio_problem = problem;
  }

  read_keyed(plan, "speakers", "id", "a speaker of the plan", read.speakers_problem,
             [&read](const Json& id, const Json& speaker) { read.speakers.emplace_back(id, item_text(speaker)); });
  std::size_t index = 0;
  read_keyed(plan, "audio", "ref", "an item of the plan's audio", read.sounds_problem,
             [&read, &index](const Json& ref, const Json&) { read.sounds.emplace_back(ref, index++); });
  read.speakers.shrink_to_fit();
  read.sounds.shrink_to_fit();
  if (!held.digest) read.fingerprint = halvane::hash::sha256_hex(item_text(plan));
}

template <class Keep>
void PlanView::read_keyed(const Json& plan, const char* block_name, const char* key, const char* what,
                          std::optional<Problem>& problem, Keep keep) {
  std::string wrong;
  const auto* found = block(plan, block_name, wrong);
  if (found == nullptr) {
    problem = Problem{"TypeError", wrong};
    return;
  }
  for (const Json& item : *found) {
    if (!item.is_object()) {
      problem = Problem{"TypeError", std::string(what) + " is not an object"};
      return;
    }
    const Json* value = find_member(item, key);
    if (value == nullptr) {
      problem = Problem{"KeyError", std::string(what) + " has no '" + key + "'"};
      return;
    }
    keep(*value, item);
  }
}

PlanView::PlanView(const store::HeldPlan& plan)
    : revision_(plan.revision), handover_at_(plan.handover_at), confirmed_(plan.confirmed), digest_(plan.digest) {
  auto fresh = std::make_shared<Read>();
  read(*fresh, plan);
  read_ = std::move(fresh);
}

PlanView::PlanView(const PlanView& read, const store::HeldPlan& state)
    : read_(read.read_),
      revision_(state.revision),
      handover_at_(state.handover_at),
      confirmed_(state.confirmed),
      digest_(state.digest) {}

void PlanView::raise(const Problem& problem) {
  if (problem.kind == "KeyError") throw halvane::KeyError(problem.message);
  throw halvane::TypeError(problem.message);
}

std::vector<std::string> PlanView::unreadable() const {
  std::vector<std::string> found;
  if (!read_->entries_problem.empty()) found.push_back(read_->entries_problem);
  const auto& all = entries();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!all[i].readable()) found.push_back(std::to_string(i) + ": " + all[i].unreadable);
  }
  return found;
}

const std::vector<Entry>& PlanView::listed_entries() const {
  if (!read_->object) throw halvane::TypeError("the plan is not an object");
  if (!read_->entries_problem.empty()) throw halvane::TypeError(read_->entries_problem);
  return read_->entries;
}

const std::vector<std::string>& PlanView::audio() const {
  if (!read_->object) throw halvane::TypeError("the plan is not an object");
  if (!read_->audio_problem.empty()) throw halvane::TypeError(read_->audio_problem);
  return read_->audio;
}

std::optional<Json> PlanView::speaker(const Json& id) const {
  if (read_->speakers_problem) raise(*read_->speakers_problem);
  const auto& speakers = read_->speakers;
  for (auto it = speakers.rbegin(); it != speakers.rend(); ++it) {
    if (it->first == id) return read_item(it->second);
  }
  return std::nullopt;
}

std::optional<Json> PlanView::sound(const Json& ref) const {
  for (const auto& [item_ref, index] : read_->sounds) {
    if (item_ref == ref) return read_item(read_->audio[index]);
  }
  if (read_->sounds_problem) raise(*read_->sounds_problem);
  return std::nullopt;
}

bool PlanView::same_plan(const store::HeldPlan& plan) const {
  // A view read from a plan with a digest took no fingerprint: it is then not known to be the same.
  return !read_->fingerprint.empty() && read_->fingerprint == halvane::hash::sha256_hex(whole_text(plan));
}

std::optional<Instant> dnd_until(const Json& plan) {
  const Json* home = find_member(plan, "home");
  if (home == nullptr || !home->is_object()) throw halvane::KeyError("the plan has no 'home' object");
  const Json* until = find_member(*home, "dnd_until");
  if (until == nullptr || until->is_null()) return std::nullopt;
  return halvane::time::parse_instant(*until);
}

std::size_t KeyHash::operator()(const Key& key) const noexcept {
  std::size_t hash = static_cast<std::size_t>(key.fire_at.time_since_epoch().count());
  for (const std::uint8_t byte : key.rule_id.bytes()) hash = hash * 131 + byte;
  return hash;
}

std::optional<Governed> HeldPlans::find(const Uuid& rule_id, Instant fire_at) const {
  const auto second = std::chrono::floor<std::chrono::seconds>(fire_at);
  for (const Governed& moment : governed_) {
    const Entry& entry = moment.at();
    if (entry.rule_id == rule_id && std::chrono::floor<std::chrono::seconds>(entry.fire_at) == second) return moment;
  }
  return std::nullopt;
}

std::shared_ptr<const PlanView> Views::reuse(const store::HeldPlan& plan) const {
  auto same = [&plan](const std::shared_ptr<const PlanView>& view) -> bool {
    if (!view || view->revision() != plan.revision) return false;
    if (view->digest() && plan.digest) return *view->digest() == *plan.digest;
    return view->same_plan(plan);
  };
  std::shared_ptr<const PlanView> found;
  for (const auto& view : kept_) {
    if (same(view)) found = view;
  }
  if (!found && same(prepared_)) found = prepared_;
  for (const auto& view : pinned_) {
    if (!found && same(view)) found = view;
  }
  if (!found) return nullptr;
  if (found->handover_at() == plan.handover_at && found->confirmed() == plan.confirmed) return found;
  return std::make_shared<const PlanView>(*found, plan);
}

std::shared_ptr<const HeldPlans> Views::of(const std::vector<store::HeldPlan>& acknowledged) {
  auto held = std::make_shared<HeldPlans>();
  held->views_.reserve(acknowledged.size());
  for (const store::HeldPlan& plan : acknowledged) {
    auto view = reuse(plan);
    if (!view) view = std::make_shared<const PlanView>(plan);
    held->views_.push_back(std::move(view));
  }
  // Which plan governs a moment depends only on the plans and the moment, so it is worked out once per read;
  // `governing` answers an element of the list it is given, compared here by position.
  for (std::size_t p = 0; p < held->views_.size(); ++p) {
    const PlanView& view = *held->views_[p];
    const auto& entries = view.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!entries[i].readable()) continue;
      const store::HeldPlan* governs = store::governing(acknowledged, entries[i].fire_at, entries[i].rule_id);
      if (governs == &acknowledged[p]) held->governed_.push_back(Governed{&view, i});
    }
  }
  kept_ = held->views_;
  pinned_.clear();
  return held;
}

std::vector<store::ViewedPlan> Views::viewed() {
  pinned_ = kept_;
  pinned_.push_back(prepared_);
  std::vector<store::ViewedPlan> out;
  for (const auto& view : pinned_) {
    if (view && view->digest()) out.push_back({view->revision(), *view->digest()});
  }
  return out;
}

std::shared_ptr<const PlanView> Views::view(const store::HeldPlan& plan) {
  auto found = reuse(plan);
  prepared_ = found ? std::move(found) : std::make_shared<const PlanView>(plan);
  return prepared_;
}

}  // namespace halvane_agent::plans
