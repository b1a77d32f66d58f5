#include "halvane_agent/firing/entries.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "halvane/json/json.h"
#include "support/test_addresses.h"

namespace {

using halvane::test::RECORD_ADDRESSES;

using halvane::delivery::Candidate;
using halvane::delivery::Refind;
using halvane::delivery::SpeakerTarget;
using halvane::json::Json;
using halvane::time::Uuid;
using namespace halvane_agent::firing;

const Uuid S1 = *Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");

// Key order is part of every entry's shape, so entries are compared as ordered texts.
std::string ordered(const std::string& json_text) { return Json::parse(json_text).dump(); }

TEST(SpeakerEntries, BusyEntryIsTheServersSkippedShape) {
  EXPECT_EQ(busy_entry(S1).dump(),
            ordered(R"({"speaker_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","status":"skipped","code":null,
                        "reason":"the speaker was busy with another announcement or stream for 60 s"})"));
}

TEST(SpeakerEntries, RefusedAirPlayTargetNamesTheReasonOrTheSystem) {
  const SpeakerTarget target{S1, "airplay", "Kitchen", RECORD_ADDRESSES.at(5), "X"};
  struct Case {
    const char* platform;
    std::optional<std::string> reason;
    const char* error;
    const char* details;
  };
  const Case cases[] = {
      {"linux", std::nullopt,
       "This home's hub runs on Linux, which has no AirPlay sender: AirPlay speakers and HomePods cannot be played "
       "from it.",
       R"({"duty":"AirPlay","platform":"linux"})"},
      {"macos", std::nullopt,
       "This home's hub runs on Macos, which has no AirPlay sender: AirPlay speakers and HomePods cannot be played "
       "from it.",
       R"({"duty":"AirPlay","platform":"macos"})"},
      {"WINDOWS", std::nullopt,
       "This home's hub runs on Windows, which has no AirPlay sender: AirPlay speakers and HomePods cannot be "
       "played from it.",
       R"({"duty":"AirPlay","platform":"WINDOWS"})"},
      {"linux", "ffmpeg is not installed, which decodes the sound for AirPlay",
       "This home's hub cannot play AirPlay: ffmpeg is not installed, which decodes the sound for AirPlay.",
       R"({"duty":"AirPlay","platform":"linux",)"
       R"("reason":"ffmpeg is not installed, which decodes the sound for AirPlay"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " " + c.reason.value_or("(no reason)"));
    Json expected{{"speaker_id", "6f9619ff-8b86-d011-b42d-00c04fc964ff"},
                  {"status", "failed"},
                  {"code", "AGENT_UNSUPPORTED"},
                  {"error", c.error},
                  {"elapsed_s", 0.0},
                  {"details", Json::parse(c.details)}};
    EXPECT_EQ(no_airplay_entry(target, c.platform, c.reason).to_json().dump(), expected.dump());
  }
}

TEST(SpeakerEntries, RefindEntryOnlyWhenTheLookLearntSomething) {
  const Candidate at_new{"cast", "Kitchen", std::nullopt, RECORD_ADDRESSES.at(7), "X"};
  const Candidate at_old{"cast", "Kitchen", std::nullopt, RECORD_ADDRESSES.at(5), "X"};
  struct Case {
    const char* name;
    std::optional<Refind> looked;
    std::optional<std::string> entry;
  };
  const Case cases[] = {
      {"no look", std::nullopt, std::nullopt},
      {"nothing found", Refind{S1, RECORD_ADDRESSES.at(5), false, std::nullopt, true}, std::nullopt},
      {"rate-limited", Refind{S1, RECORD_ADDRESSES.at(5), false, std::nullopt, false}, std::nullopt},
      {"found where stored", Refind{S1, RECORD_ADDRESSES.at(5), false, at_old, true}, std::nullopt},
      {"mismatch, nothing found", Refind{S1, RECORD_ADDRESSES.at(5), true, std::nullopt, true},
       R"({"speaker_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","moved_to":null,"mismatch":true})"},
      {"moved", Refind{S1, RECORD_ADDRESSES.at(5), false, at_new, true},
       R"({"speaker_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","moved_to":"198.18.0.7","mismatch":false})"},
      {"moved and mismatch", Refind{S1, RECORD_ADDRESSES.at(5), true, at_new, true},
       R"({"speaker_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","moved_to":"198.18.0.7","mismatch":true})"},
      {"found, stored without an address", Refind{S1, std::nullopt, false, at_new, true},
       R"({"speaker_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","moved_to":"198.18.0.7","mismatch":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entry = refind_entry(c.looked);
    ASSERT_EQ(entry.has_value(), c.entry.has_value());
    if (entry) {
      EXPECT_EQ(entry->dump(), ordered(*c.entry));
    }
  }
}

}  // namespace
