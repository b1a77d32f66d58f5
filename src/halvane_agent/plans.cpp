#include "halvane_agent/plans.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <cstring>
#include <exception>
#include <utility>

#include "halvane/error_types.h"
#include "halvane/hash/sha256.h"
#include "halvane/json/document.h"
#include "halvane/json/member.h"
#include "halvane_agent/firing/play.h"
#include "halvane_agent/firing/speakers.h"

namespace halvane_agent::plans {

namespace {

using halvane::json::find_member;
using halvane::json::member_or_null;

// How the items of a keyed block are named in its errors.
constexpr const char* SOUND = "an item of the plan's audio";
constexpr const char* SPEAKER = "a speaker of the plan";

// Compact and in raw UTF-8, as the plan's digest-less fingerprint has always been taken.
constexpr halvane::json::DumpOptions ITEM_FORM{
    .sort_keys = false, .ensure_ascii = false, .item_separator = ",", .key_separator = ":"};

// The whole plan's text, from its document when the held plan carries one.
std::string whole_text(const store::HeldPlan& held) {
  return held.document ? held.document->dumps(ITEM_FORM) : halvane::json::dumps(held.plan, ITEM_FORM);
}

// The members each block's records are read from.
constexpr std::array<std::string_view, 9> ENTRY_MEMBERS = {
    "fire_at", "rule_id", "volume", "action", "skip", "audio_ref", "speaker_ids", "pending", "duration_s"};
constexpr std::array<std::string_view, 4> SOUND_MEMBERS = {"ref", "sha256", "url", "bytes"};
constexpr std::array<std::string_view, 7> SPEAKER_MEMBERS = {"id",         "platform", "name", "address",
                                                             "identifier", "model",    "capabilities"};

// A plan's length of a sound: finite and not negative, else 0.0.
double duration_of(const Json* value) {
  if (value == nullptr || !value->is_number()) return 0.0;
  const double seconds = value->get<double>();
  return std::isfinite(seconds) && seconds >= 0 ? seconds : 0.0;
}

// Why an entry names no moment (empty when it names one), with its rule and instant read into `moment`.
std::string read_rule_and_instant(Moment& moment, const Json& json) {
  if (!json.is_object()) return "the entry is not an object";
  const Json* fire_at = find_member(json, "fire_at");
  const Json* rule_id = find_member(json, "rule_id");
  if (fire_at == nullptr) return "the entry has no fire_at";
  if (rule_id == nullptr) return "the entry has no rule_id";
  try {
    moment.fire_at = halvane::time::parse_instant(*fire_at);
  } catch (const std::exception& error) {
    return std::string("fire_at: ") + error.what();
  }
  const auto uuid = rule_id->is_string() ? Uuid::parse(rule_id->get_ref<const std::string&>()) : std::nullopt;
  if (!uuid) return "rule_id is not a UUID";
  moment.rule_id = *uuid;
  // The volume is read now, as an order's is, so that a moment that could never play is named at once and the
  // plan's other moments fire.
  try {
    moment.volume = firing::volume_of(member_or_null(json, "volume"), "the entry's");
  } catch (const halvane::Error& error) {
    return error.what();
  }
  return {};
}

}  // namespace

// Reads a plan's blocks into a view's records: the speakers and the sounds first, so that each entry's ids and
// ref are found as it is read. Lives only while the plan is read.
struct Reader {
  explicit Reader(PlanView::Read& into) : read(into) {}
  PlanView::Read& read;
  // Texts kept so far that may repeat (refs, skips, reasons), each kept once.
  std::unordered_set<std::string_view> kept;
  // The last speaker of each id that is text; the others, in the plan's order, to compare as JSON.
  std::unordered_map<std::string, std::uint32_t> speaker_ids;
  std::vector<std::pair<Json, std::uint32_t>> other_speaker_ids;
  // The first sound of each ref that is text, up to the first item without one; the others likewise.
  std::unordered_map<std::string_view, std::uint32_t> sound_refs;
  std::vector<std::pair<Json, std::uint32_t>> other_sound_refs;
  bool refs_end = false;  // an item without a ref was met: no later item is found by its ref
  // Each distinct list of speaker ids, by its text.
  std::unordered_map<std::string, std::uint32_t> lists;

