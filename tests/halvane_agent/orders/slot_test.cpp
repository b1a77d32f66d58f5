// The orders slot against the fake agent server: orders claimed one by one, carried out and answered under their
// canonical job ids with their exact bodies; orders it cannot read or does not carry out left for the server, a
// malformed member failing only where the order's kind comes to it; plays beside the claims, the Stop that
// reaches them, the cut of a rule's test, and ending the plays on close.
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "halvane/error_types.h"
#include "halvane_agent/firing/play.h"
#include "orders_bench.h"

namespace halvane_agent::orders {
namespace {

namespace async = halvane::async;
using halvane::json::Json;
using halvane::test::Answer;
using orders_bench::OrdersBench;
using orders_bench::speaker;
using orders_bench::speaker_id;

const std::string J1 = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
// J1 is given in upper case, but its result must go to the lower-case route; J2 is in lower case
// already, so its route is built from it directly.
const std::string J1_ROUTE = "/agent/v1/orders/6f9619ff-8b86-d011-b42d-00c04fc964ff/result";
const std::string J2 = "0b6f6c57-3b0e-4c7a-9a50-2f0f7d3c1a01";
const std::string J2_ROUTE = "/agent/v1/orders/" + J2 + "/result";
const std::string J3 = "3d1c2f0e-9a51-4c1e-8d55-0b8b2f6a9a10";

// The dereference needs a text that parses, which speaker_id() gives for numbers of up to twelve
// digits.
halvane::time::Uuid uuid(int n) { return *halvane::time::Uuid::parse(speaker_id(n)); }

// The result of one play that went well, without elapsed_s; a test adds stopped where a Stop
// reached the play.
Json played(int n) {
  return Json{{"speaker_id", speaker_id(n)}, {"status", "played"}, {"code", nullptr}, {"error", nullptr}};
}
// An entry with its elapsed_s taken out, which real time makes vary.
Json without_elapsed(Json entry) {
  EXPECT_TRUE(entry.contains("elapsed_s")) << entry.dump();
  entry.erase("elapsed_s");
  return entry;
}

TEST(OrdersSlot, AnswersUnderTheCanonicalJobIdAndLeavesWhatItCannotCarryOutToTheServer) {
  OrdersBench bench;
  // Only the first of these seven orders can be answered. The others fail in two ways: a kind or
  // form this hub does not carry out is logged as unknown, and a member that does not read is
  // logged as unreadable. Scene is the text "true" here, not the boolean, and no diagnostics hook
  // is set, so both of those orders count as unknown. The last order is still reached, so none of
  // the failures ends the claims.
  bench.hand_out({
      {Json{{"kind", "speaker.stop"}, {"job_id", J1}, {"targets", Json::array()}}},
      {Json{{"kind", "foo.bar"}, {"job_id", J1}}},
      {Json{{"kind", "speaker.stop"}, {"targets", Json::array()}}},
      {Json{{"kind", "speaker.stop"}, {"job_id", 42}, {"targets", Json::array()}}},
      {Json{{"kind", "announce.play"}, {"job_id", J2}, {"scene", "true"}}},
      {Json{{"kind", "hub.diagnostics"}, {"job_id", J2}}},
      {Json{{"kind", "rule.test_play"}, {"job_id", J2}, {"targets", Json::array()}}},
  });
  bench.run_orders();

  const auto results = bench.results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].first, J1_ROUTE);
  EXPECT_EQ(results[0].second.dump(), R"({"result":{"stops":[]}})");
  const auto done = bench.logs.events("agent.order_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["job_id"], J1) << "logged as the order gave it";
  EXPECT_EQ(done[0]["kind"], "speaker.stop");

  std::vector<std::pair<Json, Json>> unknown;  // (job_id, kind)
  for (const auto& line : bench.logs.events("agent.order_unknown")) unknown.emplace_back(line["job_id"], line["kind"]);
  // The first job id is logged in its canonical lower case here, unlike in order_done, which keeps
  // the order's own spelling.
  EXPECT_EQ(unknown,
            (std::vector<std::pair<Json, Json>>{
                {"6f9619ff-8b86-d011-b42d-00c04fc964ff", "foo.bar"}, {J2, "announce.play"}, {J2, "hub.diagnostics"}}));
  std::vector<std::vector<Json>> unreadable;  // job_id, kind, error
  for (const auto& line : bench.logs.events("agent.order_unreadable")) {
    EXPECT_EQ(line["level"], "error");
    unreadable.push_back({line["job_id"], line["kind"], line["error"]});
  }
  // A missing job_id is logged as null and the number 42 as it came, so the line can be matched to
  // the order even when the id does not read.
  EXPECT_EQ(unreadable, (std::vector<std::vector<Json>>{
                            {nullptr, "speaker.stop", "KeyError: 'job_id'"},
                            {42, "speaker.stop", "ValueError: the order's job_id is not a UUID"},
                            {J2, "rule.test_play", "KeyError: 'play_for_s'"},
                        }));
}

TEST(OrdersSlot, AnOrderThatDoesNotReadIsNeitherCarriedOutNorAnswered) {
  // Numbers must be finite and not negative; no value of the order is ever quoted.
  struct Case {
    const char* name;
    Json order;
    std::string error;
  };
  // Has neither targets nor media, so the rows below can leave out either one and see which is
  // named as missing.
  const Json test_play = {{"kind", "speaker.test_play"}, {"job_id", J2}};
  // Takes the order by value, so each row changes its own copy and the base orders stay whole.
  auto with = [](Json order, const char* key, Json value) {
    order[key] = std::move(value);
    return order;
  };
  // Used only for its media block. The URL points at this bench's server, not at that of the bench
  // which runs the case, and that does no harm because no row gets as far as fetching.
  OrdersBench probe;
  const Json media = probe.media_block();
  auto media_with = [&](Json duration) {
    Json block = media;
    block["duration_s"] = std::move(duration);
    return block;
  };
  // This order would read as it stands, so a row built on it fails for the one member it spoils.
  const Json chime = with(with(test_play, "targets", Json::array({speaker(1)})), "media", media);
  // Lacks play_for_s, which the rows supply.
  const Json rule = {
      {"kind", "rule.test_play"}, {"job_id", J2}, {"targets", Json::array({speaker(1)})}, {"media", media}};
  // The two texts part form from range: "nan", "inf" and "1_000" are not written as decimal
  // numbers, while "1e999" is, but is too large for a double and so falls under the range.
  const std::string not_a_number = "ValueError: the order's play_for_s text is not a decimal number";
  const std::string out_of_range = "ValueError: the order's play_for_s is not a finite number of seconds of 0 or more";
  // Several values hold the word SECRET. The bench's destructor looks for it in every log line, so
  // a row also fails if the order's value is quoted anywhere in the log and not just in the error
  // compared here.
  const std::vector<Case> cases = {
      {"play_for_s NaN as text", with(rule, "play_for_s", "nan"), not_a_number},
      {"play_for_s infinite as text", with(rule, "play_for_s", "inf"), not_a_number},
      {"play_for_s beyond a double", with(rule, "play_for_s", "1e999"), out_of_range},
      {"play_for_s negative", with(rule, "play_for_s", -1), out_of_range},
      {"play_for_s negative as text", with(rule, "play_for_s", "-0.5"), out_of_range},
      {"play_for_s with digit separators", with(rule, "play_for_s", "1_000"), not_a_number},
      {"play_for_s a signed secret", with(rule, "play_for_s", "token=SECRET"), not_a_number},
      {"play_for_s null", with(rule, "play_for_s", nullptr),
       "TypeError: the order's play_for_s must be a number or a text holding one"},
      {"play_for_s a boolean", with(rule, "play_for_s", true),
       "TypeError: the order's play_for_s must be a number or a text holding one"},
      {"duration_s negative", with(chime, "media", media_with(-2)),
       "ValueError: the order's duration_s is not a finite number of seconds of 0 or more"},
      {"duration_s infinite as text", with(chime, "media", media_with("Infinity")),
       "ValueError: the order's duration_s text is not a decimal number"},
      {"volume not a whole number", with(chime, "volume", "loud SECRET"),
       "TypeError: the order's volume is not a whole number"},
      {"media not an object", with(chime, "media", "https://x/?sig=SECRET"),
       "TypeError: the order's media is not an object"},
      {"no media", with(test_play, "targets", Json::array({speaker(1)})), "KeyError: 'media'"},
      {"no targets for the chime", with(test_play, "media", media), "KeyError: 'targets'"},
      {"an empty targets list for the chime", with(with(test_play, "media", media), "targets", Json::array()),
       "ValueError: the order's targets name no speaker to test"},
      {"a target whose id is no UUID", with(chime, "targets", Json::array({with(speaker(1), "id", "SECRET-speaker")})),
       "ValueError: the speaker's id is not a UUID"},
      {"targets not a list", with(with(rule, "play_for_s", 1), "targets", Json::object()),
       "TypeError: the order's targets are not a list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bench for each row, so that the counts of log lines, results and plays start from
    // nothing.
    OrdersBench bench;
    bench.hand_out({{c.order}});
    bench.run_orders();
    const auto unreadable = bench.logs.events("agent.order_unreadable");
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_EQ(unreadable[0]["error"], c.error);
    EXPECT_TRUE(bench.results().empty());
    EXPECT_TRUE(bench.calls.empty());
    EXPECT_TRUE(bench.server.requests("GET", "/media/chime.mp3").empty()) << "nothing fetched";
  }
}

TEST(OrdersSlot, EachKindMeetsAMalformedMemberOnlyWhereItReadsIt) {
  // The order is read when it is claimed, but a member that does not read fails only where the kind's own steps
  // come to it: the first such member in the kind's order is the one named, and one the kind never comes to
  // fails nothing.
  struct Case {
    const char* name;
    Json order;
    std::string error;  // the order is left unread with this text; empty: it is answered
    Json result{};      // the answer, without its elapsed_s
  };
  // Has no other member than an id that does not parse, so it fails wherever a speaker is read. A
  // row that carries it and is still answered shows that the kind did not come to it.
  const Json bad_speaker = {{"id", "not-a-uuid"}};
  // The rows, with the sound each bench serves.
  const auto cases_for = [&bad_speaker](const Json& media) -> std::vector<Case> {
    return {
      {"the job id comes before every other member",
       {{"kind", "speaker.test_play"}, {"job_id", "x"}, {"volume", "loud"}},
       "ValueError: the order's job_id is not a UUID"},
      {"a rule's test reads its seconds before its speakers",
       {{"kind", "rule.test_play"}, {"job_id", J2}, {"play_for_s", "soon"}, {"targets", "all"}},
       "ValueError: the order's play_for_s text is not a decimal number"},
      {"the chime reads its speaker before its sound",
       {{"kind", "speaker.test_play"}, {"job_id", J2}, {"targets", Json::array({bad_speaker})}},
       "ValueError: the speaker's id is not a UUID"},
      {"the chime reads only its first speaker",
       {{"kind", "speaker.test_play"},
        {"job_id", J2},
        {"targets", Json::array({speaker(1), bad_speaker})},
        {"media", media}},
       "",
       played(1)},
      {"a scene reads its sound before its volume",
       {{"kind", "announce.play"},
        {"job_id", J2},
        {"scene", true},
        {"targets", Json::array({speaker(1)})},
        {"media", Json::array()},
        {"volume", "loud"}},
       "TypeError: the order's media is not an object"},
      {"a scene that names no speaker never reads its sound",
       {{"kind", "announce.play"},
        {"job_id", J2},
        {"scene", true},
        {"targets", nullptr},
        {"media", "none"},
        {"volume", "loud"}},
       "",
       {{"status", "no_speakers"}, {"results", Json::array({{{"code", "RULE_NO_SPEAKERS"}}})}}},
      {"a search never reads the speakers",
       {{"kind", "speaker.probe"}, {"mode", "discover"}, {"job_id", J2}, {"targets", Json::array({bad_speaker})}},
       "",
       {{"candidates", Json::array()}, {"heard", 0}, {"swept_subnets", Json::array()}}},
      {"the health probe reads every speaker",
       {{"kind", "speaker.probe"}, {"job_id", J2}, {"targets", Json::array({bad_speaker})}},
       "ValueError: the speaker's id is not a UUID"},
    };
  };
  // Only the number of rows is wanted here, so the media they are built with does not matter.
  const std::size_t rows = cases_for(nullptr).size();
  for (std::size_t row = 0; row < rows; ++row) {
    OrdersBench bench;
    // The rows are built again for each bench because the sound's URL holds the address of that
    // bench's own server, from which the chime row really fetches it.
    const Case c = cases_for(bench.media_block())[row];
    SCOPED_TRACE(c.name);
    // The search finds nothing and stays off the network, which gives the search row its fixed
    // answer of no candidates and none heard.
    bench.options.find = [](std::vector<std::string>) -> async::Awaitable<Found> { co_return Found{}; };
    bench.hand_out({{c.order}});
    bench.run_orders();
    const auto unreadable = bench.logs.events("agent.order_unreadable");
    const auto results = bench.results();
    if (!c.error.empty()) {
      ASSERT_EQ(unreadable.size(), 1u);
      EXPECT_EQ(unreadable[0]["error"], c.error);
      EXPECT_TRUE(results.empty());
      EXPECT_TRUE(bench.calls.empty());
      // An order left unread has no answer to compare, so the checks below are for the rows
      // without an error text.
      continue;
    }
    EXPECT_TRUE(unreadable.empty());
    ASSERT_EQ(results.size(), 1u);
    Json answer = results[0].second["result"];
    // without_elapsed() would fail on an answer that lacks the member, and not every kind's answer
    // has to have it at this level.
    answer.erase("elapsed_s");
    EXPECT_EQ(answer.dump(), c.result.dump());
  }
}

TEST(OrdersSlot, TestChimeAnswersTheFirstSpeakersResultInEachShape) {
  {
    SCOPED_TRACE("played from the hub's own media server; only the first speaker");
    OrdersBench bench;
    Json first = speaker(1);
    // The id is in upper case, yet the result below is compared with played(1), whose id is in
    // lower case.
    first["id"] = "0DE7E700-0000-4000-8000-000000000001";
    bench.hand_out({{Json{{"kind", "speaker.test_play"},
                          {"job_id", J2},
                          {"targets", Json::array({first, speaker(2)})},
                          {"media", bench.media_block()},
                          {"volume", 40}}}});
    bench.run_orders();
    ASSERT_EQ(bench.calls.size(), 1u);
    EXPECT_EQ(bench.calls[0].name, "S1");
    // The speaker gets a URL on the hub, not the signed one from the order: the hub fetches the
    // sound and serves it itself.
    EXPECT_TRUE(bench.calls[0].url.starts_with("http://127.0.0.1:")) << bench.calls[0].url;
    EXPECT_NE(bench.calls[0].url.find("/m/"), std::string::npos);
    EXPECT_EQ(bench.calls[0].volume, 40);
    // The play may take the sound's own 1.5 s plus the fixed margin before it is given up.
    EXPECT_DOUBLE_EQ(bench.calls[0].timeout_s, 1.5 + halvane::delivery::PLAY_TIMEOUT_MARGIN_S);
    const auto results = bench.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].first, J2_ROUTE);
    EXPECT_EQ(without_elapsed(results[0].second["result"]), played(1));
  }
  {
    SCOPED_TRACE("no sound to play");
    OrdersBench bench;
    Json media = bench.media_block();
    // Too short for a SHA-256 in hex, so the order reads but its sound is turned down. That is a
    // failed result sent to the server, not an unreadable order, and elapsed_s is exactly 0
    // because no play began.
    media["sha256"] = "abc";
    bench.hand_out({{Json{
        {"kind", "speaker.test_play"}, {"job_id", J2}, {"targets", Json::array({speaker(1)})}, {"media", media}}}});
    bench.run_orders();
    ASSERT_EQ(bench.results().size(), 1u);
    EXPECT_EQ(bench.results()[0].second["result"].dump(),
              Json({{"speaker_id", speaker_id(1)},
                    {"status", "failed"},
                    {"code", "AUDIO_NOT_FOUND"},
                    {"error", "the plan's sha256 for the sound is not 64 hex characters"},
                    {"elapsed_s", 0.0}})
                  .dump());
    EXPECT_TRUE(bench.calls.empty());
  }
  {
    SCOPED_TRACE("the speaker stays busy with a moment; no duration given");
    OrdersBench bench;
    // A null duration is accepted, whereas a negative one makes the order unreadable.
    bench.hand_out({{Json{{"kind", "speaker.test_play"},
                          {"job_id", J2},
                          {"targets", Json::array({speaker(1)})},
                          {"media", bench.media_block(nullptr)}}}});
    Orders& orders = bench.make();
    bench.run([&]() -> async::Awaitable<void> {
      // The hold lasts until this coroutine ends, after run() has returned, so the chime cannot
      // get the speaker. The bench divides the waits by 600, which turns the 60 s before giving up
      // into 0.1 s.
      auto held = co_await bench.speakers.hold(uuid(1));  // the firer's moment holds it throughout
      co_await orders.run();
    }());
    ASSERT_EQ(bench.results().size(), 1u);
    // A busy speaker is skipped, not failed: there is no code, only the error text.
    EXPECT_EQ(bench.results()[0].second["result"].dump(), Json({{"speaker_id", speaker_id(1)},
                                                                {"status", "skipped"},
                                                                {"code", nullptr},
                                                                {"error", std::string(firing::SPEAKER_BUSY)},
                                                                {"elapsed_s", 0.0}})
                                                              .dump());
    EXPECT_TRUE(bench.calls.empty());
  }
  {
    SCOPED_TRACE("an AirPlay speaker on a hub that cannot play AirPlay");
    OrdersBench bench;
    // Set before run_orders(), which builds the Orders from this config.
    bench.config.airplay = false;
    bench.hand_out({{Json{{"kind", "speaker.test_play"},
                          {"job_id", J2},
                          {"targets", Json::array({speaker(1, "airplay")})},
                          {"media", bench.media_block()}}}});
    bench.run_orders();
    ASSERT_EQ(bench.results().size(), 1u);
    const Json result = bench.results()[0].second["result"];
    EXPECT_EQ(result["status"], "failed");
    EXPECT_EQ(result["code"], "AGENT_UNSUPPORTED");
    EXPECT_TRUE(bench.calls.empty());
  }
}

