/*
 * Drives play_on with fake speakers on virtual time and checks the entries, re-found addresses and
 * overall status it answers, and that no speaker is let go before its play has ended. A test fills
 * a Bench with a Script for each speaker, takes options() that carry the bench's player, speakers
 * and sleep, adjusts them, and lets start or run spawn play_on as a task. Nothing timed moves
 * until the test advances the virtual time, so elapsed times can be compared as exact numbers. The
 * player and the stop hook meet in told_to_stop, keyed by target name. Scripts must be in place
 * before a play begins, because the player copies its script at that moment.
 */
#include "halvane_agent/firing/play.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "halvane/error_types.h"
#include "halvane/errors.h"
#include "halvane/json/json.h"
#include "support/async_test.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/speaker_entry.h"
#include "support/test_addresses.h"
#include "support/virtual_time.h"

namespace {

using halvane::test::OWN_ADDRESS;
using halvane::test::RECORD_ADDRESSES;
using halvane::test::TEST_NETWORK;

namespace async = halvane::async;
using halvane::ErrorCode;
using halvane::delivery::Candidate;
using halvane::delivery::EntryStatus;
using halvane::delivery::Platform;
using halvane::delivery::PlayResult;
using halvane::delivery::Refind;
using halvane::delivery::PlayRequest;
using halvane::delivery::SpeakerTarget;
using halvane::delivery::StopOutcome;
using halvane::json::Json;
using halvane::test::FakeClock;
using halvane::test::run_async;
using halvane::test::VirtualTime;
using halvane::time::Uuid;
using namespace halvane_agent::firing;
using halvane_agent::capabilities::Capabilities;

// Parsing and dumping again drops the line breaks and indentation of the raw strings below, so an
// expected entry can be compared as text with what to_json().dump() gives.
std::string play_ordered(const std::string& json_text) { return Json::parse(json_text).dump(); }

// The ids are fixed because expected entries spell them out. A name other than A, B or C makes
// at() throw. Each speaker gets the same address, number 5 in RECORD_ADDRESSES, so a different
// address later on can only have come from a re-find.
SpeakerTarget speaker(const std::string& name, Platform platform = Platform::CAST) {
  static const std::map<std::string, std::string> ids = {{"A", "6f9619ff-8b86-d011-b42d-00c04fc964ff"},
                                                         {"B", "0b6f6c57-3b0e-4c7a-9a50-2f0f7d3c1a01"},
                                                         {"C", "3d1c2f0e-9a51-4c1e-8d55-0b8b2f6a9a10"}};
  return SpeakerTarget{*Uuid::parse(ids.at(name)), platform, name, RECORD_ADDRESSES.at(5), "id-" + name};
}

// How the fake speaker behind one target plays.
struct Script {
  double length_s = 1.0;  // seconds until the sound ends by itself
  bool ok = true;
  // Handed on in the PlayAnswer whether the play went well or failed; a play that raises or is
  // cancelled never gets to answer it.
  std::optional<Refind> looked{};
  bool raises = false;  // raises instead of answering when the sound ends
  bool deaf = false;    // keeps playing when told to stop
  // Used only when ok is false: the player passes it to failed(), not to played().
  Json details = nullptr;
};

// A bench of fake speakers on virtual time: the Player plays each target by its script, and a Stop makes a
// play that is not deaf end at once.
struct Bench {
  // The order of these three members matters, as members are initialized in the order they are
  // declared: time is built on clock, and speakers takes its sleep from time.
  FakeClock clock;
  VirtualTime time{clock};
  Speakers speakers{time.sleep()};
  halvane_agent::config::AgentConfig config;
  halvane::delivery::SenderSettings settings;
  std::map<std::string, Script> scripts;
  // Holds the event of the latest play of each target by name. A new play replaces the entry, so a
  // stop reaches the play now running and not an earlier one.
  std::map<std::string, std::shared_ptr<async::Event>> told_to_stop;

  struct Call {
    std::string name;
    std::optional<int> volume;
    double timeout_s;
    std::vector<std::string> subnets;
  };
  std::vector<Call> calls;
  std::vector<std::string> ended;                 // plays in the order they ended, however they ended
  std::map<std::string, bool> marked_when_ended;  // whether the speaker was still held and marked then
  std::vector<std::string> stops;