  // A text kept side by side with the view's others; `once` keeps an equal text only once.
  Text keep(std::string_view text, bool once = false);
  Member member(const Json* value, bool once);
  void speaker(const Json& item);
  void sound(const Json& item);
  Moment moment(const Json& json);
  std::uint32_t named(const Json& ids);
  std::uint32_t found_sound(const Json* ref) const;
};

// Texts kept one after another in blocks that never move once made: a text stays valid while the blocks live,
// and more blocks are added without copying what the others hold. A text larger than a block gets one of its own.
class ViewTexts {
 public:
  std::string_view keep(std::string_view text) {
    if (text.empty()) return {"", 0};
    char* at = nullptr;
    if (text.size() > BLOCK) {
      blocks_.push_back(std::unique_ptr<char[]>(new char[text.size()]));
      at = blocks_.back().get();
    } else {
      if (text.size() > left_) {  // the rest of the last block is left unused
        blocks_.push_back(std::unique_ptr<char[]>(new char[BLOCK]));
        free_ = blocks_.back().get();
        left_ = BLOCK;
      }
      at = free_;
      free_ += text.size();
      left_ -= text.size();
    }
    std::memcpy(at, text.data(), text.size());
    return {at, text.size()};
  }

 private:
  static constexpr std::size_t BLOCK = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;  // the unused end of the last block of BLOCK bytes
  std::size_t left_ = 0;
};

// The speakers one list of ids names.
struct NamedSpeakers {
  bool any = false;                  // the list names at least one id
  std::vector<std::uint32_t> found;  // the speakers found, in the list's order
};

struct PlanView::Read {
  ViewTexts texts;                // every Text of the records points into these
  bool object = true;           // whether the plan is an object at all
  std::vector<Moment> entries;
  std::string entries_problem;  // why "entries" could not be listed; empty when it could
  std::vector<Sound> sounds;
  std::string audio_problem;    // why "audio" could not be listed; empty when it could
  std::exception_ptr sounds_problem;  // the first item without a ref, or the block's own fault
  std::vector<Speaker> speakers;
  std::exception_ptr speakers_problem;  // the first speaker without an id, or the block's own fault
  std::vector<NamedSpeakers> named;           // the lists of speakers the entries name
  std::vector<std::exception_ptr> problems;  // why an entry's "fire_at" reads as no instant
  std::vector<std::uint32_t> by_instant;     // the readable entries' positions, by instant (then position)
  std::string fingerprint;  // the digest of the whole plan's text, taken only for a plan stored without one
};

Text Reader::keep(std::string_view text, bool once) {
  std::string_view kept_text;
  if (once) {
    auto found = kept.find(text);
    if (found == kept.end()) found = kept.insert(read.texts.keep(text)).first;
    kept_text = *found;
  } else {
    kept_text = read.texts.keep(text);
  }
  Text out;
  out.data_ = kept_text.data();
  out.size_ = static_cast<std::uint32_t>(kept_text.size());
  return out;
}

Member Reader::member(const Json* value, bool once) {
  Member out;
  if (value == nullptr) return out;
  if (value->is_null()) {
    out.shape = Shape::null;
  } else if (value->is_string()) {
    out.shape = Shape::text;
    out.text = keep(value->get_ref<const std::string&>(), once);
  } else {
    out.shape = value->is_array() ? Shape::list : Shape::other;
    out.text = keep(halvane::json::dumps(*value, ITEM_FORM), true);
  }
  return out;
}

void Reader::speaker(const Json& item) {
  const auto at = static_cast<std::uint32_t>(read.speakers.size());
  Speaker& speaker = read.speakers.emplace_back();
  try {
    speaker.target = firing::speaker_target(item);
  } catch (const halvane::Error&) {
    speaker.problem = std::current_exception();
  }
  // Past the first speaker without an id, every lookup fails with it: no later id is kept.
  if (read.speakers_problem) return;
  if (!item.is_object()) {
    read.speakers_problem = std::make_exception_ptr(halvane::TypeError(std::string(SPEAKER) + " is not an object"));
    return;
  }
  const Json* id = find_member(item, "id");
  if (id == nullptr) {
    read.speakers_problem = std::make_exception_ptr(halvane::json::missing_member("id", {.owner = SPEAKER}));
  } else if (id->is_string()) {
    speaker_ids.insert_or_assign(id->get<std::string>(), at);
  } else {
    other_speaker_ids.emplace_back(*id, at);
  }
}

void Reader::sound(const Json& item) {
  const auto at = static_cast<std::uint32_t>(read.sounds.size());
  Sound& sound = read.sounds.emplace_back();
  sound.object = item.is_object();
  const Json* ref = find_member(item, "ref");
  sound.ref = member(ref, true);
  sound.sha256 = member(find_member(item, "sha256"), true);
  sound.url = member_or_null(item, "url");
  sound.bytes = member_or_null(item, "bytes");
  if (refs_end) return;
  if (!item.is_object()) {
    read.sounds_problem = std::make_exception_ptr(halvane::TypeError(std::string(SOUND) + " is not an object"));
    refs_end = true;
  } else if (ref == nullptr) {
    read.sounds_problem = std::make_exception_ptr(halvane::json::missing_member("ref", {.owner = SOUND}));
    refs_end = true;
  } else if (ref->is_string()) {
    sound_refs.emplace(sound.ref.text.view(), at);  // the first wins
  } else {
    other_sound_refs.emplace_back(*ref, at);
  }
}

std::uint32_t Reader::found_sound(const Json* ref) const {
  static const Json null;
  const Json& wanted = ref != nullptr ? *ref : null;
  if (wanted.is_string()) {
    const auto found = sound_refs.find(wanted.get_ref<const std::string&>());
    return found == sound_refs.end() ? NONE : found->second;
  }
  for (const auto& [other, at] : other_sound_refs) {
    if (other == wanted) return at;
  }
  return NONE;
}

std::uint32_t Reader::named(const Json& ids) {
  // Lists of text ids (nearly every plan's) are told apart by their ids; any other by its JSON text.
  std::string key;
  bool all_text = true;
  for (const Json& id : ids) {
    if (!id.is_string()) {
      all_text = false;
      break;
    }
    key += id.get_ref<const std::string&>();
    key += '\0';
  }
  if (!all_text) key = "\x01" + ids.dump();
  const auto [place, fresh] = lists.emplace(std::move(key), static_cast<std::uint32_t>(read.named.size()));
  if (!fresh) return place->second;
  NamedSpeakers& named = read.named.emplace_back();
  named.any = !ids.empty();
  for (const Json& id : ids) {
    std::uint32_t at = NONE;
    if (id.is_string()) {
      if (const auto found = speaker_ids.find(id.get_ref<const std::string&>()); found != speaker_ids.end()) {
        at = found->second;
      }
    } else {
      for (const auto& [other, index] : other_speaker_ids) {
        if (other == id) at = index;  // the last wins
      }
    }
    if (at != NONE) named.found.push_back(at);
  }
  return place->second;
}

Moment Reader::moment(const Json& json) {
  Moment moment;
  const std::string reason = read_rule_and_instant(moment, json);
  if (!reason.empty()) moment.reason_ = keep(reason, true);
  moment.object = json.is_object();
  if (!moment.object) return moment;
  if (!reason.empty()) {
    // Read again as the readers of a sound's instant read it, so that its failure is theirs.
    try {
      moment.fire_at = halvane::time::parse_instant(
          halvane::json::required_member(json, "fire_at", {.owner = "a plan entry"}));
    } catch (const halvane::Error&) {
      moment.fire_at_problem_ = static_cast<std::uint32_t>(read.problems.size());
      read.problems.push_back(std::current_exception());
    }
  }
  if (const Json* action = find_member(json, "action")) {
    moment.action = *action == "announce"        ? Action::announce
                    : *action == "homekit_event" ? Action::homekit_event
                                                 : Action::other;
  }
  moment.skip = member(find_member(json, "skip"), true);
  const Json* ref = find_member(json, "audio_ref");
  moment.audio_ref = member(ref, true);
  moment.sound_ = found_sound(ref);
  moment.fire_at_given = member(find_member(json, "fire_at"), false);
  if (const Json* ids = find_member(json, "speaker_ids")) {
    moment.speaker_ids = member(ids, true).shape;
    if (ids->is_array()) moment.speakers_ = named(*ids);
  }
  moment.pending = halvane::json::truthy(member_or_null(json, "pending"));
  moment.duration_s = duration_of(find_member(json, "duration_s"));
  return moment;
}

Json Member::value() const {
  switch (shape) {
    case Shape::absent:
    case Shape::null:
      return nullptr;
    case Shape::text:
      return std::string(text.view());
    default:
      return halvane::json::parse(text.view(), text.view().size());
  }
}

void PlanView::read(Read& read, const store::HeldPlan& held) {
  Reader reader(read);
  const Json& plan = held.plan;
  read.object = plan.is_object();
  const auto problem_of = [](const char* key) { return std::string("the plan's ") + key + " is not a list"; };
  // Each block either from the held document, item by item with only the members read here picked out, or from
  // the plan read whole. `size` is told the block's length first, so that its records are made in place at once:
  // growing them item by item (and trimming them after) would hold a busy plan's records twice for a while.
  const auto each = [&held, &plan, &problem_of](const char* key, std::span<const std::string_view> members,
                                                std::string& problem, const std::function<void(std::size_t)>& size,
                                                const std::function<void(const Json&)>& take) {
    if (held.document) {
      using Shape = halvane::json::Document::Shape;
      const Shape shape = held.document->shape(key);
      if (shape == Shape::other) problem = problem_of(key);
      if (shape != Shape::list) return;
      size(held.document->count(key));
      held.document->for_each_item(key, members, [&take](halvane::json::Document::Item&& item) { take(item.picked); });
      return;
    }
    const Json* found = find_member(plan, key);
    if (found == nullptr || found->is_null()) return;
    if (!found->is_array()) {
      problem = problem_of(key);
      return;
    }
    size(found->size());
    for (const Json& item : *found) take(item);
  };
  std::string speakers_problem;
  each(
      "speakers", SPEAKER_MEMBERS, speakers_problem, [&read](std::size_t count) { read.speakers.reserve(count); },
      [&reader](const Json& item) { reader.speaker(item); });
  if (!speakers_problem.empty()) read.speakers_problem = std::make_exception_ptr(halvane::TypeError(speakers_problem));
  each(
      "audio", SOUND_MEMBERS, read.audio_problem, [&read](std::size_t count) { read.sounds.reserve(count); },
      [&reader](const Json& item) { reader.sound(item); });
  if (!read.audio_problem.empty()) read.sounds_problem = std::make_exception_ptr(halvane::TypeError(read.audio_problem));
  // A plan whose entries cannot be listed names no moment; its other blocks stay readable.
  each(
      "entries", ENTRY_MEMBERS, read.entries_problem, [&read](std::size_t count) { read.entries.reserve(count); },
      [&reader](const Json& item) { reader.read.entries.push_back(reader.moment(item)); });
  read.named.shrink_to_fit();
  for (std::uint32_t at = 0; at < read.entries.size(); ++at) {
    if (read.entries[at].readable()) read.by_instant.push_back(at);
  }
  std::ranges::stable_sort(read.by_instant, {}, [&read](std::uint32_t at) { return read.entries[at].fire_at; });
  if (!held.digest) read.fingerprint = halvane::hash::sha256_hex(whole_text(held));
}

PlanView::PlanView(const store::HeldPlan& plan)
    : revision_(plan.revision), handover_at_(plan.handover_at), confirmed_(plan.confirmed), digest_(plan.digest) {
  auto fresh = std::make_shared<Read>();
  read(*fresh, plan);
  entries_ = &fresh->entries;
  read_ = std::move(fresh);
}

PlanView::PlanView(const PlanView& read, const store::HeldPlan& state)
    : read_(read.read_),
      entries_(read.entries_),
      revision_(state.revision),
      handover_at_(state.handover_at),
      confirmed_(state.confirmed),
      digest_(state.digest) {}

std::vector<std::string> PlanView::unreadable() const {
  std::vector<std::string> found;
  if (!read_->entries_problem.empty()) found.push_back(read_->entries_problem);
  const auto& all = entries();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!all[i].readable()) found.push_back(std::to_string(i) + ": " + std::string(all[i].unreadable()));
  }
  return found;
}

