#include "halvane_agent/firing/firer.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "halvane/error_types.h"
#include "halvane/errors.h"
#include "halvane/json/member.h"
#include "halvane/logging.h"
#include "halvane/redact.h"
#include "halvane_agent/media_server.h"

namespace halvane_agent::firing {

namespace async = halvane::async;
namespace delivery = halvane::delivery;
using halvane::json::Json;
using halvane::json::truthy;
using halvane::time::Instant;
using halvane::time::Uuid;
using halvane::time::utc_text;

namespace {

using log = halvane::logging::ModuleLogger<"halvane_agent.firing">;

// Seconds of the firer's clock, in either direction, after which the plans held in memory are read again.
constexpr std::chrono::seconds PLANS_REREAD{60};

Instant::duration span(auto duration) { return std::chrono::duration_cast<Instant::duration>(duration); }

// A journal status from a planned skip: its text, or the JSON text of any other value.
std::string status_text(const plans::Member& skip) { return std::string(skip.text.view()); }

std::string text_of(store::Status status) { return std::string(store::to_text(status)); }

}  // namespace

Json Firer::Outcome::results() const {
  if (!note) return json_list(played.results);
  Json results = Json::array();
  results.push_back(std::visit([](const auto& one) { return one.to_json(); }, *note));
  return results;
}

Firer::Firer(const config::AgentConfig& config, store::Store& store, UrlFor url_for, Speakers& speakers,
             Refinds& refinds, FirerOptions options)
    : config_(config),
      store_(store),
      url_for_(std::move(url_for)),
      speakers_(speakers),
      refinds_(refinds),
      play_(std::move(options.play)),
      settings_(std::move(options.settings)),
      press_(std::move(options.press)),
      clock_(options.clock != nullptr ? *options.clock : async::system_clock()),
      sleep_(std::move(options.sleep)),
      capabilities_(options.capabilities),
      clock_trusted_(std::move(options.clock_trusted)),
      ask_clock_trusted_(std::move(options.ask_clock_trusted)),
      views_(options.views ? std::move(options.views) : std::make_shared<plans::Views>()),
      memory_return_(options.memory_return),
      freeing_read_(std::move(options.freeing_read)) {
  if (!sleep_) sleep_ = [](double seconds) { return async::sleep(seconds); };
}

std::size_t Firer::playing() const { return playing_ ? playing_->running() : 0; }

// ---- The loop ------------------------------------------------------------------------------------------------
async::Awaitable<void> Firer::run() {
  std::exception_ptr ended;
  try {
    co_await recover();
    for (;;) {
      co_await tick();
      co_await sleep_(TICK_S);
    }
  } catch (...) {  // a cancellation or a failure alike: the plays are ended first, then it goes on
    ended = std::current_exception();
  }
  ahead_.release();  // no pass follows to find its moment due
  // A cancelled play leaves its row `started` for the next recovery; none is left running unowned.
  if (playing_) {
    playing_->cancel_all();
    co_await playing_->join_all();
  }
  std::rethrow_exception(ended);
}

async::Awaitable<void> Firer::settle() {
  if (playing_) co_await playing_->join_all();
}

void Firer::plays_on(async::Executor executor) {
  if (!playing_) playing_.emplace(std::move(executor));
}

void Firer::spawn(std::function<async::Awaitable<void>()> play) {
  // Only called from the firer's own coroutines, which have made the set on the loop's executor.
  playing_->start("moment", std::move(play));
}

// Moments before it are past deciding: a pass forgets them.
Instant Firer::horizon(Instant now) { return now - span(REPORT_WINDOW) - span(FIRE_WINDOW); }

void Firer::forget_old(Instant now) {
  const Instant horizon = Firer::horizon(now);
  std::erase_if(decided_, [horizon](const Key& key) { return key.fire_at < horizon; });
  untrusted_said_.forget_before(horizon);
}

async::Awaitable<void> Firer::tick() {
  plays_on(co_await boost::asio::this_coro::executor);
  // The way the pass before opened for a moment of this pass's second: it holds the background back until this
  // pass has made each due moment's own, and the pass's statements go through it (they are on that moment's way).
  store::Store::Way ahead = std::move(ahead_);
  // The way of the first moment still to come is opened now, from the plans read last, so that it comes into force
  // at its instant however long this pass takes (a plan read again after one is taken); the pass's end opens it
  // again from the plans it reads. Until this pass's own moment, its statements are on that moment's way.
  if (read_last_) ahead_ = way_ahead(*read_last_, clock_.now());
  const std::shared_ptr<const plans::HeldPlans> held = co_await held_plans(ahead.holds() ? ahead : ahead_);
  const Instant now = clock_.now();
  std::optional<bool> trusted;  // asked once a pass, when a moment first needs it: its owner keeps it fresh
  if (!unwritten_.empty() || !waiting_for_clock_.empty()) co_await catch_up(held, ahead, trusted);
  // Only the moments this pass can decide: one still to come waits, and one before the horizon would be forgotten
  // at the pass's end whatever it decided.
  for (const std::size_t position : held->governed_between(horizon(now), now)) {
    const plans::Governed& moment = held->governed()[position];
    const plans::Moment& entry = moment.at();
    if (decided_.contains(Key{entry.rule_id, entry.fire_at})) continue;
    if (!trusted) trusted = clock_trusted();  // as the clock stood at the pass's instant, before any wait
    if (now < entry.fire_at + span(FIRE_WINDOW)) {
      co_await decide_due(held, moment, *trusted);
    } else {
      co_await decide_passed(entry, now, *trusted, ahead);
    }
  }
  forget_old(now);
  ahead_ = way_ahead(*held, now);
}

async::Awaitable<void> Firer::catch_up(std::shared_ptr<const plans::HeldPlans> held, store::Store::Way& ahead,
                                       std::optional<bool>& trusted) {
  // The kept records and the rows waiting for the clock are the background's: the ways ahead would hold them back.
  ahead.release();
  ahead_.release();
  if (!unwritten_.empty()) co_await write_kept();
  if (!waiting_for_clock_.empty()) {
    trusted = clock_trusted();
    if (*trusted) co_await judge_waiting(std::move(held));
  }
}

async::Awaitable<void> Firer::decide_due(std::shared_ptr<const plans::HeldPlans> held, const plans::Governed& moment,
                                         bool trusted) {
  const plans::Moment& entry = moment.at();
  const Key key{entry.rule_id, entry.fire_at};
  // From here to its play the moment's statements go before the background's (a plan being taken meanwhile).
  store::Store::Way way = store_.make_way();
  // The journal first: a moment it holds (played before a restart) is decided whatever the clock says, and is not
  // one held back for the clock.
  const auto row = co_await store_.entry(entry.rule_id, entry.fire_at, way);
  if (row) {
    decided_.insert(key);
    co_return;
  }
  if (!trusted) {
    untrusted_said_.say_untrusted(store::Moment{key.rule_id, key.fire_at});
    co_return;
  }
  decided_.insert(key);
  auto on_its_way = std::make_shared<store::Store::Way>(std::move(way));
  spawn([this, held, moment, on_its_way]() { return fire(held, moment, std::move(*on_its_way)); });
}

async::Awaitable<void> Firer::decide_passed(const plans::Moment& entry, Instant now, bool trusted,
                                            const store::Store::Way& ahead) {
  const Key key{entry.rule_id, entry.fire_at};
  // A moment held back for the clock through its window was missed for the clock, not for want of a running hub,
  // however the clock stands when its row is written.
  const bool held_back = untrusted_said_.said(store::Moment{key.rule_id, key.fire_at});
  const bool reportable = now - entry.fire_at <= span(REPORT_WINDOW);
  if (!trusted) {
    // An untrusted clock journals no passed moment as missed, nor forgets one as too old: a clock running ahead
    // would do so to moments still to come. A moment it held back is the one exception once it reaches the end of
    // the report window, lest it go unrecorded while the clock stays untrusted.
    if (!held_back || now - entry.fire_at < span(REPORT_WINDOW)) co_return;
  } else if (!reportable) {
    decided_.insert(key);
    co_return;
  }
  const auto row = co_await store_.entry(entry.rule_id, entry.fire_at, ahead);
  decided_.insert(key);
  if (!row) co_await passed(entry, trusted && !held_back);
}

store::Store::Way Firer::way_ahead(const plans::HeldPlans& held, Instant now) const {
  // The first moment still to come: its way comes into force WAY_AHEAD_S before its instant, on the machine's own
  // clock, whatever the passes are doing then, and a background transaction begun before then has ended by the
  // instant (the store holds back one it expects to last longer).
  const auto seen = span(std::chrono::duration<double>(WAY_OPENED_AHEAD_S));
  for (const std::size_t position : held.governed_between(now, now + seen)) {
    const plans::Moment& entry = held.governed()[position].at();
    if (entry.fire_at <= now || decided_.contains(Key{entry.rule_id, entry.fire_at})) continue;
    const std::chrono::duration<double> until = entry.fire_at - clock_.now();
    return store_.make_way(until.count() - store::WAY_AHEAD_S);
  }
  return {};
}

// ---- Plans -----------------------------------------------------------------------------------------------
async::Awaitable<std::shared_ptr<const plans::HeldPlans>> Firer::held_plans(const store::Store::Way& way) {
  const Instant now = clock_.now();
  const bool stale =
      !plans_read_at_ || (now > *plans_read_at_ ? now - *plans_read_at_ : *plans_read_at_ - now) >= span(PLANS_REREAD);
  if (plans_ && !stale) co_return plans_;
  store::HeldAndLatest read = co_await store_.acknowledged_and_latest(views_->viewed(), way);
  const std::shared_ptr<const Json> latest = std::move(read.latest);
  std::vector<store::HeldPlan> acknowledged = std::move(read.acknowledged);
  if (!in_memory_.empty()) co_await lay_in_memory(acknowledged);
  std::shared_ptr<const plans::HeldPlans> held = views_->of(acknowledged);
  plans_ = held;
  read_last_ = held;
  // The plans just read are not kept (their views are). One read whole (its lists of items with it) is freed on a
  // worker rather than the loop, and its pages go back rather than stay with the hub; a plan whose view was kept
  // comes as its small head alone, which is let go of here (the minutely reading of a hub at rest).
  const bool read_whole = std::ranges::any_of(acknowledged, [](const store::HeldPlan& plan) {
    return halvane::json::find_member(plan.plan, "entries") != nullptr;
  });
  if (read_whole) {
    co_await async::free_off_loop(std::move(acknowledged), freeing_read_);
    if (memory_return_ != nullptr) memory_return_->ask();
  }
  say_unreadable(*held);
  std::optional<Instant> dnd;
  if (latest && !latest->is_null()) dnd = quiet_until(*latest);
  dnd_until_ = dnd;
  plans_read_at_ = now;
  co_return held;
}

async::Awaitable<void> Firer::lay_in_memory(std::vector<store::HeldPlan>& acknowledged) {
  // Copied: a later call may replace the lists while the plan is read.
  const AcknowledgedInMemory in_memory = in_memory_;
  const AcknowledgedInMemory::PlanOf plan_of =
      [this](const store::HeldPlan& held) -> async::Awaitable<std::optional<store::HeldPlan>> {
    if (held.confirmed && views_->kept(held)) co_return held;  // read already: its head finds its view
    // The plan is held as fetched: laid from its own row, which stays beside any revision fetched after it (the
    // head alone has no moments).
    std::optional<store::HeldPlan> row = co_await store_.plan(held.revision);
    co_return row ? std::move(*row) : held;
  };
  co_await in_memory.lay_over(acknowledged, plan_of);
}

std::optional<Instant> Firer::quiet_until(const Json& latest) {
  try {
    return plans::dnd_until(latest);
  } catch (const halvane::Error& error) {
    // One bad field must not keep every moment from firing: it counts as no quiet time, named once per revision.
    const Json revision = latest.is_object() ? latest.value("revision", Json()) : Json();
    if (dnd_unreadable_said_.insert(revision.dump()).second) {
      log().error("agent.plan_field_unreadable",
                  {{"revision", revision}, {"field", "home.dnd_until"}, {"error", halvane::logging::failure_message(error)}});
    }
    return std::nullopt;
  }
}

void Firer::say_unreadable(const plans::HeldPlans& held) {
  for (const auto& view : held.views()) {
    if (!unreadable_said_.insert(view->revision()).second) continue;
    std::vector<std::string> unreadable = view->unreadable();
    if (unreadable.empty()) continue;
    // The plan's other moments fire; these are named once per revision so that the fault is seen.
    Json entries = Json::array();
    for (auto& text : unreadable) entries.push_back(std::move(text));
    log().error("agent.plan_entries_unreadable", {{"revision", view->revision()}, {"entries", std::move(entries)}});
  }
}

// ---- Clock trust -----------------------------------------------------------------------------------------
bool Firer::clock_trusted() const { return !clock_trusted_ || clock_trusted_(); }

// ---- A due moment ----------------------------------------------------------------------------------------
async::Awaitable<void> Firer::fire(std::shared_ptr<const plans::HeldPlans> held, plans::Governed moment,
                                   store::Store::Way way) {
  const plans::Moment& entry = moment.at();
  const Instant now = clock_.now();
  std::optional<std::string> skip;
  if (!entry.skip.none()) skip = status_text(entry.skip);
  if (!entry.skip.is(store::to_text(store::Status::SKIPPED_AWAY)) && dnd_until_ && *dnd_until_ > now) {
    skip = text_of(store::Status::SKIPPED_DND);
  }
  const Key key{entry.rule_id, entry.fire_at};
  if (skip) {
    way.release();  // nothing plays
    const std::string& status = *skip;
    co_await record(key, status, Json::array(), now);
    log().info("agent.moment_skipped",
               {{"rule_id", entry.rule_id.text()}, {"fire_at", utc_text(entry.fire_at)}, {"status", status}});
    co_return;
  }
  // Committed before anything is looked up or played: a moment with a row is never played again by a tick.
  // A store that cannot take the row (a full disk) must not silence the moment: it plays all the same, and the
  // row waits in memory for the store.
  bool refused = false;
  try {
    const bool started = co_await store_.start(entry.rule_id, entry.fire_at, way);
    if (!started) co_return;
  } catch (const store::DatabaseError& error) {
    keep(key, Unwritten{.stage = Unwritten::Stage::start}, error);
    refused = true;
  }
  try {
    co_await carry_out(std::move(held), moment, std::move(way));
  } catch (...) {  // a cancelled play of a moment the journal never held: the next pass judges it afresh
    const auto kept = refused ? unwritten_.find(key) : unwritten_.end();
    if (kept != unwritten_.end() && !kept->second.status) {
      if (kept->second.stage == Unwritten::Stage::start) decided_.erase(key);
      unwritten_.erase(kept);
    }
    throw;
  }
}

async::Awaitable<void> Firer::carry_out(std::shared_ptr<const plans::HeldPlans> held, plans::Governed moment,
                                        store::Store::Way way) {
  const plans::Moment& entry = moment.at();
  std::optional<Outcome> result;
  try {
    result.emplace(co_await outcome(*moment.plan, entry, way));
  } catch (const std::exception& error) {  // Cancelled is no std::exception: it passes and leaves the row started
    // An operation aborted because this play is being cancelled is that cancellation.
    if (async::current_task().cancel_requested()) throw;
    log().exception("agent.moment_crashed", {{"rule_id", entry.rule_id.text()}, {"fire_at", utc_text(entry.fire_at)}});
    result.emplace(Outcome{
        .status = store::Status::FAILED,
        .note = MomentNote{.code = halvane::ErrorCode::SPEAKER_PLAY_FAILED, .error = halvane::kind_of(error)}});
  }
  way.release();  // however the moment ended before its play
  // Kept before the final status: the reconciler reads a moment's re-finds when it sends the finished row.
  if (const std::vector<RefindEntry>& learnt = result->played.refinds; !learnt.empty()) {
    std::vector<Json> refinds;
    refinds.reserve(learnt.size());
    for (const RefindEntry& refind : learnt) refinds.push_back(refind.to_json());
    try {
      co_await refinds_.add(entry.rule_id, entry.fire_at, std::move(refinds));
    } catch (const store::DatabaseError& error) {  // the outcome matters more than what a re-find learnt
      log().warning("agent.refinds_unkept",
                    {{"rule_id", entry.rule_id.text()}, {"fire_at", utc_text(entry.fire_at)}, {"error", halvane::logging::failure_message(error)}});
    }
  }
  Json results = result->results();
  const std::size_t count = results.size();
  const Instant completed = clock_.now();
  co_await finish(Key{entry.rule_id, entry.fire_at}, result->status, std::move(results), completed);
  log().info("agent.moment_fired", {{"rule_id", entry.rule_id.text()},
                                    {"fire_at", utc_text(entry.fire_at)},
                                    {"status", text_of(result->status)},
                                    {"speakers", count}});
  (void)held;  // keeps the plan the entry points into alive until the row is finished
}

async::Awaitable<Firer::Outcome> Firer::outcome(const plans::PlanView& plan, const plans::Moment& entry,
                                                store::Store::Way& way) {
  // Only a readable entry falls due: it is an object with a rule that is a UUID.
  if (entry.action == plans::Action::absent) throw halvane::json::missing_member("action", {.owner = "a plan entry"});
  if (entry.action == plans::Action::homekit_event) co_return co_await pressed(entry, way);
  std::vector<delivery::SpeakerTarget> targets = targets_of(plan, entry);
  if (targets.empty()) {
    co_return Outcome{.status = store::Status::NO_SPEAKERS, .note = MomentNote{.code = halvane::ErrorCode::RULE_NO_SPEAKERS}};
  }
  std::string sha256;
  const std::optional<store::AudioFile> file = co_await sound_file(plan, entry, way, sha256);
  if (!file) {
    const char* reason = entry.pending ? "pending" : "not_held";
    co_return Outcome{.status = store::Status::FAILED,
                      .note = MomentNote{.code = halvane::ErrorCode::AUDIO_NOT_FOUND, .reason = reason}};
  }
  SoundUrl address = co_await sound_url(sha256, file->path, targets);
  if (address.unavailable) {
    co_return Outcome{.status = store::Status::FAILED,
                      .note = MomentNote{.code = halvane::ErrorCode::SPEAKER_PLAY_FAILED, .error = *address.unavailable}};
  }
  // A moment of the plan is never cut short and belongs to no order.
  PlayOptions options{.volume = entry.volume,
                      .duration_s = entry.duration_s,
                      .speakers = speakers_,
                      .play = play_,
                      .config = config_,
                      .settings = settings_,
                      .capabilities = capabilities_ != nullptr ? capabilities_->current() : std::nullopt};
  way.release();  // on its way no more: the plays begin
  Played played = co_await play_on(std::move(targets), std::move(address.url), std::move(options));
  const store::Status status = status_of(played.results);
  co_return Outcome{.status = status, .played = std::move(played)};
}

async::Awaitable<Firer::Outcome> Firer::pressed(const plans::Moment& entry, store::Store::Way& way) {
  way.release();  // the bridge's press goes by no statement
  PressAnswer answer;
  if (press_) {
    answer = co_await press_(entry.rule_id);
  } else {
    answer = bridge_down();
  }
  const bool delivered = answer.status == PressStatus::DELIVERED;
  co_return Outcome{.status = delivered ? store::Status::PLAYED : store::Status::PARTIAL, .note = answer};
}

std::vector<delivery::SpeakerTarget> Firer::targets_of(const plans::PlanView& plan, const plans::Moment& entry) {
  if (entry.speaker_ids == plans::Shape::text || entry.speaker_ids == plans::Shape::other) {
    throw halvane::TypeError("a plan entry's speaker_ids is not a list");
  }
  std::vector<delivery::SpeakerTarget> targets;
  for (const plans::Speaker* speaker : plan.speakers(entry)) {
    if (speaker->problem) std::rethrow_exception(speaker->problem);
    targets.push_back(speakers_.target(*speaker->target));
  }
  return targets;
}

async::Awaitable<std::optional<store::AudioFile>> Firer::sound_file(const plans::PlanView& plan,
                                                                   const plans::Moment& entry,
                                                                   const store::Store::Way& way, std::string& sha256) {
  const plans::Sound* sound = plan.sound(entry);
  if (sound == nullptr) co_return std::nullopt;
  // A sound is found by its ref only when it is an object.
  if (sound->sha256.shape == plans::Shape::absent) throw halvane::json::missing_member("sha256", {.owner = "a plan entry"});
  if (sound->sha256.shape != plans::Shape::text) throw halvane::TypeError("a plan sound's sha256 is not text");
  sha256 = sound->sha256.text;
  co_return co_await store_.audio(sha256, way);
}

async::Awaitable<Firer::SoundUrl> Firer::sound_url(
    std::string sha256, std::filesystem::path path, const std::vector<delivery::SpeakerTarget>& targets) {
  std::vector<std::optional<std::string>> addresses;
  addresses.reserve(targets.size());
  for (const auto& target : targets) addresses.push_back(target.address);
  // Hashing the file (and starting the server) must not hold up the loop that fires the other moments, nor wait
  // behind a busy program: it is on the moment's way to its play.
  SoundUrl address;
  try {
    auto ask = [this, sha256 = std::move(sha256), path = std::move(path), addresses] {
      return url_for_(sha256, path, addresses);
    };
    address.url = co_await async::offload(std::move(ask), async::WorkerPool::at_hand);
  } catch (const media_server::MediaUnavailableError& error) {
    address.unavailable = error.what();
  }
  co_return address;
}

// ---- A passed moment -------------------------------------------------------------------------------------
async::Awaitable<void> Firer::passed(const plans::Moment& entry, bool trusted) {
  const Uuid rule_id = entry.rule_id;
  const Instant fire_at = entry.fire_at;
  store::Status status = store::Status::MISSED;
  Json results = Json::array();
  if (entry.skip.is(store::to_text(store::Status::SKIPPED_QUIET))) {
    status = store::Status::SKIPPED_QUIET;
  } else {
    const MomentNote note = trusted ? MomentNote{.reason = "agent_not_running"} : untrusted_result();
    results.push_back(note.to_json());
  }
  const Instant completed = clock_.now();
  bool wrote = false;
  try {
    Json written = results;
    wrote = co_await store_.record(rule_id, fire_at, text_of(status), std::move(written), completed);
  } catch (const store::DatabaseError& error) {
    keep(Key{rule_id, fire_at},
         Unwritten{.status = text_of(status), .results = std::move(results), .completed_at = completed}, error);
    co_return;
  }
  if (!wrote) co_return;
  log().warning(
      "agent.moment_missed",
      {{"rule_id", rule_id.text()},
       {"fire_at", utc_text(fire_at)},
       {"status", text_of(status)},
       {"clock_trusted", trusted}});
}

// ---- Recovery --------------------------------------------------------------------------------------------
async::Awaitable<void> Firer::recover() {
  plays_on(co_await boost::asio::this_coro::executor);
  const store::Store::Way none;  // no moment is on its way yet
  const std::shared_ptr<const plans::HeldPlans> held = co_await held_plans(none);
  const std::vector<store::JournalRow> rows = co_await store_.unfinished();
  // Asked once, before the rows are judged: at start no background answer exists yet.
  bool trusted = clock_trusted();
  if (!rows.empty() && ask_clock_trusted_) {
    halvane::async::Awaitable<bool> asking = ask_clock_trusted_();
    trusted = co_await std::move(asking);
  }
  waiting_for_clock_.clear();
  for (const store::JournalRow& row : rows) {
    decided_.insert(Key{row.rule_id, row.fire_at});
    if (!held->find(row.rule_id, row.fire_at)) {
      co_await expire(row.rule_id, row.fire_at, row.attempts, "not_in_plan");
      continue;
    }
    // An untrusted clock decides nothing but "not yet due": the row stays open, its attempts uncounted, for the
    // first pass that finds the clock trusted (or the next start).
    if (!trusted) {
      untrusted_said_.say_untrusted(store::Moment{row.rule_id, row.fire_at});
      waiting_for_clock_.push_back(row);
      continue;
    }
    co_await judge(held, row);
  }
}

async::Awaitable<void> Firer::judge_waiting(std::shared_ptr<const plans::HeldPlans> held) {
  while (!waiting_for_clock_.empty()) {
    const store::JournalRow row = waiting_for_clock_.front();
    // Judged against the plans held now: a newer plan may no longer hold the moment.
    if (!held->find(row.rule_id, row.fire_at)) {
      co_await expire(row.rule_id, row.fire_at, row.attempts, "not_in_plan");
    } else {
      co_await judge(held, row);
    }
    waiting_for_clock_.erase(waiting_for_clock_.begin());
  }
}

async::Awaitable<void> Firer::judge(std::shared_ptr<const plans::HeldPlans> held, store::JournalRow row) {
  const Instant now = clock_.now();
  if (now >= row.fire_at + span(FIRE_WINDOW)) {
    co_await expire(row.rule_id, row.fire_at, row.attempts, "window_passed");
    co_return;
  }
  const std::int64_t attempts = co_await store_.retry(row.rule_id, row.fire_at);
  if (attempts > ANNOUNCE_ATTEMPTS) {
    co_await expire(row.rule_id, row.fire_at, row.attempts, "attempts_spent");
    co_return;
  }
  log().info("agent.moment_retried",
             {{"rule_id", row.rule_id.text()}, {"fire_at", utc_text(row.fire_at)}, {"attempt", attempts}});
  // The replay plays at once with the entry of the plan that governs the moment now; skips are not looked at.
  const plans::Governed moment = *held->find(row.rule_id, row.fire_at);
  spawn([this, held, moment]() { return carry_out(held, moment, store_.make_way()); });
}

async::Awaitable<void> Firer::expire(Uuid rule_id, Instant fire_at, std::int64_t attempts, std::string reason) {
  Json results = Json::array();
  results.push_back(
      MomentNote{.code = halvane::ErrorCode::FIRING_EXPIRED, .reason = reason, .attempts = attempts}.to_json());
  const Instant completed = clock_.now();
  co_await store_.finish(rule_id, fire_at, text_of(store::Status::FAILED), std::move(results), completed);
  log().warning("agent.moment_expired", {{"rule_id", rule_id.text()},
                                         {"fire_at", utc_text(fire_at)},
                                         {"reason", reason},
                                         {"code", halvane::ErrorCode::FIRING_EXPIRED}});
}

// ---- Journal writes the store refused --------------------------------------------------------------------
void Firer::keep(Key key, Unwritten unwritten, const std::exception& error) {
  const bool first = !unwritten_.contains(key);
  unwritten_[key] = std::move(unwritten);
  if (!first) return;
  log().error("agent.moment_unrecorded",
              {{"rule_id", key.rule_id.text()},
               {"fire_at", utc_text(key.fire_at)},
               {"error", halvane::logging::failure_message(error)},
               {"next", "the record is kept in memory and written once the store takes it"}});
}

async::Awaitable<void> Firer::record(Key key, std::string status, Json results, Instant completed_at) {
  try {
    Json written = results;
    co_await store_.record(key.rule_id, key.fire_at, status, std::move(written), completed_at);
  } catch (const store::DatabaseError& error) {
    keep(key, Unwritten{.status = std::move(status), .results = std::move(results), .completed_at = completed_at},
         error);
  }
}

async::Awaitable<void> Firer::finish(Key key, store::Status outcome, Json results, Instant completed_at) {
  std::string status = text_of(outcome);
  const auto kept = unwritten_.find(key);
  if (kept != unwritten_.end()) {  // the play's `started` row, or its outcome, waits for the store already
    kept->second.status = std::move(status);
    kept->second.results = std::move(results);
    kept->second.completed_at = completed_at;
    co_await write_kept(key);
    co_return;
  }
  try {
    Json written = results;
    co_await store_.finish(key.rule_id, key.fire_at, status, std::move(written), completed_at);
  } catch (const store::DatabaseError& error) {
    keep(key,
         Unwritten{.stage = Unwritten::Stage::finish,
                   .status = std::move(status),
                   .results = std::move(results),
                   .completed_at = completed_at},
         error);
  }
}

async::Awaitable<bool> Firer::write_kept(Key key) {
  const auto kept = unwritten_.find(key);
  // A write of this moment under way (a pass's, or the play's own end) takes up whatever is set meanwhile.
  if (kept == unwritten_.end() || kept->second.writing) co_return true;
  kept->second.writing = true;
  auto done = [this, key] {
    const auto still = unwritten_.find(key);
    if (still != unwritten_.end()) still->second.writing = false;
  };
  bool wrote = true;
  try {
    for (;;) {
      const auto now_kept = unwritten_.find(key);
      if (now_kept == unwritten_.end()) break;
      const Unwritten pending = now_kept->second;
      if (pending.stage == Unwritten::Stage::start) {
        // The `started` row first, even while the play is under way: a crash then leaves it for recovery.
        const bool started = co_await store_.start(key.rule_id, key.fire_at);
        const auto after = unwritten_.find(key);
        if (after == unwritten_.end()) break;
        if (!started) {  // the journal holds the moment already: nothing of ours to add
          unwritten_.erase(after);
          break;
        }
        after->second.stage = Unwritten::Stage::finish;
        continue;
      }
      if (!pending.status) break;  // the play goes on; its outcome comes later
      if (pending.stage == Unwritten::Stage::record) {
        co_await store_.record(key.rule_id, key.fire_at, *pending.status, pending.results, pending.completed_at);
      } else {
        co_await store_.finish(key.rule_id, key.fire_at, *pending.status, pending.results, pending.completed_at);
      }
      unwritten_.erase(key);
      log().info("agent.moment_recorded",
                 {{"rule_id", key.rule_id.text()}, {"fire_at", utc_text(key.fire_at)}, {"status", *pending.status}});
      break;
    }
  } catch (const store::DatabaseError&) {  // still refused: kept for the next pass
    wrote = false;
  } catch (...) {  // a cancellation, or a row another hand finished: ours stays for the next pass
    done();
    throw;
  }
  done();
  co_return wrote;
}

async::Awaitable<void> Firer::write_kept() {
  std::vector<Key> keys;
  keys.reserve(unwritten_.size());
  for (const auto& [key, unwritten] : unwritten_) keys.push_back(key);
  // The oldest first, so that the journal's order follows the moments'.
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.fire_at < b.fire_at; });
  for (const Key& key : keys) {
    if (!co_await write_kept(key)) co_return;
  }
}

}  // namespace halvane_agent::firing