  Bench() {
    config.platform_name = "linux";
    config.airplay = true;
    settings.speaker_subnets = {TEST_NETWORK};
  }

  // The returned function keeps a pointer to this bench, so the bench must outlive every play
  // started with it. A target without a script gets the default one through operator[]: a good
  // play of 1 s.
  Player player() {
    return [this](PlayRequest request) -> async::Awaitable<PlayAnswer> {
      const SpeakerTarget target = request.target;
      calls.push_back({target.name, request.volume, request.timeout_s, request.settings.speaker_subnets});
      const Script script = scripts[target.name];
      auto stop = told_to_stop[target.name] = std::make_shared<async::Event>();
      // Records the end of a play from a destructor, so that a return, an exception and a
      // cancellation are all noted. At that moment it also asks whether the speaker is still
      // marked as playing, which shows whether the hold outlasted the play.
      struct Ending {
        Bench& bench;
        SpeakerTarget target;
        ~Ending() {
          bench.ended.push_back(target.name);
          bench.marked_when_ended[target.name] = bench.speakers.playing(target.id);
        }
      } ending{*this, target};
      const halvane::delivery::Stopwatch stopwatch(clock);
      // A deaf play sleeps its full length and never looks at the event. Any other play waits for
      // the event with its length as the limit, so it ends at whichever comes first.
      if (script.deaf) {
        co_await time(script.length_s);
      } else {
        co_await stop->wait_for(script.length_s, time.sleep());
      }
      // Thrown after the wait, so a play with a length of 3 s fails at 3 s and not at its start.
      if (script.raises) throw halvane::ValueError("the speaker answered nonsense");
      PlayResult result = script.ok ? halvane::delivery::played(target, stopwatch)
                                    : halvane::delivery::failed(target, stopwatch, ErrorCode::SPEAKER_UNREACHABLE,
                                                                "no answer", script.details);
      co_return PlayAnswer{result, script.looked};
    };
  }

  // Makes a stop hook that notes the call and gives the chosen answer. The answer does not steer
  // the fake speaker: even with NOT_PLAYING or FAILED the event is set and a play that is not deaf
  // ends. With raises the exception comes before the event is set, so the play is left running.
  Stop stop_hook(StopOutcome answer, bool raises = false) {
    return [this, answer, raises](SpeakerTarget target) -> async::Awaitable<StopOutcome> {
      stops.push_back(target.name);
      co_await async::sleep(0);
      if (raises) throw halvane::RuntimeError("the stop broke");
      // operator[] gives an empty pointer for a target that has not begun to play, hence the check
      // before set().
      if (auto stop = told_to_stop[target.name]) stop->set();
      co_return answer;
    };
  }

  // The common starting point: owner, play_for_s, stop and capabilities are left at their defaults
  // for tests to fill in. duration_s is only what play_on is told about the sound; the fake
  // speaker plays for its script's length_s, which may differ.
  PlayOptions options() {
    return PlayOptions{.volume = 40,
                       .duration_s = 3.0,
                       .speakers = speakers,
                       .play = player(),
                       .config = config,
                       .settings = settings,
                       .sleep = time.sleep()};
  }

  // Starts play_on; `out` receives its answer.
  async::Awaitable<async::Task> start(std::vector<SpeakerTarget> targets, PlayOptions options,
                                      std::shared_ptr<std::optional<Played>> out) {
    const auto executor = co_await boost::asio::this_coro::executor;
    // Captures by copy because start returns its task while play_on is still under way, when the
    // parameters of start are gone. The shared pointer gives both sides the same place for the
    // answer; it stays empty if play_on throws or is cancelled.
    co_return async::Task::spawn(executor, "play_on", [=]() -> async::Awaitable<void> {
      out->emplace(co_await play_on(targets, std::string("http://") + OWN_ADDRESS + ":8723/m/x.mp3", options));
    });
  }

