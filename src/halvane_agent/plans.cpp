#include "halvane_agent/plans.h"

#include <array>
#include <chrono>
#include <cstring>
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

// The moment an entry names into `entry`, or why it names none (empty when it names one).
std::string read_entry(Entry& entry, const Json& json) {
  if (!json.is_object()) return "the entry is not an object";
  const Json* fire_at = find_member(json, "fire_at");
  const Json* rule_id = find_member(json, "rule_id");
  if (fire_at == nullptr) return "the entry has no fire_at";
  if (rule_id == nullptr) return "the entry has no rule_id";
  try {
    entry.fire_at = halvane::time::parse_instant(*fire_at);
  } catch (const std::exception& error) {
    return std::string("fire_at: ") + error.what();
  }
  const auto uuid = rule_id->is_string() ? Uuid::parse(rule_id->get_ref<const std::string&>()) : std::nullopt;
  if (!uuid) return "rule_id is not a UUID";
  entry.rule_id = *uuid;
  // The volume is read now, as an order's is, so that a moment that could never play is named at once and the
  // plan's other moments fire.
  if (const Json* volume = find_member(json, "volume")) {
    try {
      firing::volume_of(*volume, "the entry's");
    } catch (const halvane::Error& error) {
      return error.what();
    }
  }
  return {};
}

// How the items of a keyed block are named in its errors.
constexpr const char* SOUND = "an item of the plan's audio";
constexpr const char* SPEAKER = "a speaker of the plan";

// Compact and in raw UTF-8: the text is what the view holds of the plan, so it is kept as small as it reads.
constexpr halvane::json::DumpOptions ITEM_FORM{
    .sort_keys = false, .ensure_ascii = false, .item_separator = ",", .key_separator = ":"};

}  // namespace

std::string item_text(const Json& item) { return halvane::json::dumps(item, ITEM_FORM); }

namespace {

// The whole plan's text as item_text writes it, from its document when the held plan carries one.
std::string whole_text(const store::HeldPlan& held) {
  return held.document ? held.document->dumps(ITEM_FORM) : item_text(held.plan);
}

}  // namespace

Json read_item(std::string_view text) { return halvane::json::parse(text, text.size()); }

std::string_view PlanView::Texts::keep(std::string_view text, std::string_view more) {
  const std::size_t size = text.size() + more.size();
  if (size == 0) return {"", 0};
  char* at = nullptr;
  if (size > BLOCK) {
    blocks_.push_back(std::unique_ptr<char[]>(new char[size]));
    at = blocks_.back().get();
  } else {
    if (size > left_) {  // the rest of the last block is left unused: a few hundred bytes in a quarter megabyte
      blocks_.push_back(std::unique_ptr<char[]>(new char[BLOCK]));
      free_ = blocks_.back().get();
      left_ = BLOCK;
    }
    at = free_;
    free_ += size;
    left_ -= size;
  }
  std::memcpy(at, text.data(), text.size());
  if (!more.empty()) std::memcpy(at + text.size(), more.data(), more.size());
  return {at, text.size()};
}

Entry PlanView::Read::entry(std::string_view text, const Json& json) {
  Entry entry;
  const std::string reason = read_entry(entry, json);
  const std::string_view kept = texts.keep(text);
  // An entry is a part of a plan answer, far below 4 GB.
  entry.text_ = kept.data();
  entry.text_size_ = static_cast<std::uint32_t>(kept.size());
  if (!reason.empty()) {
    auto found = reasons.find(reason);
    if (found == reasons.end()) found = reasons.insert(texts.keep(reason)).first;
    entry.reason_ = found->data();
    entry.reason_size_ = static_cast<std::uint32_t>(found->size());
  }
  return entry;
}

void PlanView::Read::sound(std::string_view text, const Json* ref) {
  if (ref != nullptr && ref->is_string()) {
    const std::string& name = ref->get_ref<const std::string&>();
    const std::string_view kept = texts.keep(name, text);
    audio.emplace_back(kept.data() + kept.size(), text.size());
    sound_refs.push_back(static_cast<std::uint32_t>(name.size()));
    return;
  }
  if (ref != nullptr) {
    other_refs.emplace_back(audio.size(), *ref);
    sound_refs.push_back(NOT_TEXT);
  }
  audio.push_back(texts.keep(text));
}

const Json* PlanView::keyed(const Json& item, const char* key, const char* what, std::optional<Problem>& problem) {
  if (problem) return nullptr;
  if (!item.is_object()) {
    problem = Problem{"TypeError", std::string(what) + " is not an object"};
    return nullptr;
  }
  const Json* value = find_member(item, key);
  if (value == nullptr) problem = Problem{"KeyError", std::string(what) + " has no '" + key + "'"};
  return value;
}