TEST(OrdersSlot, StopReachesOnlyThePlaysOfTheOrderItNames) {
  OrdersBench bench;
  // Far longer than the test should take, so the scene's plays end early only if the Stop reaches
  // them.
  bench.length_s = {{"S1", 30}, {"S2", 30}};
  const Json scene = {{"kind", "announce.play"},
                      {"job_id", J1},
                      {"scene", true},
                      {"targets", Json::array({speaker(1), speaker(2)})},
                      {"media", bench.media_block()}};
  Json upper_c = speaker(3);
  upper_c["id"] = "0DE7E700-0000-4000-8000-000000000003";
  // Names the play by its job id and lists three speakers, of which only S1 and S2 play for that
  // job.
  const Json stop = {{"kind", "speaker.stop"},
                     {"job_id", J2},
                     {"play_job_id", J1},
                     {"targets", Json::array({speaker(1), speaker(2), upper_c})}};
  // The Stop is handed out once both of the scene's speakers sound.
  bench.hand_out({{scene}, {stop, [&bench] { return bench.started >= 2; }}});
  Orders& orders = bench.make();
  // The lambda object lives to the end of this statement and run() returns only once the coroutine
  // is done, so its captures stay valid throughout.
  bench.run([&]() -> async::Awaitable<void> {
    // A moment of the plan plays on S3 meanwhile, as the firer plays it.
    auto held = co_await bench.speakers.hold(uuid(3));
    firing::PlayMark moment = bench.speakers.play(uuid(3));
    co_await orders.run();
    EXPECT_TRUE(bench.speakers.playing(uuid(3))) << "the moment plays on";
  }());

  const auto results = bench.results();
  ASSERT_EQ(results.size(), 2u);
  // The Stop's result comes first, though its order was claimed second: the scene answers only
  // after its plays have ended.
  EXPECT_EQ(results[0].first, J2_ROUTE);
  EXPECT_EQ(results[0].second.dump(),
            Json({{"result",
                   {{"stops", Json::array({{{"speaker_id", speaker_id(1)}, {"outcome", "stopped"}},
                                           {{"speaker_id", speaker_id(2)}, {"outcome", "stopped"}},
                                           {{"speaker_id", speaker_id(3)}, {"outcome", "idle"}}})}}}})
                .dump());
  // S3 is missing because its sound does not belong to the named job: the stop hook is not called
  // for it, and it is reported as idle.
  EXPECT_EQ(bench.stops, (std::vector<std::string>{"S1", "S2"}));
  EXPECT_EQ(results[1].first, J1_ROUTE);
  const Json& answer = results[1].second["result"];
  // A scene cut short by a Stop still counts as played; the stopped member of each entry tells the
  // difference.
  EXPECT_EQ(answer["status"], "played");
  ASSERT_EQ(answer["results"].size(), 2u);
  for (int n : {1, 2}) {
    Json entry = played(n);
    entry["stopped"] = true;
    EXPECT_EQ(without_elapsed(answer["results"][n - 1]), entry);
  }
  EXPECT_EQ(answer["refinds"], Json::array());
  EXPECT_FALSE(bench.speakers.halted(J1)) << "the halt ends with its play";
}