std::vector<std::uint32_t> PlanView::readable_between(Instant from, std::optional<Instant> before) const {
  const std::vector<std::uint32_t>& order = read_->by_instant;
  const auto instant = [this](std::uint32_t at) { return (*entries_)[at].fire_at; };
  const auto first = std::ranges::lower_bound(order, from, {}, instant);
  const auto end = before ? std::ranges::lower_bound(order, *before, {}, instant) : order.end();
  if (end <= first) return {};
  std::vector<std::uint32_t> found(first, end);
  std::ranges::sort(found);
  return found;
}

const std::vector<Moment>& PlanView::listed_entries() const {
  if (!read_->object) throw halvane::TypeError("the plan is not an object");
  if (!read_->entries_problem.empty()) throw halvane::TypeError(read_->entries_problem);
  return *entries_;
}

const std::vector<Sound>& PlanView::sounds() const {
  if (!read_->object) throw halvane::TypeError("the plan is not an object");
  if (!read_->audio_problem.empty()) throw halvane::TypeError(read_->audio_problem);
  return read_->sounds;
}

std::vector<const Speaker*> PlanView::speakers(const Moment& moment) const {
  std::vector<const Speaker*> found;
  if (moment.speakers_ == NONE) return found;
  const NamedSpeakers& named = read_->named[moment.speakers_];
  if (named.any && read_->speakers_problem) std::rethrow_exception(read_->speakers_problem);
  found.reserve(named.found.size());
  for (const std::uint32_t at : named.found) found.push_back(&read_->speakers[at]);
  return found;
}

