/*
 * Checks the text an AirPlay play hands to its programs: the argument lists for the sender and the
 * decoder, the refusal of speaker addresses, and the TXT record given to the sender. One builder
 * makes a speaker with a fixed id and address, and the tables vary its capabilities and model.
 * Results are compared whole, so wording, order and spacing all count. The TXT tests also capture
 * the log, because entries left out or a record made up from the minimum are reported there and
 * not in the returned text.
 */
#include "halvane/delivery/airplay/sender/command_lines.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/test_addresses.h"

namespace halvane::delivery::airplay {
namespace {

using halvane::test::OWN_ADDRESS;
using halvane::test::RECORD_ADDRESSES;

using json::Json;
using Strings = std::vector<std::string>;

// The last field, "aa:bb", is the device id that the minimum record must repeat as `deviceid`. A
// model of std::nullopt or "" must give no `model` entry, so a test that wants one passes a
// non-empty name.
SpeakerTarget speaker(Json capabilities, std::optional<std::string> model = std::nullopt) {
  SpeakerTarget target{*time::Uuid::parse("6f1c2f0e-9a51-4c1e-8d55-0b8b2f6a9a10"), halvane::delivery::Platform::AIRPLAY, "Kitchen",
                       RECORD_ADDRESSES.at(5), "aa:bb"};
  target.model = std::move(model);
  target.capabilities = SpeakerCapabilities::from_json(capabilities);
  return target;
}

const logging::Fields context{{"speaker_id", "s"}, {"firing_id", nullptr}};

TEST(AirPlayCommandLines, SenderVectorPutsOptionalPartsInTheirPlaces) {
  struct Case {
    std::optional<int> volume;
    std::optional<std::string> publish_ip;
    std::string txt;
    Strings expected;
  };
  // Volume 0 is a real volume and must still yield "--volume 0"; only std::nullopt drops the
  // option. An empty TXT record keeps "--txt" with an empty argument, since without it the sender
  // would take the next word as the record. The address stays last in both forms.
  const Case cases[] = {
      {std::nullopt,
       std::nullopt,
       "a=1",
       {"/bin/cli", "--protocol", "airplay2", "--port", "7000", "--cmdpipe", "/d/cmd", "--txt", "a=1",
        RECORD_ADDRESSES.at(5)}},
      {0,
       OWN_ADDRESS,
       "",
       {"/bin/cli", "--protocol", "airplay2", "--port", "7000", "--volume", "0", "--cmdpipe", "/d/cmd", "--txt", "",
        "--publish-ip", OWN_ADDRESS, RECORD_ADDRESSES.at(5)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sender_argv("/bin/cli", RECORD_ADDRESSES.at(5), c.volume, c.txt, "/d/cmd", c.publish_ip), c.expected);
  }
  // Sound leaves on standard output as 16-bit stereo at 44100 Hz, which is 44100 * 2 * 2 = 176400
  // bytes a second. The progress report shares standard error with the error messages, so whoever
  // reads that stream has to tell the two apart.
  EXPECT_EQ(decoder_argv("http://h/m/x.mp3"),
            (Strings{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:2",
                     "-i", "http://h/m/x.mp3", "-f", "s16le", "-ar", "44100", "-ac", "2", "pipe:1"}));
}

TEST(AirPlayCommandLines, AnAddressReachesTheCommandLineUnlessTheSenderCouldMisreadIt) {
  const std::string option = "the speaker's address begins with \"-\", which the sender would take for an option";
  const std::string blank = "the speaker's address holds a blank or a control character";
  const std::string special =
      "the speaker's address holds a quoting or wildcard character of the sender's command line";
  struct Case {
    std::string address;
    std::optional<std::string> fifo;      // the refusal of the fifo kind; none: the address goes on the line
    std::optional<std::string> loopback;  // of the loopback kind, whose Cygwin sender splits its line again
  };
  // Zone ids, a trailing dot and letters beyond ASCII must pass. U+00A0 and U+0085 take two bytes
  // each in UTF-8, so a test for ASCII blanks alone would miss them. The last three rows differ by
  // kind: "*", "'" and "\" matter only where the sender splits its line again.
  const std::vector<Case> cases = {
      {RECORD_ADDRESSES.at(5), std::nullopt, std::nullopt},
      {"::1", std::nullopt, std::nullopt},
      {"fe80::1%eth0", std::nullopt, std::nullopt},
      {"kitchen-speaker.local", std::nullopt, std::nullopt},
      {"K\u00fcche_2.local.", std::nullopt, std::nullopt},
      {"-h", option, option},
      {"--volume", option, option},
      {"198.18.0.5 ", blank, blank},
      {"kitchen speaker", blank, blank},
      {"kitchen\u00a0speaker", blank, blank},
      {"kitchen\tspeaker", blank, blank},
      {"kitchen\x7f", blank, blank},
      {"kitchen\u0085", blank, blank},
      {"kitchen*", std::nullopt, special},
      {"k'itchen", std::nullopt, special},
      {"kitchen\\", std::nullopt, special},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(address_refusal(c.address, false), c.fifo) << c.address;
    EXPECT_EQ(address_refusal(c.address, true), c.loopback) << c.address;
  }
}

TEST(AirPlayCommandLines, MinimumRecordWritesFeatureBitsAsTwoHalves) {
  struct Case {
    Json features;
    std::optional<std::string> expected;
  };
  // The low 32 bits come first, then everything above them: 0x1C340405D4A00 splits into 0x405D4A00
  // and 0x1C340. Text is read as hexadecimal with or without "0x", so "1C3" gives 0x1C3.
  // Unreadable text, empty text and the JSON number 446 give no `features` entry, while `deviceid`
  // is still written.
  const Case cases[] = {
      {"0x1C340405D4A00", "0x405D4A00,0x1C340"},
      {"0x100000005", "0x5,0x1"},
      {"0x1c3", "0x1C3,0x0"},
      {"0", "0x0,0x0"},
      {"1C3", "0x1C3,0x0"},
      {"0x10000000000000000", "0x0,0x100000000"},  // beyond 64 bits: the high half is not cut
      {"0xZZ", std::nullopt},
      {"", std::nullopt},
      {446, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto record = minimum_txt(speaker(Json{{"airplay_features", c.features}}));
    const auto found = record.find("features");
    EXPECT_EQ(found == record.end() ? std::nullopt : std::optional(found->second), c.expected) << c.features.dump();
    EXPECT_EQ(record.at("deviceid"), "aa:bb");
    EXPECT_FALSE(record.contains("model"));
  }
  EXPECT_EQ(minimum_txt(speaker(Json::object(), "X1")).at("model"), "X1");
}

TEST(AirPlayCommandLines, TxtRecordKeepsWhatCannotBeMisreadAndCountsWhatItRefuses) {
  struct Case {
    Json stored;
    bool cygwin;
    std::string expected;
    std::optional<int> left_out;
  };
  const Json base{{"deviceid", "AA:BB:CC:DD:EE:FF"}, {"gpn", "Living Room"}, {"model", "X1"}};
  auto plus = [&](const char* key, Json value) {
    Json record = base;
    record[key] = std::move(value);
    return record;
  };
  // `gpn` holds a blank, so it is missing from each result built on `base`, yet it is not counted;
  // nor are the empty key and the value with U+00A0. The count covers the other refusals, and no
  // event is expected when it would be zero. Entries come out in byte order of their keys, which
  // puts "Zz" before "aa", and true is written "True".
  const Case cases[] = {
      {base, false, "deviceid=AA:BB:CC:DD:EE:FF model=X1", std::nullopt},
      {plus("flags", "0x*"), true, "deviceid=AA:BB:CC:DD:EE:FF model=X1", 1},
      {plus("flags", "0x*"), false, "deviceid=AA:BB:CC:DD:EE:FF flags=0x* model=X1", std::nullopt},
      {plus("q", "a\"b\\c"), true, "deviceid=AA:BB:CC:DD:EE:FF model=X1", 1},
      {plus("", "fine"), false, "deviceid=AA:BB:CC:DD:EE:FF model=X1", std::nullopt},
      {plus("-x", "1"), false, "deviceid=AA:BB:CC:DD:EE:FF model=X1", 1},   // would read as an option
      {plus("k", "a\x01z"), false, "deviceid=AA:BB:CC:DD:EE:FF model=X1", 1},  // a control character
      {plus("nb", "a\u00a0b"), false, "deviceid=AA:BB:CC:DD:EE:FF model=X1", std::nullopt},
      {Json{{"aa", 1}, {"Zz", 2.5}, {"b", true}}, false, "Zz=2.5 aa=1 b=True", std::nullopt},
  };
  for (const Case& c : cases) {
    test::LogCapture logs;
    EXPECT_EQ(txt_record(speaker(Json{{"airplay_txt", c.stored}}), context, c.cygwin), c.expected) << c.stored.dump();
    const auto counted = logs.events("delivery.airplay_cli.txt_entries_left_out");
    EXPECT_EQ(counted.empty() ? std::nullopt : std::optional(counted.at(0).at("count").get<int>()), c.left_out);
    EXPECT_TRUE(logs.events("delivery.airplay_cli.txt_synthesized").empty());
  }
}

TEST(AirPlayCommandLines, TxtRecordFallsBackToTheMinimumAndSaysSo) {
  // Null stands for a speaker with no `airplay_txt` key at all; the other two are stored but hold
  // no entries to use. All three must lead to the same minimum record.
  for (const Json& stored : {Json(nullptr), Json::object(), Json("text")}) {
    test::LogCapture logs;
    Json capabilities{{"airplay_features", "0x1C340405D4A00"}};
    if (!stored.is_null()) capabilities["airplay_txt"] = stored;
    EXPECT_EQ(txt_record(speaker(capabilities, ""), context, false), "deviceid=aa:bb features=0x405D4A00,0x1C340");
    const auto said = logs.events("delivery.airplay_cli.txt_synthesized");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].at("speaker_id"), "s");
    EXPECT_EQ(said[0].at("keys"), Json::array({"deviceid", "features"}));
  }
}

}  // namespace
}  // namespace halvane::delivery::airplay