  // Starts play_on, moves virtual time on by `seconds`, and answers what it gave by then; when it is still
  // playing then, cancels it and answers none.
  async::Awaitable<std::optional<Played>> run(std::vector<SpeakerTarget> targets, PlayOptions options, double seconds) {
    auto played = std::make_shared<std::optional<Played>>();
    const async::Task task = co_await start(std::move(targets), std::move(options), played);
    co_await time.advance(seconds);
    // Read before the cancel, because after join the task has ended either way and this flag alone
    // tells a finished play_on from one that was cut off here.
    const bool done = task.done();
    if (!done) task.cancel();
    // Joined after a cancel too, so that the clean-up of the plays has run before the caller looks
    // at the bench.
    const auto error = co_await task.join();
    if (!done) {
      EXPECT_TRUE(halvane::test::is_cancelled(error));
      co_return std::nullopt;
    }
    // An error from play_on itself is thrown on into the test, so it cannot be mistaken for the
    // empty answer that means still playing.
    if (error) std::rethrow_exception(error);
    co_return *played;
  }

  // Nothing was left holding the speaker: a new hold gets it at once.
  async::Awaitable<void> expect_free(const std::string& name) {
    auto held = co_await speakers.hold(speaker(name).id);
    EXPECT_TRUE(held) << name;
  }
};

// The targets named by the letters of `names`.
std::vector<SpeakerTarget> targets(const std::string& names, Platform platform = Platform::CAST) {
  // Each letter becomes one target in the order written, and an empty string gives no targets.
  std::vector<SpeakerTarget> out;
  for (char name : names) out.push_back(speaker(std::string(1, name), platform));
  return out;
}

// Works for any record with a to_json(), here both speaker entries and re-finds. Comparing the
// dumped text also catches a key that should not be there, such as "stopped".
template <class Record>
std::vector<std::string> dumps(const std::vector<Record>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.to_json().dump());
  return out;
}