const Sound* PlanView::sound(const Moment& moment) const {
  if (moment.sound_ != NONE) return &read_->sounds[moment.sound_];
  if (read_->sounds_problem) std::rethrow_exception(read_->sounds_problem);
  return nullptr;
}

Instant PlanView::instant(const Moment& moment) const {
  if (moment.fire_at_problem_ != NONE) std::rethrow_exception(read_->problems[moment.fire_at_problem_]);
  return moment.fire_at;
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
    const Moment& entry = moment.at();
    if (entry.rule_id == rule_id && std::chrono::floor<std::chrono::seconds>(entry.fire_at) == second) return moment;
  }
  return std::nullopt;
}

std::vector<std::size_t> HeldPlans::governed_between(Instant from, Instant to) const {
  std::vector<std::size_t> positions;
  if (to < from) return positions;
  const auto first = std::ranges::lower_bound(by_instant_, std::pair{from, std::size_t{0}});
  const auto end = std::ranges::upper_bound(by_instant_, std::pair{to, std::numeric_limits<std::size_t>::max()});
  for (auto it = first; it != end; ++it) positions.push_back(it->second);
  std::ranges::sort(positions);
  return positions;
}

std::shared_ptr<const PlanView> Views::reuse(const store::HeldPlan& plan) const {
  auto same = [&plan](const std::shared_ptr<const PlanView>& view) -> bool {
    if (!view || view->revision() != plan.revision) return false;
    if (view->digest() && plan.digest) return *view->digest() == *plan.digest;
    return view->same_plan(plan);
  };
  std::shared_ptr<const PlanView> found;
  if (last_) {
    for (const auto& view : last_->views_) {
      if (same(view)) found = view;
    }
  }
  if (!found && same(prepared_)) found = prepared_;
  for (const auto& view : pinned_) {
    if (!found && same(view)) found = view;
  }
  if (!found) return nullptr;
  if (found->handover_at() == plan.handover_at && found->confirmed() == plan.confirmed) return found;
  return std::make_shared<const PlanView>(*found, plan);
}