TEST(OrdersSlot, StopWhileTheSoundIsStillFetchedKeepsEverySpeakerSilent) {
  OrdersBench bench;
  // Holds the sound back for half a second, so that both Stops are claimed and answered before the
  // scene has anything to play.
  bench.server.on("GET", "/media/chime.mp3", Answer::text(200, orders_bench::CHIME, "audio/mpeg").after(0.5));
  const Json targets = Json::array({speaker(1), speaker(2)});
  bench.hand_out({
      {Json{{"kind", "announce.play"},
            {"job_id", J1},
            {"scene", true},
            {"targets", targets},
            {"media", bench.media_block()}}},
      {Json{{"kind", "speaker.stop"}, {"job_id", J2}, {"play_job_id", J1}, {"targets", targets}}},
      {Json{{"kind", "speaker.stop"}, {"job_id", J3}, {"play_job_id", ""}, {"targets", targets}}},
  });
  bench.run_orders();

  // Idle, because no speaker is sounding yet. The Stop still has an effect: it marks the job as
  // halted, and the scene finds that mark once its sound has arrived.
  const Json idle = Json::array(
      {{{"speaker_id", speaker_id(1)}, {"outcome", "idle"}}, {{"speaker_id", speaker_id(2)}, {"outcome", "idle"}}});
  const auto results = bench.results();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].second["result"]["stops"], idle);
  EXPECT_EQ(results[1].second["result"]["stops"], idle) << "a Stop that names no play";
  const Json& answer = results[2].second["result"];
  EXPECT_EQ(answer["status"], "played");
  for (int n : {1, 2}) {
    Json entry = played(n);
    // Exactly zero, as no play was started, so the entry can be compared whole instead of through
    // without_elapsed().
    entry["elapsed_s"] = 0.0;
    entry["stopped"] = true;
    EXPECT_EQ(answer["results"][n - 1], entry);
  }
  EXPECT_TRUE(bench.calls.empty()) << "no speaker sounds";
  EXPECT_TRUE(bench.stops.empty());

  // A Stop for the play that has ended finds nothing to halt or stop.
  bench.hand_out({{Json{{"kind", "speaker.stop"}, {"job_id", J2}, {"play_job_id", J1}, {"targets", targets}}}});
  // Runs the same Orders a second time, so whatever the first run had kept about J1 would show
  // here.
  bench.run_orders();
  EXPECT_EQ(bench.results().back().second["result"]["stops"], idle);
  // A halt for a play that has already ended must not stay behind, as no later end of that play
  // would clear it.
  EXPECT_FALSE(bench.speakers.halted(J1));
}