// The lengths 3, 5 and 1 make the plays end in the order C, A, B, while the results must still
// come as A, B, C. The three looks differ: A has a mismatch without a move, B has a move although
// its play failed, and C has neither, so only A and B appear among the re-finds.
TEST(PlayOn, EntriesKeepTheTargetsOrderAndReFoundAddressesAreRemembered) {
  run_async([]() -> async::Awaitable<void> {
    Bench b;
    const Candidate moved_b{"cast", "B", std::nullopt, RECORD_ADDRESSES.at(7), "id-B"};
    b.scripts["A"] = {.length_s = 3,
                      .looked = Refind{speaker("A").id, RECORD_ADDRESSES.at(5), true, std::nullopt, true}};
    b.scripts["B"] = {
        .length_s = 5, .ok = false, .looked = Refind{speaker("B").id, RECORD_ADDRESSES.at(5), false, moved_b, true}};
    b.scripts["C"] = {.length_s = 1,
                      .looked = Refind{speaker("C").id, RECORD_ADDRESSES.at(5), false, std::nullopt, false}};
    const auto played = co_await b.run(targets("ABC"), b.options(), 5);
    EXPECT_EQ(b.ended, (std::vector<std::string>{"C", "A", "B"}));
    if (!played) co_return ADD_FAILURE() << "still playing";
    EXPECT_EQ(dumps(played->results),
              (std::vector<std::string>{
                  play_ordered(R"({"speaker_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","status":"played","code":null,
                              "error":null,"elapsed_s":3.0})"),
                  play_ordered(R"({"speaker_id":"0b6f6c57-3b0e-4c7a-9a50-2f0f7d3c1a01","status":"failed",
                              "code":"SPEAKER_UNREACHABLE","error":"no answer","elapsed_s":5.0})"),
                  play_ordered(R"({"speaker_id":"3d1c2f0e-9a51-4c1e-8d55-0b8b2f6a9a10","status":"played","code":null,
                              "error":null,"elapsed_s":1.0})")}));
    EXPECT_EQ(
        dumps(played->refinds),
        (std::vector<std::string>{
            play_ordered(R"({"speaker_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","moved_to":null,"mismatch":true})"),
            play_ordered(R"({"speaker_id":"0b6f6c57-3b0e-4c7a-9a50-2f0f7d3c1a01","moved_to":"198.18.0.7",
                              "mismatch":false})")}));
    EXPECT_EQ(status_of(played->results), halvane_agent::store::Status::PARTIAL);
    // Only the speaker that moved goes to its new address from now on; a mismatch alone moves nothing.
    Json entry = halvane::test::speaker_entry(speaker("B").id.text(), "cast", "B", RECORD_ADDRESSES.at(5), "id-B");
    EXPECT_EQ(b.speakers.target(entry).address, RECORD_ADDRESSES.at(7));
    entry["id"] = speaker("A").id.text();
    EXPECT_EQ(b.speakers.target(entry).address, RECORD_ADDRESSES.at(5));

    EXPECT_EQ(b.calls.size(), 3u);
    for (const auto& call : b.calls) {
      EXPECT_EQ(call.volume, 40);
      EXPECT_EQ(call.timeout_s, 18.0);  // the sound's length and delivery's margin
      EXPECT_EQ(call.subnets, std::vector<std::string>{TEST_NETWORK});
    }
    // Every play ran while its speaker was held and marked, and nothing is left holding them.
    for (const auto& [name, marked] : b.marked_when_ended) EXPECT_TRUE(marked) << name;
    for (const char* name : {"A", "B", "C"}) {
      EXPECT_FALSE(b.speakers.playing(speaker(name).id));
      co_await b.expect_free(name);
    }
  });
}

// The expected timeout is the usable length plus 15 s: 2.5 gives 17.5, while -1, NaN and both
// infinities count as 0 and give 15. The run needs only 1 s whatever the length, since the default
// script ends then.
TEST(PlayOn, ALengthThatIsNotAFiniteNonNegativeNumberCountsAsZero) {
  run_async([]() -> async::Awaitable<void> {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<double, double>> cases = {{0.0, 15.0}, {2.5, 17.5}, {-1.0, 15.0},
                                                          {nan, 15.0}, {inf, 15.0}, {-inf, 15.0}};
    for (const auto& [length, timeout] : cases) {
      Bench b;
      auto options = b.options();
      options.duration_s = length;
      co_await b.run(targets("A"), options, 1);
      EXPECT_EQ(b.calls.size(), 1u);
      if (!b.calls.empty()) {
        EXPECT_EQ(b.calls[0].timeout_s, timeout) << length;
      }
    }
  });
}

// An entry that was stopped counts as played, even with ok false, and a skipped one counts against
// the whole like a failure. So played with stopped is PLAYED, stopped with failed is PARTIAL,
// failed with skipped is FAILED, and an empty list is PLAYED.
TEST(PlayOn, StatusOfResults) {
  using halvane_agent::store::Status;
  const Uuid id = speaker("A").id;
  const SpeakerEntry played{PlayResult{.speaker_id = id, .ok = true}};
  const SpeakerEntry stopped{PlayResult{.speaker_id = id, .ok = false}, Turn::STOPPED};
  const SpeakerEntry failed{PlayResult{.speaker_id = id, .ok = false}};
  const SpeakerEntry skipped = busy_entry(id);
  const std::vector<std::pair<std::vector<SpeakerEntry>, Status>> cases = {
      {{}, Status::PLAYED},
      {{played, stopped}, Status::PLAYED},
      {{played, skipped}, Status::PARTIAL},
      {{stopped, failed}, Status::PARTIAL},
      {{failed, skipped}, Status::FAILED},
  };
  for (const auto& [results, status] : cases) EXPECT_EQ(status_of(results), status) << json_list(results).dump();

  // No targets: two empty lists, without waiting for anything.
  const auto none = run_async([]() -> async::Awaitable<std::optional<Played>> {
    Bench b;
    co_return co_await b.run(targets(""), b.options(), 0);
  });
  // The answer is compared while still optional, so a run that had not finished at time 0 would be
  // empty and fail here as well.
  EXPECT_EQ(none, Played{});
}

TEST(PlayOn, AirPlayTargetsTheHubCannotPlayAreRefusedUntriedEvenWhileBusy) {
  const std::string reason = "ffmpeg is not installed, which decodes the sound for AirPlay";
  const Capabilities cannot{false, reason, true, std::nullopt};
  const Capabilities cannot_unsaid{false, "", true, std::nullopt};
  const Capabilities can{true, std::nullopt, true, std::nullopt};
  // refused_why expects the measured reason in the entry; refused_no_sender expects the entry that
  // no_airplay_entry builds when it is given no reason.
  enum class Answer { plays, refused_why, refused_no_sender };
  struct Case {
    const char* name;
    std::optional<Capabilities> measured;
    bool sender;
    Platform platform;
    Answer answer;
  };
  // A measurement, when there is one, decides over the configuration: measured can plays even with
  // airplay set to false. The configuration counts only when nothing was measured. Cast targets
  // play in either case.
  const Case cases[] = {
      {"measured cannot", cannot, true, Platform::AIRPLAY, Answer::refused_why},
      {"measured cannot, no reason given", cannot_unsaid, true, Platform::AIRPLAY, Answer::refused_no_sender},
      {"measured cannot, a Cast target", cannot, true, Platform::CAST, Answer::plays},
      {"measured can, though the system has no sender", can, false, Platform::AIRPLAY, Answer::plays},
      {"not measured, a sender", std::nullopt, true, Platform::AIRPLAY, Answer::plays},
      {"not measured, no sender", std::nullopt, false, Platform::AIRPLAY, Answer::refused_no_sender},
      {"not measured, no sender, a Cast target", std::nullopt, false, Platform::CAST, Answer::plays},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_async([&]() -> async::Awaitable<void> {
      Bench b;
      b.config.airplay = c.sender;
      auto options = b.options();
      options.capabilities = c.measured;
      const auto target = targets("A", c.platform);
      // A refused target never waits for its speaker: hold it elsewhere and let no time pass.
      std::optional<async::Guard> elsewhere;
      if (c.answer != Answer::plays) elsewhere = co_await b.speakers.hold(target[0].id);
      // A play needs 1 s, the length of the default script. A refusal must be there with no time
      // passed, although the speaker is held by someone else.
      const auto played = co_await b.run(target, options, c.answer == Answer::plays ? 1 : 0);
      if (!played) co_return ADD_FAILURE() << "no answer";
      const SpeakerEntry& entry = played->results.at(0);
      if (c.answer == Answer::plays) {
        EXPECT_EQ(entry.status(), EntryStatus::PLAYED);
        co_return;
      }
      EXPECT_TRUE(b.calls.empty());
      const auto refusal = c.answer == Answer::refused_why ? no_airplay_entry(target[0], "linux", reason)
                                                           : no_airplay_entry(target[0], "linux");
      EXPECT_EQ(entry.to_json().dump(), refusal.to_json().dump());
    });
  }
}

// A is held by the test throughout, so its target gives up after 60 s: not done at 59.5, done at
// 60. B is free and has finished long before that. In the halted round B gets its speaker but is
// not played, which gives played and stopped with 0 s elapsed and no call to the player.
TEST(PlayOn, ABusySpeakerIsSkippedAfterItsWaitAndTheOthersPlay) {
  for (const bool halted : {false, true}) {
    SCOPED_TRACE(halted ? "an order halted before its turn" : "a moment");
    run_async([&]() -> async::Awaitable<void> {
      Bench b;
      b.scripts["B"] = {.length_s = 3};
      auto options = b.options();
      if (halted) {
        options.owner = "job-1";
        // Halted before play_on starts, and under the same owner as the options, so the order is
        // already halted when B's speaker is obtained.
        b.speakers.halt("job-1");
      }
      auto busy = co_await b.speakers.hold(speaker("A").id);
      auto played = std::make_shared<std::optional<Played>>();
      const async::Task task = co_await b.start(targets("AB"), options, played);
      co_await b.time.advance(59.5);
      EXPECT_FALSE(task.done());
      co_await b.time.advance(0.5);
      EXPECT_TRUE(task.done());
      co_await task.join();
      if (!*played) co_return ADD_FAILURE() << "no answer";
      // The halt is asked only once the speaker is held, so a busy speaker stays busy.
      const std::string b_entry =
          halted ? R"({"speaker_id":"0b6f6c57-3b0e-4c7a-9a50-2f0f7d3c1a01","status":"played","code":null,
                      "error":null,"elapsed_s":0.0,"stopped":true})"
                 : R"({"speaker_id":"0b6f6c57-3b0e-4c7a-9a50-2f0f7d3c1a01","status":"played","code":null,
                      "error":null,"elapsed_s":3.0})";
      EXPECT_EQ(dumps((*played)->results),
                (std::vector<std::string>{
                    play_ordered(R"({"speaker_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","status":"skipped","code":null,
                                "reason":"the speaker was busy with another announcement or stream for 60 s"})"),
                    play_ordered(b_entry)}));
      EXPECT_EQ(b.calls.size(), halted ? 0u : 1u);
      busy->release();
      co_await b.expect_free("A");
      co_await b.expect_free("B");
    });
  }
}