namespace {

// The instants a held plan can govern a moment at, as store::governing decides: from the earliest hand-over of the
// plan and those acknowledged after it (before it none of them is chosen by time, so neither is the plan), and
// before the earliest hand-over from the first confirmed plan acknowledged after it on (from then on that one or a
// later one is chosen, and the walk back ends at it). No instant for a plan that none hands over to.
struct Stretch {
  Instant from = Instant::max();
  std::optional<Instant> before;
};

std::vector<Stretch> stretches_of(const std::vector<store::HeldPlan>& acknowledged) {
  std::vector<Stretch> stretches(acknowledged.size());
  std::optional<Instant> earliest;           // the earliest hand-over of the plans after the one looked at
  std::optional<Instant> confirmed_earliest;  // the same from the first confirmed plan after it on
  for (std::size_t p = acknowledged.size(); p-- > 0;) {
    const store::HeldPlan& plan = acknowledged[p];
    if (plan.handover_at && (!earliest || *plan.handover_at < *earliest)) earliest = plan.handover_at;
    if (earliest) stretches[p].from = *earliest;
    stretches[p].before = confirmed_earliest;
    if (plan.confirmed) confirmed_earliest = earliest;
  }
  return stretches;
}

}  // namespace

std::shared_ptr<const HeldPlans> Views::of(const std::vector<store::HeldPlan>& acknowledged) {
  std::vector<std::shared_ptr<const PlanView>> views;
  views.reserve(acknowledged.size());
  for (const store::HeldPlan& plan : acknowledged) {
    auto view = reuse(plan);
    if (!view) view = std::make_shared<const PlanView>(plan);
    views.push_back(std::move(view));
  }
  pinned_.clear();
  // A view is reused only for the same plan (revision and digest, or the same document) in the same state
  // (hand-over and confirmation), which is all `governing` reads of a plan: the same views in the same order
  // govern the same moments. A plan added, dropped, changed or acknowledged anew brings another view.
  if (last_ && last_->views_ == views) return last_;
  auto held = std::make_shared<HeldPlans>();
  held->views_ = std::move(views);
  // Which plan governs a moment depends only on the plans and the moment, so it is worked out once per read;
  // `governing` answers an element of the list it is given, compared here by position. The list is made on the
  // loop that fires, at its full size at once: growing it item by item moved it a dozen times for a busy plan.
  // Only the entries within a plan's stretch are looked up: a plan taken every few seconds keeps dozens held for
  // their last two minutes, each of thousands of moments, and walking all of them delayed the moment due.
  const std::vector<Stretch> stretches = stretches_of(acknowledged);
  std::vector<std::vector<std::uint32_t>> candidates(held->views_.size());
  std::size_t most = 0;
  for (std::size_t p = 0; p < held->views_.size(); ++p) {
    candidates[p] = held->views_[p]->readable_between(stretches[p].from, stretches[p].before);
    most += candidates[p].size();
  }
  held->governed_.reserve(most);
  for (std::size_t p = 0; p < held->views_.size(); ++p) {
    const PlanView& view = *held->views_[p];
    const auto& entries = view.entries();
    for (const std::uint32_t i : candidates[p]) {
      const store::HeldPlan* governs = store::governing(acknowledged, entries[i].fire_at, entries[i].rule_id);
      if (governs == &acknowledged[p]) held->governed_.push_back(Governed{&view, i});
    }
  }
  held->by_instant_.reserve(held->governed_.size());
  for (std::size_t position = 0; position < held->governed_.size(); ++position) {
    held->by_instant_.emplace_back(held->governed_[position].at().fire_at, position);
  }
  std::ranges::sort(held->by_instant_);
  last_ = held;
  return held;
}

std::vector<store::ViewedPlan> Views::viewed() {
  pinned_ = last_ ? last_->views_ : std::vector<std::shared_ptr<const PlanView>>{};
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
