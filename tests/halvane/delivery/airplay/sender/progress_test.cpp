/*
 * Feeds output lines of the sender, its setup stream and the decoder into the progress reader,
 * then checks the fields they set and what is concluded from them: when the sound ends, whether
 * the play has failed, and which error result it becomes. Order matters, since later lines replace
 * earlier ones and a decoder error counts only once the sender has reported the end of its input.
 * A fake clock supplies both wall and monotonic time, so the expected instants are exact. The
 * mapping from a receiver's initial volume to percent is checked here too, without any lines.
 */
#include "halvane/delivery/airplay/sender/progress.h"

#include <gtest/gtest.h>

#include <limits>

#include "halvane/delivery/airplay/sender/course.h"
#include "halvane/errors.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/test_addresses.h"

namespace halvane::delivery::airplay {
namespace {

using halvane::test::OWN_ADDRESS;
using halvane::test::RECORD_ADDRESSES;

using test::FakeClock;

// 2024-01-01T00:00:00Z, the fake clock's wall time, in seconds.
constexpr double WALL = 1704067200.0;

TEST(AirPlayProgress, SenderLinesSetTheirFieldsOnEitherStream) {
  struct Case {
    std::string stream;
    std::string text;
    bool connected;
    std::optional<double> started;
    bool eof;
    std::optional<std::string> error;
  };
  // "connected" has to be the whole line, while "started" may carry other words around its time.
  // 1704067205500 ms is WALL + 5.5 s. Where the time is missing, lacks a word boundary or is too
  // large to hold, the start falls back to the clock's present time, here WALL.
  const Case cases[] = {
      {"sender", "[STATUS] connected", true, std::nullopt, false, std::nullopt},
      {"setup", "[STATUS] connected", true, std::nullopt, false, std::nullopt},
      {"sender", "[STATUS] connected now", false, std::nullopt, false, std::nullopt},
      {"sender", "[STATUS] started at_unix_ms=1704067205500", false, WALL + 5.5, false, std::nullopt},
      {"setup", "[STATUS] started x at_unix_ms=1704067205000 y", false, WALL + 5, false, std::nullopt},
      {"sender", "[STATUS] started xat_unix_ms=5", false, WALL, false, std::nullopt},  // no boundary: time of reading
      {"sender", "[STATUS] started at_unix_ms=99999999999999999999999", false, WALL, false, std::nullopt},
      {"sender", "[STATUS] started", false, WALL, false, std::nullopt},
      {"setup", "[STATUS] eof", false, std::nullopt, true, std::nullopt},
      {"sender", "[STATUS] error", false, std::nullopt, false, "[STATUS] error"},
      {"sender", "[STATUS] stopped", false, std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    Progress progress(clock);
    progress.read(c.stream, c.text);
    EXPECT_EQ(progress.connected, c.connected) << c.text;
    EXPECT_EQ(progress.started_at_unix, c.started) << c.text;
    EXPECT_EQ(progress.eof_at.has_value(), c.eof) << c.text;
    EXPECT_EQ(progress.error, c.error) << c.text;
    EXPECT_EQ(progress.has_failed(), c.error.has_value()) << c.text;
    // Status lines count on both streams, but only the "sender" stream supplies the last words
    // used to explain a failure.
    EXPECT_EQ(progress.last_sender_line, c.stream == "sender" ? std::optional(c.text) : std::nullopt);
  }
}

TEST(AirPlayProgress, DecoderReportGivesTheFedLengthAndErrorsCountOnlyAfterEof) {
  struct Case {
    std::vector<std::string> lines;
    std::uint64_t fed_bytes;
    std::optional<double> fed_s;
    std::optional<std::string> decoder_error;
  };
  // The length is bytes over 176400 a second, so 352800 bytes make 2.0 s. It becomes known only at
  // "progress=end", and the latest total wins: 88200 is replaced by 176400, giving 1.0 s. Lines of
  // the form key=value are taken as report, even with an unreadable number; any other line becomes
  // the decoder's error, the last one replacing those before it, an empty one included.
  const Case cases[] = {
      {{"total_size=352800", "progress=end"}, 352800, 2.0, std::nullopt},
      {{"total_size=88200", "progress=continue", "total_size=176400", "progress=end"}, 176400, 1.0, std::nullopt},
      {{"progress=end"}, 0, 0.0, std::nullopt},
      {{"total_size=abc", "out_time=00:00:01.000000"}, 0, std::nullopt, std::nullopt},
      {{"Server returned 404 Not Found", "Second complaint"}, 0, std::nullopt, "Second complaint"},
      {{"oops", ""}, 0, std::nullopt, ""},
      {{"key: value"}, 0, std::nullopt, "key: value"},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    Progress progress(clock);
    for (const auto& line : c.lines) progress.read("decoder", line);
    EXPECT_EQ(progress.fed_bytes, c.fed_bytes);
    EXPECT_EQ(progress.fed_s, c.fed_s);
    EXPECT_EQ(progress.decoder_error, c.decoder_error);
    EXPECT_FALSE(progress.has_failed());
    progress.read("sender", "[STATUS] eof");
    // After the end of input a decoder error makes the play a failure, unless its text is empty,
    // as in the row where "" replaced "oops".
    EXPECT_EQ(progress.has_failed(), c.decoder_error && !c.decoder_error->empty());
  }
}

TEST(AirPlayProgress, SoundEndsAtTheLastSampleOnTheMonotonicClock) {
  FakeClock clock;  // monotonic 1000
  Progress progress(clock);
  progress.read("sender", "[STATUS] eof");
  EXPECT_EQ(progress.sound_ends_at(), std::nullopt);  // the start is not known yet
  progress.read("sender", "[STATUS] started at_unix_ms=1704067203000");
  EXPECT_DOUBLE_EQ(*progress.sound_ends_at(), 1000.0 + EOF_TAIL_S);  // no final count: eof + 2 s
  // 1764000 bytes are 10 s of sound, and the start lies 3 s after the fake wall time. With the
  // final count known, the end is reckoned from the start instead of from the end of input: 1000 +
  // 3 + 10 plus the grace.
  progress.read("decoder", "total_size=1764000");
  progress.read("decoder", "progress=end");
  EXPECT_DOUBLE_EQ(*progress.sound_ends_at(), 1000.0 + 3 + 10 + END_GRACE_S);
  clock.set_now(clock.now() + std::chrono::seconds(4));  // the wall clock stepped: the answer follows it
  // The wall clock is now 4 s later while the monotonic one still reads 1000, so the start lies 1
  // s in the past. The end must therefore be worked out afresh on each call; a value kept from the
  // first call would be 4 s off.
  EXPECT_DOUBLE_EQ(*progress.sound_ends_at(), 1000.0 - 4 + 3 + 10 + END_GRACE_S);
}

TEST(AirPlayProgress, ServedNamesNeverLeaveTheLines) {
  // A served name is 64 hexadecimal digits, in either case. The known URL is replaced whole,
  // whereas a path found elsewhere loses only its name. With 63 digits the text is not a served
  // name and stays as it is.
  const std::string name(64, 'a');
  const std::string url = std::string("http://") + OWN_ADDRESS + ":8723/m/" + name + ".mp3";
  FakeClock clock;
  Progress progress(clock, url);
  progress.read("decoder", url + ": Server returned 404 Not Found");
  progress.read("sender", "GET /m/" + std::string(64, 'F') + ".mp3 failed");
  EXPECT_EQ(progress.decoder_error, "[redacted]: Server returned 404 Not Found");
  EXPECT_EQ(progress.last_sender_line, "GET /m/[redacted].mp3 failed");
  EXPECT_EQ(scrub_media("/m/" + std::string(63, 'a') + ".mp3", ""), "/m/" + std::string(63, 'a') + ".mp3");
}

TEST(AirPlayProgress, AuthRefusalNeedsAWordOrAWholeCode) {
  for (const char* yes :
       {"[STATUS] error code=403", "[STATUS] error pairing required", "x PASSWORD", "Authentication", "470", "(401)",
        "-403-", "\u00e9 470."}) {
    EXPECT_TRUE(is_auth_refusal(yes)) << yes;
  }
  // A code stands alone between bytes that are not a word's: ASCII letters, digits and "_", or any byte beyond ASCII.
  for (const char* no : {"[STATUS] error code=4030", "x4701", "[STATUS] error", "code 500", "_403", "403_",
                         "\u00e9401", "401\u00e9", "\u00ff470"}) {
    EXPECT_FALSE(is_auth_refusal(no)) << no;
  }
}

TEST(AirPlayVolume, InitialVolumeMapsOntoPercentWithTiesToEven) {
  struct Case {
    plist::Value level;
    std::optional<int> percent;
  };
  // -30 to 0 dB maps linearly onto 0 to 100, and levels outside are clamped. -29.25 gives 2.5 and
  // rounds to 2, -27.75 gives 7.5 and rounds to 8. A boolean, text, NaN or infinity is no volume
  // at all, not 0.
  const Case cases[] = {{-144.0, 0},
                        {-30.0, 0},
                        {-29.25, 2},
                        {-28.5, 5},
                        {-27.75, 8},
                        {-15.0, 50},
                        {-0.3, 99},
                        {-0.15, 100},
                        {0.0, 100},
                        {6.0, 100},
                        {plist::Integer{-15}, 50},
                        {true, std::nullopt},
                        {std::string("-15"), std::nullopt},
                        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
                        {std::numeric_limits<double>::infinity(), std::nullopt}};
  for (const Case& c : cases) {
    plist::Dict description;
    description.set("initialVolume", c.level);
    EXPECT_EQ(volume_percent(description), c.percent) << c.percent.value_or(-1);
  }
  EXPECT_EQ(volume_percent(plist::Dict{}), std::nullopt);
}

TEST(AirPlayFailure, WordsTheReasonAndPicksTheCode) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> lines;
    std::optional<int> status;
    ErrorCode code;
    std::string error;
    json::Json details;
  };
  const json::Json none = json::Json::object();
  // A refusal of authorisation comes first and names the setting to change. Otherwise a play that
  // had not connected is unreachable, and one that had is a failed play with the reason in
  // `library_error`. 4030 is not the code 403, so it lands in the second group. With no line to
  // quote, the exit status supplies the words.
  const Case cases[] = {
      {{{"sender", "[STATUS] error code=403"}},
       0,
       ErrorCode::SPEAKER_AUTH_REQUIRED,
       "[STATUS] error code=403",
       {{"setting", HOMEPOD_AUTH_SETTING}}},
      {{{"sender", "[STATUS] error code=4030"}},
       0,
       ErrorCode::SPEAKER_UNREACHABLE,
       "the AirPlay speaker at " + std::string(RECORD_ADDRESSES.at(5)) + " did not answer: [STATUS] error code=4030",
       none},
      {{},
       2,
       ErrorCode::SPEAKER_UNREACHABLE,
       "the AirPlay speaker at " + std::string(RECORD_ADDRESSES.at(5)) +
           " did not answer: cliairplay exited with status 2",
       none},
      {{{"sender", "[STATUS] connected"}, {"decoder", "Server returned 404 Not Found"}, {"sender", "[STATUS] eof"}},
       0,
       ErrorCode::SPEAKER_PLAY_FAILED,
       "Server returned 404 Not Found",
       {{"library_error", "Server returned 404 Not Found"}}},
      // A sender that died is explained by its own last words before the decoder's.
      {{{"sender", "[STATUS] connected"}, {"decoder", "broken"}, {"sender", "lost the speaker"}},
       1,
       ErrorCode::SPEAKER_PLAY_FAILED,
       "lost the speaker",
       {{"library_error", "lost the speaker"}}},
      {{{"sender", "[STATUS] connected"}, {"sender", "token=abcdefabcdefabcdefabcdef1234"}},
       std::nullopt,
       ErrorCode::SPEAKER_PLAY_FAILED,
       "token=[redacted]",
       {{"library_error", "token=[redacted]"}}},
  };
  for (const Case& c : cases) {
    test::LogCapture logs;
    FakeClock clock;
    Progress progress(clock);
    for (const auto& [stream, text] : c.lines) progress.read(stream, text);
    SpeakerTarget target{*time::Uuid::parse("6f1c2f0e-9a51-4c1e-8d55-0b8b2f6a9a10"), halvane::delivery::Platform::AIRPLAY, "K",
                         RECORD_ADDRESSES.at(5), "aa"};
    const PlayResult result = failure(target, Stopwatch(clock), progress, c.status, {{"speaker_id", "s"}});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.code, c.code) << c.error;
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.details, c.details);
    const auto said = logs.events("delivery.airplay_cli.failed");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].at("error"), c.error);
    // An unknown exit status is logged as null, which keeps it apart from a sender that exited
    // with 0.
    EXPECT_EQ(said[0].at("exit_status"), c.status ? json::Json(*c.status) : json::Json(nullptr));
  }
}

}  // namespace
}  // namespace halvane::delivery::airplay