TEST(OrdersSlot, RuleTestPlayIsCutAfterItsSeconds) {
  OrdersBench bench;
  // The sound would last 30 s, so only the cut after play_for_s, given as the text "0.2", can end
  // it early.
  bench.length_s = {{"S1", 30}};
  bench.hand_out({{Json{{"kind", "rule.test_play"},
                        {"job_id", J1},
                        {"play_for_s", "0.2"},
                        {"volume", nullptr},
                        {"targets", Json::array({speaker(1)})},
                        {"media", bench.media_block()}}}});
  const auto began = std::chrono::steady_clock::now();
  bench.run_orders();
  // Well above the 0.2 s asked for, to allow for a slow machine, and well below the 30 s of the
  // whole sound.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  ASSERT_EQ(bench.results().size(), 1u);
  const Json answer = bench.results()[0].second["result"];
  EXPECT_EQ(answer["status"], "played");
  // No stopped member here: a cut at the order's own limit is a plain play, unlike one ended by a
  // Stop.
  EXPECT_EQ(without_elapsed(answer["results"][0]), played(1));
  // The cut goes through the same stop hook as a Stop order, and once only.
  EXPECT_EQ(bench.stops, (std::vector<std::string>{"S1"}));
  // A null volume reads as none given and reaches the player as no value, not as 0.
  EXPECT_EQ(bench.calls[0].volume, std::nullopt);
}