// Marking a speaker as stopped does not end the fake play, so both run their full 10 s, 4 before
// the marks and 6 after, and then answer a failure. A's mark turns that failure into played and
// stopped with its details kept. B's mark was taken back, so its failure stands.
TEST(PlayOn, AStopThatReachedAPlayMakesItPlayedAndStopped) {
  run_async([]() -> async::Awaitable<void> {
    Bench b;
    b.scripts["A"] = {.length_s = 10, .ok = false, .details = Json{{"hint", "check the speaker"}}};
    b.scripts["B"] = {.length_s = 10, .ok = false};
    auto options = b.options();
    options.owner = "job-1";
    auto played = std::make_shared<std::optional<Played>>();
    const async::Task task = co_await b.start(targets("AB"), options, played);
    co_await b.time.advance(4);
    // With an owner given, playing() also asks whose play it is: job-1 matches the options, job-2
    // does not.
    EXPECT_TRUE(b.speakers.playing(speaker("A").id, "job-1"));
    EXPECT_FALSE(b.speakers.playing(speaker("A").id, "job-2"));
    b.speakers.stopped(speaker("A").id);
    b.speakers.stopped(speaker("B").id);
    b.speakers.not_stopped(speaker("B").id);  // the Stop did not reach B after all
    co_await b.time.advance(6);
    co_await task.join();
    if (!*played) co_return ADD_FAILURE() << "no answer";
    EXPECT_EQ(dumps((*played)->results),
              (std::vector<std::string>{
                  play_ordered(R"({"speaker_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","status":"played","code":null,
                              "error":null,"elapsed_s":10.0,"details":{"hint":"check the speaker"},"stopped":true})"),
                  play_ordered(R"({"speaker_id":"0b6f6c57-3b0e-4c7a-9a50-2f0f7d3c1a01","status":"failed",
                              "code":"SPEAKER_UNREACHABLE","error":"no answer","elapsed_s":10.0})")}));
    EXPECT_FALSE(b.speakers.take_stopped(speaker("A").id));  // the mark went with the play it reached
    EXPECT_FALSE(b.speakers.playing(speaker("A").id));
  });
}

TEST(PlayOn, CutPlays) {
  const Candidate moved{"cast", "A", std::nullopt, RECORD_ADDRESSES.at(7), "id-A"};
  const Refind looked{speaker("A").id, RECORD_ADDRESSES.at(5), false, moved, true};
  const std::string refind = play_ordered(R"({"speaker_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff",
                                         "moved_to":"198.18.0.7","mismatch":false})");
  // One way for a play with a time limit to end, with everything expected afterwards.
  struct Case {
    const char* name;
    Script script;
    std::optional<double> play_for_s;
    std::optional<StopOutcome> stop;  // none: no stop hook
    double ends_at;                   // when the play has ended, by itself, by the stop or cancelled
    const char* entry;                // after the speaker_id
    // Whether the look survives into the answer. It is lost when the play has to be cancelled,
    // because the player then never returns its PlayAnswer.
    bool keeps_refind;
    // Whether the stop hook is expected to have been called, exactly once; this is separate from
    // whether the speaker obeyed.
    bool told_to_stop;
    bool warned;
  };
  // A cut comes at 5 s and is followed by 10 s of grace. A deaf sound of 12 s ends by itself
  // inside the grace and counts as played; one of 60 s is ended at 5 + 10 = 15 s as a failure with
  // a warning. A stop answered with STOPPED turns the play's failure into played, without the
  // "stopped" key, while NOT_PLAYING leaves the failure as it is. Without either a hook or a time
  // there is no cut and 30 s are played out.
  const Case cases[] = {
      {"a sound that ends before the cut",
       {.length_s = 3, .looked = looked},
       5.0,
       StopOutcome::STOPPED,
       3,
       R"("status":"played","code":null,"error":null,"elapsed_s":3.0)",
       true,
       false,
       false},
      {"stopped, though the play answered a failure",
       {.length_s = 30, .ok = false, .looked = looked},
       5.0,
       StopOutcome::STOPPED,
       5,
       R"("status":"played","code":null,"error":null,"elapsed_s":5.0)",
       true,
       true,
       false},
      {"not playing: the play's own answer",
       {.length_s = 30, .ok = false},
       5.0,
       StopOutcome::NOT_PLAYING,
       5,
       R"("status":"failed","code":"SPEAKER_UNREACHABLE","error":"no answer","elapsed_s":5.0)",
       false,
       true,
       false},
      {"the stop failed, the sound ended within the grace",
       {.length_s = 12, .deaf = true},
       5.0,
       StopOutcome::FAILED,
       12,
       R"("status":"played","code":null,"error":null,"elapsed_s":12.0)",
       false,
       true,
       false},
      {"the speaker ignores the stop",
       {.length_s = 60, .looked = looked, .deaf = true},
       5.0,
       StopOutcome::STOPPED,
       15,
       R"("status":"failed","code":"SPEAKER_PLAY_FAILED",
          "error":"the speaker did not stop when asked and its play was ended","elapsed_s":15.0)",
       false,
       true,
       true},
      {"no stop hook: not cut",
       {.length_s = 30},
       5.0,
       std::nullopt,
       30,
       R"("status":"played","code":null,"error":null,"elapsed_s":30.0)",
       false,
       false,
       false},
      {"no time: not cut",
       {.length_s = 30},
       std::nullopt,
       StopOutcome::STOPPED,
       30,
       R"("status":"played","code":null,"error":null,"elapsed_s":30.0)",
       false,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_async([&]() -> async::Awaitable<void> {
      halvane::test::LogCapture logs("warning");
      Bench b;
      b.scripts["A"] = c.script;
      auto options = b.options();
      options.owner = "job-1";
      options.play_for_s = c.play_for_s;
      if (c.stop) options.stop = b.stop_hook(*c.stop);
      auto played = std::make_shared<std::optional<Played>>();
      const async::Task task = co_await b.start(targets("A"), options, played);
      // Checked half a second before and then exactly at the expected end, so an end that comes
      // too early fails as well as one that comes too late.
      co_await b.time.advance(c.ends_at - 0.5);
      EXPECT_FALSE(task.done());
      co_await b.time.advance(0.5);
      EXPECT_TRUE(task.done());
      co_await task.join();
      if (!*played) co_return ADD_FAILURE() << "no answer";
      EXPECT_EQ((*played)->results.at(0).to_json().dump(),
                play_ordered(std::string(R"({"speaker_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff",)") + c.entry + "}"));
      EXPECT_EQ(dumps((*played)->refinds),
                c.keeps_refind ? std::vector<std::string>{refind} : std::vector<std::string>{});
      EXPECT_EQ(b.stops.size(), c.told_to_stop ? 1u : 0u);
      // However it ended, the play had ended while its speaker was still held.
      EXPECT_EQ(b.ended, std::vector<std::string>{"A"});
      EXPECT_TRUE(b.marked_when_ended["A"]);
      const auto warnings = logs.events("agent.test_play_not_stopped");
      EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u);
      if (c.warned && !warnings.empty()) {
        EXPECT_EQ(warnings[0]["speaker_id"], "6f9619ff-8b86-d011-b42d-00c04fc964ff");
        // This is the outcome the hook answered, not what the speaker did: the one case that warns
        // has a hook answering STOPPED and a speaker that played on.
        EXPECT_EQ(warnings[0]["stop"], "stopped");
        EXPECT_EQ(warnings[0]["level"], "warning");
      }
      co_await b.expect_free("A");
      // No sleeper may remain on the virtual time, neither of the play nor of the cut or its
      // grace.
      EXPECT_EQ(b.time.sleeping(), 0u);
    });
  }
}

