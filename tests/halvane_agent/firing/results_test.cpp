/*
 * Builds the result entries of a firing from plain values and compares their JSON texts with
 * literal ones, so a renamed, missing or moved member makes a check fail. A speaker's entry is
 * built from a play result and, for a stopped turn, a turn mark; the busy, untried and
 * refused-AirPlay entries come from their own functions. Press answers and re-find entries go
 * through the same to_json and dump comparison. Expected texts are mostly parsed and dumped again
 * first, so their line breaks and indentation don't count while their member order does.
 */
#include "halvane_agent/firing/results.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "halvane/json/json.h"
#include "support/test_addresses.h"

namespace {

using halvane::test::RECORD_ADDRESSES;

using halvane::ErrorCode;
using halvane::delivery::Candidate;
using halvane::delivery::EntryStatus;
using halvane::delivery::Platform;
using halvane::delivery::PlayResult;
using halvane::delivery::Refind;
using halvane::delivery::SpeakerTarget;
using halvane::json::Json;
using halvane::time::Uuid;
using namespace halvane_agent::firing;

// Written in capitals on purpose: the expected texts hold this id in lower case, so each
// comparison that uses it also checks that ids are written in lower case.
const Uuid S1 = *Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");

// Key order is part of every entry's shape, so entries are compared as ordered texts.
std::string ordered(const std::string& json_text) { return Json::parse(json_text).dump(); }

TEST(SpeakerEntries, BusyEntryIsTheServersSkippedShape) {
  // A skipped entry has a reason where a played or failed one has error and elapsed_s, and its
  // code is written as null, not left out.
  EXPECT_EQ(busy_entry(S1).to_json().dump(),
            ordered(R"({"speaker_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","status":"skipped","code":null,
                        "reason":"the speaker was busy with another announcement or stream for 60 s"})"));
}

// Each way a turn ends has its status and its JSON shape, members in the server's order; a Stop keeps what the
// play answered besides its status, code and error, and marks the entry last.
TEST(SpeakerEntries, EachTurnHasItsStatusAndShape) {
  // 2.345 s is expected as 2.35 in the text, so elapsed_s is rounded to two decimals when written.
  const PlayResult played{.speaker_id = S1, .ok = true, .elapsed_s = 2.345};
  // Carries a code, an error and details together, so that the stopped case below can show which
  // of them a Stop clears and which it keeps.
  const PlayResult failed{.speaker_id = S1,
                          .ok = false,
                          .elapsed_s = 4.0,
                          .code = ErrorCode::SPEAKER_UNREACHABLE,
                          .error = "no answer",
                          .details = Json{{"hint", "check"}}};
  struct Case {
    const char* name;
    SpeakerEntry entry;
    EntryStatus status;
    const char* shape;  // after the speaker_id
  };
  // A Stop after a failure turns FAILED into PLAYED: code and error become null, while the 4.0 s
  // and the hint stay. A speaker stopped before its turn has the same shape with 0.0 s. Details
  // appear only where the play result had them; unlike code and error they are never written as
  // null here.
  const Case cases[] = {
      {"played", {played}, EntryStatus::PLAYED, R"("status":"played","code":null,"error":null,"elapsed_s":2.35)"},
      {"failed",
       {failed},
       EntryStatus::FAILED,
       R"("status":"failed","code":"SPEAKER_UNREACHABLE","error":"no answer","elapsed_s":4.0,)"
       R"("details":{"hint":"check"})"},
      {"busy", busy_entry(S1), EntryStatus::SKIPPED,
       R"("status":"skipped","code":null,)"
       R"("reason":"the speaker was busy with another announcement or stream for 60 s")"},
      {"failed, then stopped",
       {failed, Turn::STOPPED},
       EntryStatus::PLAYED,
       R"("status":"played","code":null,"error":null,"elapsed_s":4.0,"details":{"hint":"check"},"stopped":true)"},
      {"stopped before its turn", stopped_untried(S1), EntryStatus::PLAYED,
       R"("status":"played","code":null,"error":null,"elapsed_s":0.0,"stopped":true)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.entry.status(), c.status);
    // The prefix opens the object with the speaker id and the last brace closes it, so each shape
    // must be bare members without a leading comma or braces of its own.
    EXPECT_EQ(c.entry.to_json().dump(),
              ordered(std::string(R"({"speaker_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff",)") + c.shape + "}"));
  }
}

// The bridge's answers: members that are none are left out, and the code is the enum's text.
TEST(PressAnswers, EachStatusHasItsText) {
  const PressAnswer unannounced{PressStatus::BRIDGE_UNANNOUNCED, ErrorCode::HOMEKIT_MDNS_FAILED, "not announced"};
  const PressAnswer unpaired{PressStatus::BRIDGE_UNPAIRED, ErrorCode::HOMEKIT_UNPAIRED, "not paired"};
  // A default PressAnswer is the delivered one. An absent code or error is left out here, while
  // speaker entries write null for them: the unmapped answer has an error but no code, so only the
  // error follows its status.
  const std::pair<PressAnswer, const char*> cases[] = {
      {PressAnswer{}, R"({"target":"homekit_event","status":"delivered"})"},
      {bridge_down(),
       R"({"target":"homekit_event","status":"bridge_down","code":"HOMEKIT_BRIDGE_DOWN",
           "error":"the HomeKit bridge is not running for this home"})"},
      {unannounced,
       R"({"target":"homekit_event","status":"bridge_unannounced","code":"HOMEKIT_MDNS_FAILED",
           "error":"not announced"})"},
      {unpaired,
       R"({"target":"homekit_event","status":"bridge_unpaired","code":"HOMEKIT_UNPAIRED","error":"not paired"})"},
      {PressAnswer{PressStatus::UNMAPPED, std::nullopt, "no accessory"},
       R"({"target":"homekit_event","status":"unmapped","error":"no accessory"})"},
  };
  for (const auto& [answer, shape] : cases) {
    EXPECT_EQ(answer.to_json().dump(), ordered(shape));
    // Converting an answer to Json directly must give the same text as to_json, so that an answer
    // placed inside a larger document keeps its shape.
    EXPECT_EQ(Json(answer).dump(), ordered(shape));
  }
}