TEST(OrdersSlot, ResultsTheServerRefusesOrCannotTakeAreNotSentAgain) {
  {
    SCOPED_TRACE("a refused result is logged once and the claims go on");
    OrdersBench bench;
    // Replaces the bench's accepting answer for results only; the claims keep their own route, so
    // both orders are still handed out.
    bench.server.on("POST", "/agent/v1/orders/*", Answer::error(422, "VALIDATION_FAILED", "bad result"));
    bench.hand_out({{Json{{"kind", "speaker.stop"}, {"job_id", J1}, {"targets", Json::array()}}},
                    {Json{{"kind", "speaker.stop"}, {"job_id", J2}, {"targets", Json::array()}}}});
    bench.run_orders();
    EXPECT_EQ(bench.results().size(), 2u) << "one post per order";
    EXPECT_EQ(bench.logs.events("agent.order_result_refused").size(), 2u);
    EXPECT_TRUE(bench.logs.events("agent.order_done").empty());
  }
  {
    SCOPED_TRACE("a report's answer that cannot be posted is lost alone; a report that fails is logged once");
    OrdersBench bench;
    int collections = 0;
    bench.options.diagnostics = [&collections]() -> async::Awaitable<Json> {
      // The first report is collected and then meets the 503 set for J1; the second fails while it
      // is being collected. The two faults are logged under different events, and neither of them
      // makes run() throw.
      if (++collections == 2) throw halvane::RuntimeError("the store broke at /var/lib/secret?token=SECRET");
      co_return Json{{"hub", Json::object()}};
    };
    bench.server.on("POST", J1_ROUTE, Answer::error(503, "SERVICE_BUSY", "busy"));
    bench.hand_out(
        {{Json{{"kind", "hub.diagnostics"}, {"job_id", J1}}}, {Json{{"kind", "hub.diagnostics"}, {"job_id", J2}}}});
    bench.run_orders();
    EXPECT_EQ(bench.logs.events("agent.order_answer_lost").size(), 1u);
    const auto failed = bench.logs.events("agent.order_play_failed");
    ASSERT_EQ(failed.size(), 1u);
    // The exception's message holds SECRET, so the logged error must not quote that message.
    EXPECT_EQ(failed[0]["error"].get<std::string>().find("SECRET"), std::string::npos);
  }
  {
    SCOPED_TRACE("an in-line order's result the server cannot take passes out to the follow loop");
    OrdersBench bench;
    bench.server.on("POST", "/agent/v1/orders/*", Answer::error(503, "SERVICE_BUSY", "busy"));
    bench.hand_out({{Json{{"kind", "speaker.stop"}, {"job_id", J1}, {"targets", Json::array()}}}});
    // The same 503 that cost a report only its own answer ends run() here, because a Stop is
    // carried out and answered within the claim loop. A 422 does not: the server has taken a
    // decision, so the claims go on.
    EXPECT_THROW(bench.run_orders(), client::UnreachableError);
  }
}