// A fails at 3 s in both rounds, once from its own play and once from the hook called at the cut,
// while B plays its 2 s undisturbed. Both ways give the same code, and the error names the type of
// the exception instead of its message.
TEST(PlayOn, ATargetThatRaisesIsItsOwnFailureAndItsSiblingsPlayOn) {
  for (const bool in_the_stop : {false, true}) {
    SCOPED_TRACE(in_the_stop ? "the stop hook raises" : "the play raises");
    run_async([&]() -> async::Awaitable<void> {
      halvane::test::LogCapture logs("error");
      Bench b;
      b.scripts["A"] = {.length_s = 3, .raises = true, .deaf = true};
      b.scripts["B"] = {.length_s = 2, .deaf = true};  // ends before any cut
      auto options = b.options();
      if (in_the_stop) {
        // Would play for 20 s and ignores a stop, so only cancelling can end it. The run lasts 4
        // s, less than the 3 s cut plus the grace, which shows that a raising hook ends the play
        // at once instead of waiting.
        b.scripts["A"] = {.length_s = 20, .deaf = true};
        options.play_for_s = 3.0;
        options.stop = b.stop_hook(StopOutcome::STOPPED, true);
      }
      const auto played = co_await b.run(targets("AB"), options, 4);
      if (!played) co_return ADD_FAILURE() << "still playing";
      const Json failed = played->results.at(0).to_json();
      EXPECT_EQ(failed["status"], "failed");
      EXPECT_EQ(failed["code"], "SPEAKER_PLAY_FAILED");
      EXPECT_EQ(failed["error"], in_the_stop ? "RuntimeError" : "ValueError");
      EXPECT_EQ(played->results.at(1).to_json()["status"], "played");
      EXPECT_EQ(played->results.at(1).to_json()["elapsed_s"], 2.0);
      // The play that raised, or was cut when its stop raised, had ended before its speaker was let go.
      EXPECT_EQ(b.ended, (std::vector<std::string>{"B", "A"}));
      EXPECT_TRUE(b.marked_when_ended["A"]);
      const auto crashes = logs.events("agent.speaker_play_crashed");
      EXPECT_EQ(crashes.size(), 1u);
      if (!crashes.empty()) {
        EXPECT_EQ(crashes[0]["speaker_id"], "6f9619ff-8b86-d011-b42d-00c04fc964ff");
      }
      co_await b.expect_free("A");
      EXPECT_EQ(b.time.sleeping(), 0u);
    });
  }
}