// The same reading as from the plan read whole, with no tree of the plan built: each item is written as its
// text and only the members read here are picked out of it.
void PlanView::read_document(Read& read, const halvane::json::Document& plan) {
  using Shape = halvane::json::Document::Shape;
  using Item = halvane::json::Document::Item;
  const auto listed = [&plan](const char* key, std::string& problem) {
    const Shape shape = plan.shape(key);
    if (shape == Shape::other) problem = std::string("the plan's ") + key + " is not a list";
    return shape == Shape::list;
  };
  if (listed("entries", read.entries_problem)) {
    static constexpr std::array<std::string_view, 3> PICKED = {"fire_at", "rule_id", "volume"};
    read.entries.reserve(plan.count("entries"));
    plan.for_each_item("entries", PICKED,
                       [&read](Item&& item) { read.entries.push_back(read.entry(item.text, item.picked)); });
  }
  if (listed("audio", read.audio_problem)) {
    static constexpr std::array<std::string_view, 1> PICKED = {"ref"};
    read.audio.reserve(plan.count("audio"));
    read.sound_refs.reserve(plan.count("audio"));
    plan.for_each_item("audio", PICKED, [&read](Item&& item) {
      read.sound(item.text, keyed(item.picked, "ref", SOUND, read.sounds_problem));
    });
  } else if (!read.audio_problem.empty()) {
    read.sounds_problem = Problem{"TypeError", read.audio_problem};
  }
  std::string speakers_problem;
  if (listed("speakers", speakers_problem)) {
    static constexpr std::array<std::string_view, 1> PICKED = {"id"};
    plan.for_each_item("speakers", PICKED, [&read](Item&& item) {
      if (const Json* id = keyed(item.picked, "id", SPEAKER, read.speakers_problem)) {
        read.speakers.emplace_back(*id, read.texts.keep(item.text));
      }
    });
  } else if (!speakers_problem.empty()) {
    read.speakers_problem = Problem{"TypeError", speakers_problem};
  }
}

void PlanView::read(Read& read, const store::HeldPlan& held) {
  const Json& plan = held.plan;
  read.object = plan.is_object();
  if (held.document) {
    read_document(read, *held.document);
  } else {
    std::string problem;
    if (const auto* items = block(plan, "entries", problem)) {
      read.entries.reserve(items->size());
      for (const Json& item : *items) read.entries.push_back(read.entry(item_text(item), item));
    } else {
      // A plan whose entries cannot be listed names no moment; its other blocks stay readable.
      read.entries_problem = problem;
    }
    problem.clear();
    if (const auto* items = block(plan, "audio", problem)) {
      read.audio.reserve(items->size());
      read.sound_refs.reserve(items->size());
      for (const Json& item : *items) read.sound(item_text(item), keyed(item, "ref", SOUND, read.sounds_problem));
    } else {
      read.audio_problem = problem;
      read.sounds_problem = Problem{"TypeError", problem};
    }
    problem.clear();
    if (const auto* items = block(plan, "speakers", problem)) {
      for (const Json& item : *items) {
        if (const Json* id = keyed(item, "id", SPEAKER, read.speakers_problem)) {
          read.speakers.emplace_back(*id, read.texts.keep(item_text(item)));
        }
      }
    } else {
      read.speakers_problem = Problem{"TypeError", problem};
    }
  }
  read.reasons = {};
  read.speakers.shrink_to_fit();
  read.sound_refs.shrink_to_fit();
  read.other_refs.shrink_to_fit();
  if (!held.digest) read.fingerprint = halvane::hash::sha256_hex(whole_text(held));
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
    if (!all[i].readable()) found.push_back(std::to_string(i) + ": " + std::string(all[i].unreadable()));
  }
  return found;
}

const std::vector<Entry>& PlanView::listed_entries() const {
  if (!read_->object) throw halvane::TypeError("the plan is not an object");
  if (!read_->entries_problem.empty()) throw halvane::TypeError(read_->entries_problem);
  return read_->entries;
}

const std::vector<std::string_view>& PlanView::audio() const {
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
  const Read& read = *read_;
  if (ref.is_string()) {
    const std::string_view wanted = ref.get_ref<const std::string&>();
    for (std::size_t i = 0; i < read.sound_refs.size(); ++i) {
      if (read.sound_refs[i] != Read::NOT_TEXT && read.ref_text(i) == wanted) return read_item(read.audio[i]);
    }
  } else {
    for (const auto& [index, item_ref] : read.other_refs) {
      if (item_ref == ref) return read_item(read.audio[index]);
    }
  }
  if (read.sounds_problem) raise(*read.sounds_problem);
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
  // `governing` answers an element of the list it is given, compared here by position. The list is made on the
  // loop that fires, at its full size at once: growing it item by item moved it a dozen times for a busy plan.
  std::size_t most = 0;
  for (const auto& view : held->views_) most += view->entries().size();
  held->governed_.reserve(most);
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