TEST(OrdersSlot, CloseEndsThePlaysStillRunningAndReleasesTheirSpeakers) {
  OrdersBench bench;
  // Outlasts the 10 s limit below, so the test passes only if close() ends the play and does not
  // wait for it.
  bench.length_s = {{"S1", 60}};
  bench.hand_out({{Json{{"kind", "announce.play"},
                        {"job_id", J1},
                        {"scene", true},
                        {"targets", Json::array({speaker(1)})},
                        {"media", bench.media_block()}}}});
  Orders& orders = bench.make();
  const auto began = std::chrono::steady_clock::now();
  bench.run([&]() -> async::Awaitable<void> {
    // The supervisor stops: the task in the orders slot is cancelled while the scene plays.
    const async::Task slot = async::Task::spawn(co_await boost::asio::this_coro::executor, "follow",
                                                [&]() -> async::Awaitable<void> { co_await orders.run(); });
    while (bench.started < 1) co_await async::sleep(0.01);
    slot.cancel();
    co_await slot.join();
    EXPECT_TRUE(bench.speakers.playing(uuid(1))) << "the slot's cancellation leaves the play to close()";
    // The bench's destructor calls close() once more, so a second call has to be harmless.
    co_await orders.close();
    EXPECT_FALSE(bench.speakers.playing(uuid(1)));
  }());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  // A play ended by close() posts no result, not even one marked as stopped.
  EXPECT_TRUE(bench.results().empty());
}

}  // namespace
}  // namespace halvane_agent::orders