// The cancel comes at 7 s. Plain plays are then in the middle of their 60 s; cut plays were told
// to stop at 5 s and are inside the grace, which would last until 15 s.
TEST(PlayOn, CancellingEndsEveryTargetBeforeItsSpeakerIsLetGo) {
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut plays, cancelled in the grace" : "plain plays");
    run_async([&]() -> async::Awaitable<void> {
      Bench b;
      b.scripts["A"] = {.length_s = 60, .deaf = true};
      auto options = b.options();
      if (cut) {
        options.play_for_s = 5.0;
        options.stop = b.stop_hook(StopOutcome::STOPPED);
      }
      // Held by the test so that B's target is still waiting for its speaker when the cancel
      // comes. It never plays, which is why only A appears among the ended plays.
      auto busy = co_await b.speakers.hold(speaker("B").id);
      const auto played = co_await b.run(targets("AB"), options, 7);
      EXPECT_FALSE(played);
      EXPECT_EQ(b.stops.size(), cut ? 1u : 0u);
      EXPECT_EQ(b.ended, std::vector<std::string>{"A"});
      EXPECT_TRUE(b.marked_when_ended["A"]);
      EXPECT_FALSE(b.speakers.playing(speaker("A").id));
      co_await b.expect_free("A");
      // B's waiter left the queue: once its holder lets go, B is free at once.
      busy->release();
      co_await b.expect_free("B");
      // Covers B's wait for its speaker too, whose 60 s had not run out at the cancel.
      EXPECT_EQ(b.time.sleeping(), 0u);
    });
  }
}

}  // namespace