TEST(SpeakerEntries, RefusedAirPlayTargetNamesTheReasonOrTheSystem) {
  // The target's own platform is AirPlay; the platform in each case below is the system the hub
  // runs on.
  const SpeakerTarget target{S1, Platform::AIRPLAY, "Kitchen", RECORD_ADDRESSES.at(5), "X"};
  struct Case {
    const char* platform;
    std::optional<std::string> reason;
    const char* error;
    const char* details;
  };
  // Without a reason the sentence names the system with a capital first letter and the rest small,
  // so "WINDOWS" reads as "Windows" and "macos" as "Macos", while details keep the text as it was
  // passed. With a reason the sentence quotes it and adds the full stop, and details gain it as
  // their last member.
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
    // Built member by member in the order the entry must have. The turn counts as failed with 0.0
    // s, since nothing was played.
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
  // The stored address in most cases is number 5, so this candidate counts as a move and the next
  // one as found where it was.
  const Candidate at_new{"cast", "Kitchen", std::nullopt, RECORD_ADDRESSES.at(7), "X"};
  const Candidate at_old{"cast", "Kitchen", std::nullopt, RECORD_ADDRESSES.at(5), "X"};
  struct Case {
    const char* name;
    std::optional<Refind> looked;
    std::optional<std::string> entry;
  };
  // An entry appears when the mismatch flag is set or the found address differs from the stored
  // one. The last flag, which tells an empty look from a rate-limited one, makes no difference
  // here. With a mismatch and no candidate, moved_to is null; with no stored address, any found
  // one counts as a move.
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
    // Asserted rather than expected, because the comparison below reads the expected text whenever
    // an entry came back, and that text must then exist.
    ASSERT_EQ(entry.has_value(), c.entry.has_value());
    if (entry) {
      EXPECT_EQ(entry->to_json().dump(), ordered(*c.entry));
    }
  }
}

}  // namespace
