/*
 * Checks how play and stop choose by platform name, without a speaker running. speaker() builds a
 * target that has no address, and set_platform puts the name under test on it. run_async drives
 * each coroutine to its end and hands back the result. The error shows how far a play got: the
 * no-address error means the name was matched to a player, the not-played error that it was not.
 */
#include "halvane/delivery/dispatch.h"

#include <gtest/gtest.h>

#include "halvane/errors.h"
#include "support/async_test.h"

namespace {

using halvane::ErrorCode;
using halvane::delivery::PlayResult;
using halvane::delivery::SpeakerTarget;
using halvane::delivery::StopOutcome;
using halvane::time::Uuid;

// A target as the server names its platform.
SpeakerTarget speaker(const std::string& platform) {
  // OTHER is only a starting value that set_platform replaces; the nullopt is the missing address.
  SpeakerTarget target{Uuid::v4(), halvane::delivery::Platform::OTHER, "Hall", std::nullopt,
                       "4b6c0f60-3c1d-4c8e-9d1a-2b3c4d5e6f70"};
  target.set_platform(platform);
  return target;
}

// Each platform reaches its own module (a speaker without an address fails there, at once and without a
// connection); anything else, the case of the text included, fails on the spot without a module.
TEST(DeliveryDispatch, PlaysByPlatformAndFailsWhatThisReleaseDoesNotPlay) {
  struct Case {
    std::string platform;
    ErrorCode code;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"airplay", ErrorCode::SPEAKER_UNREACHABLE, "the speaker has no address"},
      {"cast", ErrorCode::SPEAKER_UNREACHABLE, "the speaker has no address"},
      {"alexa", ErrorCode::SPEAKER_PLAY_FAILED, "alexa speakers are not played by this release"},
      {"AirPlay", ErrorCode::SPEAKER_PLAY_FAILED, "AirPlay speakers are not played by this release"},
      {"ha", ErrorCode::SPEAKER_PLAY_FAILED, "ha speakers are not played by this release"},
      {"sonos", ErrorCode::SPEAKER_PLAY_FAILED, "sonos speakers are not played by this release"},
  };
  for (const auto& [platform, code, error_part] : cases) {
    SCOPED_TRACE(platform);
    const SpeakerTarget target = speaker(platform);
    const PlayResult result =
        halvane::test::run_async(halvane::delivery::play(
            {.target = target, .media_url = "http://127.0.0.1:9/m/x.mp3", .volume = 40, .timeout_s = 5.0}));
    EXPECT_EQ(result.speaker_id, target.id);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.code, code);
    EXPECT_NE(result.error.value_or("").find(error_part), std::string::npos) << result.error.value_or("");
    // A platform that is not played has nothing to add to its text, so the JSON must lack the
    // details key altogether, not carry it as null.
    if (code == ErrorCode::SPEAKER_PLAY_FAILED) {
      EXPECT_FALSE(result.to_json().contains("details"));
    }
  }
}

TEST(DeliveryDispatch, StopsByPlatform) {
  using halvane::test::run_async;
  EXPECT_EQ(run_async(halvane::delivery::stop(speaker("airplay"))), StopOutcome::NOT_PLAYING);
  // A name without a module cannot say that nothing plays there, so its stop is a failure, unlike
  // airplay's NOT_PLAYING above.
  for (const std::string platform : {"alexa", "ha", "sonos", "Cast"}) {
    EXPECT_EQ(run_async(halvane::delivery::stop(speaker(platform))), StopOutcome::FAILED) << platform;
  }
}

}  // namespace
