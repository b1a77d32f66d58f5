// Cast play, stop, reachability and live streams against a receiver built on the castv2 package's server: an
// independent implementation of the framing, so our message encoding is never checked only against itself.
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "halvane/delivery/cast/sender.h"
#include "halvane/errors.h"
#include "support/async_test.h"
#include "support/cast_peers.h"
#include "support/log_capture.h"

namespace halvane::delivery::cast {
namespace {

using halvane::test::Json;
using halvane::test::media_step;
using halvane::test::CastPeer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr std::string_view URL = "http://198.18.0.1:8723/m/sound.mp3";
const time::Uuid SPEAKER = *time::Uuid::parse("6f1c2f0e-9a51-4c1e-8d55-0b8b2f6a9a10");
const time::Uuid FIRING = *time::Uuid::parse("0d3c8d1e-5b7a-4f4e-9c1a-2b3c4d5e6f70");
const std::string DEVICE = "0b8b2f6a-0000-4000-8000-000000000001";

SpeakerTarget kitchen(std::optional<std::string> address = "127.0.0.1") {
  return SpeakerTarget{SPEAKER, halvane::delivery::Platform::CAST, "Kitchen", std::move(address), DEVICE};
}

Limits limits_for(const CastPeer& peer) {
  Limits limits;
  limits.port = static_cast<std::uint16_t>(peer.port());
  limits.connect_s = 2.0;
  limits.live_start_s = 1.0;
  return limits;
}

CastPeer receiver(Json scenario = Json::object()) { return CastPeer("cast_receiver.js", "127.0.0.1", scenario); }

// What we sent, in order, one short text each ("receiver SET_VOLUME 0.4"); our own pings left out. A call that
// says goodbye ends by closing the connection, so the peer's record is complete once it has heard that; one whose
// device let a wait pass has ended the connection without a word, and was heard before its call returned.
std::vector<std::string> sent(const CastPeer& peer, bool goodbye = true) {
  if (goodbye) {
    peer.wait_for([](const Json& line) {
      return line.value("dst", "") == "receiver-0" && line.value("data", Json::object()).value("type", "") == "CLOSE";
    });
  }
  std::vector<std::string> out;
  for (const Json& line : peer.lines()) {
    const Json data = line.value("data", Json::object());
    std::string type = data.value("type", "");
    if (type == "PING") continue;
    std::string text = line.value("ns", "") + " " + type;
    if (type == "SET_VOLUME") text += " " + Json(data["volume"]["level"].get<double>()).dump();
    if (type == "LAUNCH") text += " " + data.value("appId", "");
    if (type == "CONNECT" || type == "CLOSE") text += " " + line.value("dst", "");
    if (data.contains("mediaSessionId")) text += " " + data["mediaSessionId"].dump();
    out.push_back(text);
  }
  return out;
}

// The LOAD request the peer received.
Json the_load(const CastPeer& peer) {
  return peer.wait_for(
      [](const Json& line) { return line.value("data", Json::object()).value("type", "") == "LOAD"; })["data"];
}

std::vector<std::string> event_names(const halvane::test::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& record : logs.records()) {
    std::string event = record.value("event", "");
    if (event.rfind("delivery.cast.", 0) == 0) out.push_back(event);
  }
  return out;
}

TEST(CastPlay, LoadsTheUrlWatchesItToItsEndAndPutsTheVolumeBack) {
  CastPeer peer =
      receiver({{"ping", true},
                {"media", {media_step("BUFFERING"), media_step("PLAYING", 50), media_step("IDLE", 50, "FINISHED")}}});
  halvane::test::LogCapture logs("info");
  PlayResult result = test::run_async(play(
      {.target = kitchen(), .media_url = std::string(URL), .volume = 40, .timeout_s = 10.0, .firing_id = FIRING},
      limits_for(peer)));

  EXPECT_TRUE(result.ok) << result.error.value_or("");
  EXPECT_EQ(result.speaker_id, SPEAKER);
  EXPECT_THAT(sent(peer), ElementsAre("connection CONNECT receiver-0", "receiver GET_STATUS", "heartbeat PONG",
                                      "receiver SET_VOLUME 0.4", "receiver LAUNCH CC1AD845", "connection CONNECT web-7",
                                      "media LOAD", "receiver SET_VOLUME 0.35", "connection CLOSE web-7",
                                      "connection CLOSE receiver-0"));
  Json load = the_load(peer);
  EXPECT_EQ(load["media"], Json({{"contentId", URL}, {"contentType", "audio/mpeg"}, {"streamType", "BUFFERED"}}));
  EXPECT_EQ(load["sessionId"], "session-CC1AD845");
  EXPECT_EQ(load["autoplay"], true);

  EXPECT_THAT(event_names(logs),
              ElementsAre("delivery.cast.connected", "delivery.cast.requested", "delivery.cast.played"));
  auto requested = logs.events("delivery.cast.requested").at(0);
  std::vector<std::string> keys;
  for (const auto& [key, value] : requested.items()) keys.push_back(key);
  EXPECT_THAT(std::vector<std::string>(keys.begin(), keys.begin() + 4),
              ElementsAre("speaker_id", "firing_id", "volume", "elapsed_s"));
  EXPECT_EQ(requested["speaker_id"], SPEAKER.text());
  EXPECT_EQ(requested["firing_id"], FIRING.text());
  EXPECT_EQ(requested["volume"], 40);
}

TEST(CastPlay, AnswersWhatTheDeviceReports) {
  struct Case {
    const char* name;
    Json scenario;
    std::optional<int> volume;
    double timeout_s;
    std::optional<ErrorCode> code;  // none: played
    std::string error;
    std::vector<std::string> volumes;  // every SET_VOLUME sent, in order
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"buffering then idle counts as finished, no volume asked",
       {{"media", {media_step("BUFFERING"), media_step("IDLE", 50, "FINISHED")}}},
       std::nullopt,
       5.0,
       std::nullopt,
       "",
       {},
       {"connected", "requested", "played"}},
      {"taken over after playing counts as finished, volume 0 is a request",
       {{"media", {media_step("PLAYING"), media_step("IDLE", 50, "INTERRUPTED")}}},
       0,
       5.0,
       std::nullopt,
       "",
       {"0.0", "0.35"},
       {"connected", "requested", "played"}},
      {"an unknown earlier level is not put back",
       {{"volume", nullptr}},
       30,
       5.0,
       std::nullopt,
       "",
       {"0.3"},
       {"connected", "requested", "restore_skipped", "played"}},
      {"a playback error",
       {{"media", {media_step("IDLE", 0, "ERROR")}}},
       40,
       5.0,
       ErrorCode::SPEAKER_PLAY_FAILED,
       "the device reported a playback error",
       {"0.4", "0.35"},
       {"connected", "requested", "failed"}},
      {"a refused load",
       {{"load_failed", 7}},
       std::nullopt,
       5.0,
       ErrorCode::SPEAKER_PLAY_FAILED,
       "the device could not load the media (error 7)",
       {},
       {"connected", "requested", "failed"}},
      {"a pause that never ends",
       {{"media", {media_step("PLAYING"), media_step("PAUSED", 20)}}},
       40,
       0.6,
       ErrorCode::SPEAKER_TIMEOUT,
       "playback did not finish within 1 s",
       {"0.4", "0.35"},
       {"connected", "requested", "timeout"}},
      {"another session's end is not ours",
       {{"stale", true}, {"media", {media_step("BUFFERING")}}},
       std::nullopt,
       0.6,
       ErrorCode::SPEAKER_TIMEOUT,
       "playback did not finish within 1 s",
       {},
       {"connected", "requested", "timeout"}},
      {"a stop after the time-out that the device never answers is still the time-out",
       {{"ignore_stop", true}, {"media", {media_step("PAUSED")}}},
       40,
       0.6,
       ErrorCode::SPEAKER_TIMEOUT,
       "playback did not finish within 1 s",
       {"0.4", "0.35"},
       {"connected", "requested", "timeout"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CastPeer peer = receiver(c.scenario);
    halvane::test::LogCapture logs("info");
    PlayResult result = test::run_async(
        play({.target = kitchen(), .media_url = std::string(URL), .volume = c.volume, .timeout_s = c.timeout_s},
             limits_for(peer)));
    EXPECT_EQ(result.ok, !c.code);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.error.value_or(""), c.error);
    if (c.code == ErrorCode::SPEAKER_PLAY_FAILED) {
      EXPECT_EQ(result.details, Json({{"library_error", c.error}}));
    } else {
      EXPECT_TRUE(result.details.empty());
    }
    std::vector<std::string> volumes;
    for (const auto& text : sent(peer)) {
      if (text.rfind("receiver SET_VOLUME ", 0) == 0) volumes.push_back(text.substr(20));
    }
    EXPECT_EQ(volumes, c.volumes);
    std::vector<std::string> events;
    for (const auto& name : event_names(logs)) events.push_back(name.substr(14));
    EXPECT_EQ(events, c.events);
    if (c.code == ErrorCode::SPEAKER_TIMEOUT && !c.volumes.empty()) {
      // The media is stopped before the volume is put back.
      auto order = sent(peer);
      auto stop = std::find(order.begin(), order.end(), "media STOP 41");
      auto restore = std::find(order.begin(), order.end(), "receiver SET_VOLUME 0.35");
      EXPECT_LT(stop, restore);
    }
  }
}

// A speaker the plan names by host name: the name is resolved (to each of its addresses in turn, ::1 among them
// where the system gives it, on which nobody listens) and the device reached.
TEST(CastPlay, ASpeakerNamedByItsHostNamePlaysStopsAndConnects) {
  CastPeer peer = receiver({{"media", {media_step("PLAYING"), media_step("IDLE", 50, "FINISHED")}}});
  const PlayResult result = test::run_async(
      play({.target = kitchen("localhost"), .media_url = std::string(URL), .timeout_s = 5.0}, limits_for(peer)));
  EXPECT_TRUE(result.ok) << result.error.value_or("");
  EXPECT_EQ(the_load(peer)["media"]["contentId"], URL);
  EXPECT_EQ(test::run_async(stop(kitchen("localhost"), limits_for(peer))), StopOutcome::STOPPED);
  EXPECT_TRUE(test::run_async(connects(kitchen("localhost"), limits_for(peer))));
}

TEST(CastPlay, AnUnreachableSpeakerIsAFailedResultWithoutTraffic) {
  struct Case {
    std::optional<std::string> address;
    std::string identifier;
    std::string error_start;
  };
  const Case cases[] = {
      {std::nullopt, DEVICE, "CastError: the speaker has no address"},
      {"", DEVICE, "CastError: the speaker has no address"},
      {"127.0.0.1", "not-a-uuid", "ValueError: badly formed hexadecimal UUID string"},
      // Nothing listens on the discard port.
      {"127.0.0.1", DEVICE, "ConnectionRefusedError: [Errno 111]"},
  };
  for (const Case& c : cases) {
    SpeakerTarget target = kitchen(c.address);
    target.identifier = c.identifier;
    Limits limits;
    limits.port = 9;
    halvane::test::LogCapture logs("info");
    PlayResult result = test::run_async(
        play({.target = target, .media_url = std::string(URL), .volume = 40, .timeout_s = 5.0}, limits));
    EXPECT_EQ(result.code, ErrorCode::SPEAKER_UNREACHABLE);
    EXPECT_EQ(result.error.value_or("").rfind(c.error_start, 0), 0u) << result.error.value_or("");
    EXPECT_TRUE(result.details.empty());
    EXPECT_THAT(event_names(logs), ElementsAre("delivery.cast.unreachable"));
    EXPECT_EQ(test::run_async(connects(target, limits)), false);
  }
}

TEST(CastStop, StopsTheSessionTheReceiverReportsAndNoOther) {
  struct Case {
    const char* name;
    Json scenario;
    StopOutcome outcome;
    std::vector<std::string> media;  // what reached the media namespace
    bool goodbye = true;
  };
  const Case cases[] = {
      {"a playing session",
       {{"app", "CC1AD845"}, {"session", {{"id", 5}, {"state", "PLAYING"}}}},
       StopOutcome::STOPPED,
       {"media GET_STATUS", "media STOP 5"}},
      {"a receiver with no session", {{"app", "CC1AD845"}}, StopOutcome::STOPPED, {"media GET_STATUS"}},
      {"nothing running", Json::object(), StopOutcome::STOPPED, {}},
      {"another application", {{"app", "233637DE"}}, StopOutcome::STOPPED, {}},
      {"a stop the device never answers",
       {{"app", "CC1AD845"}, {"ignore_stop", true}, {"session", {{"id", 5}, {"state", "PLAYING"}}}},
       StopOutcome::FAILED,
       {"media GET_STATUS", "media STOP 5"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CastPeer peer = receiver(c.scenario);
    EXPECT_EQ(test::run_async(stop(kitchen(), limits_for(peer))), c.outcome);
    std::vector<std::string> media;
    for (const auto& text : sent(peer, c.goodbye)) {
      if (text.rfind("media ", 0) == 0) media.push_back(text);
    }
    EXPECT_EQ(media, c.media);
  }
  EXPECT_EQ(test::run_async(stop(kitchen(std::nullopt))), StopOutcome::FAILED);
}

TEST(CastConnects, ConnectsAndLeavesWithoutAskingAnything) {
  CastPeer peer = receiver({{"app", "CC1AD845"}});
  EXPECT_TRUE(test::run_async(connects(kitchen(), limits_for(peer))));
  EXPECT_THAT(sent(peer),
              ElementsAre("connection CONNECT receiver-0", "receiver GET_STATUS", "connection CLOSE receiver-0"));
}

TEST(CastLive, StartsAStreamAndLeavesItPlaying) {
  CastPeer peer = receiver({{"media", {media_step("BUFFERING"), media_step("PLAYING", 300)}}});
  halvane::test::LogCapture logs("info");
  LiveStart start =
      test::run_async(play_live(kitchen(), "http://198.18.0.1/live.aac", 50, "audio/aac", FIRING, limits_for(peer)));
  EXPECT_TRUE(start.result.ok) << start.result.error.value_or("");
  EXPECT_EQ(start.previous_volume, 0.35);
  EXPECT_GE(start.result.elapsed_s, 0.3);
  EXPECT_THAT(sent(peer), ElementsAre("connection CONNECT receiver-0", "receiver GET_STATUS", "receiver SET_VOLUME 0.5",
                                      "receiver LAUNCH CC1AD845", "connection CONNECT web-7", "media LOAD",
                                      "connection CLOSE web-7", "connection CLOSE receiver-0"));
  Json load = the_load(peer);
  EXPECT_EQ(load["media"]["streamType"], "LIVE");
  EXPECT_EQ(load["media"]["contentType"], "audio/aac");
  EXPECT_THAT(event_names(logs), ElementsAre("delivery.cast.live_requested", "delivery.cast.live_playing"));
}

TEST(CastLive, AStartThatFailsQuitsOrRestoresAndLeavesNothingToPutBack) {
  struct Case {
    const char* name;
    Json scenario;
    ErrorCode code;
    std::string error;
    std::vector<std::string> after_load;  // what followed the load, before the goodbye
  };
  const Case cases[] = {
      {"never settles",
       {{"media", {media_step("BUFFERING")}}},
       ErrorCode::SPEAKER_TIMEOUT,
       "the live stream did not start within 1 s",
       {"receiver STOP", "receiver SET_VOLUME 0.35"}},
      {"a refused load",
       {{"load_failed", 7}},
       ErrorCode::SPEAKER_PLAY_FAILED,
       "the device could not load the media (error 7)",
       {"receiver SET_VOLUME 0.35", "connection CLOSE web-7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CastPeer peer = receiver(c.scenario);
    LiveStart start = test::run_async(
        play_live(kitchen(), "http://198.18.0.1/live", 50, "audio/mpeg", std::nullopt, limits_for(peer)));
    EXPECT_EQ(start.result.code, c.code);
    EXPECT_EQ(start.result.error, c.error);
    EXPECT_EQ(start.previous_volume, std::nullopt);
    auto order = sent(peer);
    auto load = std::find(order.begin(), order.end(), "media LOAD");
    ASSERT_NE(load, order.end());
    ASSERT_GE(order.end() - load, static_cast<long>(c.after_load.size()) + 1);
    EXPECT_EQ(std::vector<std::string>(load + 1, load + 1 + static_cast<long>(c.after_load.size())), c.after_load);
    EXPECT_EQ(order.back(), "connection CLOSE receiver-0");
  }
}

TEST(CastLive, StopQuitsOnlyTheMediaReceiver) {
  struct Case {
    const char* name;
    Json scenario;
    std::optional<double> previous;
    StopOutcome outcome;
    std::vector<std::string> receiver;  // what reached the receiver after its status
    Json app_id;                        // logged when the stream had already ended
  };
  const Case cases[] = {
      {"the receiver runs",
       {{"app", "CC1AD845"}},
       0.35,
       StopOutcome::STOPPED,
       {"receiver SET_VOLUME 0.35", "receiver STOP"},
       nullptr},
      {"the receiver runs, no level to put back",
       {{"app", "CC1AD845"}},
       std::nullopt,
       StopOutcome::STOPPED,
       {"receiver STOP"},
       nullptr},
      {"another application", {{"app", "233637DE"}}, 0.35, StopOutcome::NOT_PLAYING, {}, "233637DE"},
      {"nothing", Json::object(), 0.35, StopOutcome::NOT_PLAYING, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CastPeer peer = receiver(c.scenario);
    halvane::test::LogCapture logs("info");
    EXPECT_EQ(test::run_async(stop_live(kitchen(), c.previous, limits_for(peer))), c.outcome);
    std::vector<std::string> receiver_messages;
    for (const auto& text : sent(peer)) {
      if (text.rfind("receiver ", 0) == 0 && text != "receiver GET_STATUS") receiver_messages.push_back(text);
    }
    EXPECT_EQ(receiver_messages, c.receiver);
    if (c.outcome == StopOutcome::NOT_PLAYING) {
      auto ended = logs.events("delivery.cast.live_already_ended");
      ASSERT_EQ(ended.size(), 1u);
      EXPECT_EQ(ended[0]["app_id"], c.app_id);
    }
  }
  halvane::test::LogCapture logs("info");
  EXPECT_EQ(test::run_async(stop_live(kitchen(std::nullopt), 0.35)), StopOutcome::FAILED);
  auto failed_lines = logs.events("delivery.cast.live_stop_failed");
  ASSERT_EQ(failed_lines.size(), 1u);
  EXPECT_EQ(failed_lines[0]["error"], "the speaker has no address");
}

}  // namespace
}  // namespace halvane::delivery::cast
