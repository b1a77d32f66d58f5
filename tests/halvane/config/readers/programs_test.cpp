/*
 * Runs the readers for program settings, network addresses and the seed data one at a time over
 * tables of raw values. Each row gives the input, the answer as text and the exact problems, so
 * the fallback is checked together with the complaint. Readers of one variable that report at most
 * one problem go through check_single; those that can report several, or read a pair, go through
 * check_group. A refused value does not stop a reader: it appends its problem and still answers,
 * with a default or with nothing.
 */
#include "halvane/config/reader_cases.h"

namespace {

using namespace config_test;
namespace readers = halvane::config::readers;
using namespace halvane::config;

TEST(ProgramReaders, VoiceIdIsMatchedWhole) {
  const char* BAD = "is not a Piper voice id (language_REGION-name-quality)";
  // A refused id falls back to the default voice. The name part may hold digits and underscores
  // but no hyphen, so "en_GB-alba-x-medium" has one part too many. The quality cannot be just any
  // word, as "best" shows. Case counts, and text before or after an id, such as ".onnx", is
  // refused rather than cut off.
  check_single("HALVANE_TTS_VOICE", FIX_TTS_VOICE,
               {{std::nullopt, "en_GB-alba-medium", std::nullopt},
                {"en_US-lessac_2-x_low", "en_US-lessac_2-x_low", std::nullopt},
                {"de_DE-thorsten-high", "de_DE-thorsten-high", std::nullopt},
                {"EN_GB-alba-medium", "en_GB-alba-medium", BAD},
                {"en_gb-alba-medium", "en_GB-alba-medium", BAD},
                {"en_GB-alba-x-medium", "en_GB-alba-medium", BAD},
                {"en_GB-alba-best", "en_GB-alba-medium", BAD},
                {"en_GB-alba-medium.onnx", "en_GB-alba-medium", BAD},
                {"voice en_GB-alba-medium", "en_GB-alba-medium", BAD}},
               readers::tts_voice);
}

TEST(ProgramReaders, ProgramPathsMustBeAbsolute) {
  const char* ABSOLUTE = "must be an absolute path";
  const char* PIPER = "must name the piper program: its file name must be piper";
  // The absolute-path rule is applied before the file name rule: "piper" has the right name but
  // gets the path message, while "/usr/bin/sh" gets the name message. A final slash leaves no file
  // name, so it fails as well. An accepted path is returned as written, double slash included.
  check_single("HALVANE_PIPER_PATH", FIX_PIPER_PATH,
               {{std::nullopt, "/opt/piper/bin/piper", std::nullopt},
                {"/opt/tools//piper", "/opt/tools//piper", std::nullopt},
                {"piper", "/opt/piper/bin/piper", ABSOLUTE},
                {"bin/piper", "/opt/piper/bin/piper", ABSOLUTE},
                {"/usr/bin/sh", "/opt/piper/bin/piper", PIPER},
                {"/opt/piper/bin/piper/", "/opt/piper/bin/piper", PIPER},
                {"/opt/piper/bin/Piper", "/opt/piper/bin/piper", PIPER}},
               readers::piper_path);
  // Unlike the piper path, the file name is free. "~" is not expanded, so "~/bin/yt-dlp" counts as
  // relative. The explicit length 7 keeps the NUL and the "x" in the string; built from the
  // literal alone it would end at "/opt/", an absolute path, and the row would test something
  // else.
  check_single("HALVANE_YTDLP_PATH", FIX_YTDLP_PATH,
               {{"/usr/local/bin/fetch.sh", "/usr/local/bin/fetch.sh", std::nullopt},
                {" /opt/My Tools/yt-dlp ", "/opt/My Tools/yt-dlp", std::nullopt},  // blanks inside pass
                {"~/bin/yt-dlp", "/opt/yt-dlp/bin/yt-dlp", ABSOLUTE},
                {std::string("/opt/\0x", 7), "/opt/yt-dlp/bin/yt-dlp", ABSOLUTE}},
               readers::ytdlp_path);
  check_single("HALVANE_CLIAIRPLAY_PATH", FIX_CLIAIRPLAY_PATH,
               {{std::nullopt, "/usr/local/bin/cliairplay", std::nullopt},
                {"/opt/airplay", "/opt/airplay", std::nullopt},
                {"cliairplay", "/usr/local/bin/cliairplay", ABSOLUTE}},
               readers::cliairplay_path);
}

TEST(ProgramReaders, PublishAddressIsAnsweredInCanonicalText) {
  // Covers near misses as well as host names: a bracketed address, an address with a prefix
  // length, and octets with leading zeros, which some parsers read as octal.
  const char* BAD = "is not an IP address";
  check_single("HALVANE_PUBLISH_IP", FIX_PUBLISH_IP,
               {{std::nullopt, "None", std::nullopt},
                {"192.168.1.10", "192.168.1.10", std::nullopt},
                {"127.0.0.1", "127.0.0.1", std::nullopt},
                {"FE80::0001", "fe80::1", std::nullopt},
                {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", std::nullopt},
                {"::FFFF:C0A8:010A", "::ffff:192.168.1.10", std::nullopt},
                {"::1.2.3.4", "::102:304", std::nullopt},
                {"fe80::1%eth0", "fe80::1%eth0", std::nullopt},
                {"192.168.001.010", "None", BAD},
                {"[fe80::1]", "None", BAD},
                {"192.168.1.10/24", "None", BAD},
                {"host.example", "None", BAD}},
               readers::publish_ip);
}

// One bad entry empties the whole answer, even when the entries around it are good, and each bad
// entry adds its own problem in list order.
TEST(ProgramReaders, SpeakerSubnetsRefuseEachBadEntryAndKeepNoneThen) {
  const std::string INSIDE = ", which is inside the service's own reach and never a household's speakers";
  // The limit is ten host bits, 1024 addresses. For IPv4 that is /22, and for IPv6 it is /118,
  // though the text names /22 for both. So fd00::/118 passes and fd00::/64 does not.
  const std::string WIDE = " is wider than /22; name the speakers' own subnet, such as a /24";
  // Text that does not parse is quoted as Python's repr would: single quotes, double quotes when
  // the text holds a single one, and a tab as \t. The other messages show the parsed network,
  // unquoted and with its host bits cleared.
  const std::string NOT_CIDR = " is not a subnet in CIDR form, such as 192.168.20.0/24";
  const std::string PUBLIC = " holds public addresses; only private and unique-local networks are swept for speakers";
  auto refused = [&](std::string problem) { return invalid("HALVANE_SPEAKER_SUBNETS", problem, FIX_SPEAKER_SUBNETS); };
  auto with = [](std::string value) { return Environment{{"HALVANE_SPEAKER_SUBNETS", std::move(value)}}; };
  check_group(
      {
          {{}, "[]", {}},
          {with(" , ,"), "[]", {}},
          {with("192.168.20.7/24"), "[192.168.20.0/24]", {}},
          {with("192.168.20.0/24, 192.168.20.9/24,,10.0.1.0/24,"), "[192.168.20.0/24,10.0.1.0/24]", {}},
          {with("10.0.1.5"), "[10.0.1.5/32]", {}},
          {with("10.0.2.0/255.255.255.0,10.0.3.0/0.0.0.255"), "[10.0.2.0/24,10.0.3.0/24]", {}},
          {with("10.0.0.0/22,fd00::/118,172.16.0.0/22,100.64.0.0/24"),
           "[10.0.0.0/22,fd00::/118,172.16.0.0/22,100.64.0.0/24]",
           {}},
          {with("::ffff:192.168.20.0/120"), "[::ffff:192.168.20.0/120]", {}},
          // A sweep never asks a public address.
          {with("10.0.1.0/24,8.8.8.0/24,2a00:1450::/120"),
           "[]",
           {refused("8.8.8.0/24" + PUBLIC), refused("2a00:1450::/120" + PUBLIC)}},
          {with("10.0.1.0/24,bogus,10.0.0.0/8"), "[]", {refused("'bogus'" + NOT_CIDR), refused("10.0.0.0/8" + WIDE)}},
          {with("fd00::/64,10.0.0.0/21"), "[]", {refused("fd00::/64" + WIDE), refused("10.0.0.0/21" + WIDE)}},
          {with("169.254.10.7/24"), "[]", {refused("169.254.10.0/24 overlaps 169.254.0.0/16" + INSIDE)}},
          {with("172.28.5.0/24;0.0.0.0/30"), "[]", {refused("'172.28.5.0/24;0.0.0.0/30'" + NOT_CIDR)}},
          {with("172.28.5.0/24,0.0.0.0/30,::/118"),
           "[]",
           {refused("172.28.5.0/24 overlaps 172.28.0.0/16" + INSIDE),
            refused("0.0.0.0/30 overlaps 0.0.0.0/32" + INSIDE), refused("::/118 overlaps ::1/128" + INSIDE)}},
          // IPv4-mapped networks reach the IPv4 addresses they map, so they are judged as those.
          {with("::ffff:127.0.0.1,::ffff:169.254.0.0/118"),
           "[]",
           {refused("::ffff:127.0.0.1/128 overlaps 127.0.0.0/8" + INSIDE),
            refused("::ffff:169.254.0.0/118 overlaps 169.254.0.0/16" + INSIDE)}},
          {with("10.0.0.300/24,it's,a\tb"),
           "[]",
           {refused("'10.0.0.300/24'" + NOT_CIDR), refused("\"it's\"" + NOT_CIDR), refused("'a\\tb'" + NOT_CIDR)}},
          {with("10.0.1.0/24/24,10.0.1.0/,10.0.1.0/255.0.255.0"),
           "[]",
           {refused("'10.0.1.0/24/24'" + NOT_CIDR), refused("'10.0.1.0/'" + NOT_CIDR),
            refused("'10.0.1.0/255.0.255.0'" + NOT_CIDR)}},
      },
      readers::speaker_subnets);
}

// Broken JSON gives one problem and ends the reading. Once the object parses, its faults are
// collected in a fixed order: missing keys, tz, name, lat, lon, wherever the keys stand in the
// text.
TEST(SeedReaders, SeedHomeReportsEveryFaultOfItsObject) {
  auto read = [](auto& e, auto& p) -> std::string {
    auto home = readers::seed_home(e, p);
    return home ? to_string(*home) : "None";
  };
  auto with = [](std::string value) { return Environment{{"HALVANE_SEED_HOME", std::move(value)}}; };
  // A group may expect several of these for the one variable, each with the same fix.
  auto fault = [](std::string problem) { return invalid("HALVANE_SEED_HOME", problem, FIX_SEED_HOME); };
  const std::string EXAMPLE = "SeedHome(name='Home', tz='Europe/London', lat=51.5, lon=-0.12)";
  // Positions count from 0: in {"name":"Home"} x the stray letter is character 16. The last of two
  // equal keys wins and unknown keys are ignored. An absent key is reported once and not judged
  // again. NaN and -Infinity parse as numbers and then fail the range check, as does 1e400, which
  // is too large for a double. The bounds themselves, 90 and -180, are accepted. The 200 brackets
  // are refused at character 101 instead of being followed to the end.
  check_group(
      {
          {{}, "None", {}},
          {with(R"({"name":"Home","tz":"Europe/London","lat":51.5,"lon":-0.12})"), EXAMPLE, {}},
          {with("{ \"lon\" : -0.12,\n \"lat\": 51.5, \"tz\":\"Europe/London\", \"name\": \" Home \", \"x\": [1, {}]}"),
           EXAMPLE,
           {}},
          {with(R"({"name":"Home","name":"Cabin","tz":"UTC","lat":90,"lon":-180})"),
           "SeedHome(name='Cabin', tz='UTC', lat=90.0, lon=-180.0)",
           {}},
          {with("abc"), "None", {fault("is not valid JSON (Expecting value at character 0)")}},
          {with(R"({name:"Home"})"),
           "None",
           {fault("is not valid JSON (Expecting property name enclosed in double quotes at character 1)")}},
          {with(R"({"name":"Home"} x)"), "None", {fault("is not valid JSON (Extra data at character 16)")}},
          {with(R"({"name" "Home"})"), "None", {fault("is not valid JSON (Expecting ':' delimiter at character 8)")}},
          {with(R"(["a" "b"])"), "None", {fault("is not valid JSON (Expecting ',' delimiter at character 5)")}},
          {with(R"({"name":"é)"), "None", {fault("is not valid JSON (Unterminated string starting at character 8)")}},
          {with("[1,]"), "None", {fault("is not valid JSON (Expecting value at character 3)")}},
          {with(R"({"name":"\ud83d\uzzzz"})"),
           "None",
           {fault("is not valid JSON (Invalid \\uXXXX escape at character 16)")}},
          {with(R"({"name":"\u12"})"), "None", {fault("is not valid JSON (Invalid \\uXXXX escape at character 10)")}},
          {with(R"({"name":"\u+12a"})"), "None", {fault("is not valid JSON (Invalid \\uXXXX escape at character 10)")}},
          {with("{\"name\":\"\\u\u0661\u0662\u0663\u0664\"}"),  // Arabic-Indic digits are no hex digits
           "None",
           {fault("is not valid JSON (Invalid \\uXXXX escape at character 10)")}},
          {with("[1]"), "None", {fault("must be a JSON object with the keys name, tz, lat, lon")}},
          {with("\"home\""), "None", {fault("must be a JSON object with the keys name, tz, lat, lon")}},
          {with(R"({"name":""})"),
           "None",
           {fault("is missing the key(s) tz, lat, lon"), fault("name must be a non-empty string")}},
          {with(R"({"name":"","tz":"Mars/Base","lat":"51.5","lon":500})"),
           "None",
           {fault("tz 'Mars/Base' is not a zone zoneinfo knows"), fault("name must be a non-empty string"),
            fault("lat must be a number"), fault("lon must be between -180 and 180")}},
          {with(R"({"name":"  ","tz":5,"lat":true,"lon":NaN})"),
           "None",
           {fault("tz must be a string naming an IANA zone, e.g. Europe/London"),
            fault("name must be a non-empty string"), fault("lat must be a number"),
            fault("lon must be between -180 and 180")}},
          {with(R"({"name":7,"tz":"europe/london","lat":90.5,"lon":-Infinity})"),
           "None",
           {fault("tz 'europe/london' is not a zone zoneinfo knows"), fault("name must be a non-empty string"),
            fault("lat must be between -90 and 90"), fault("lon must be between -180 and 180")}},
          {with(R"({"name":"H","tz":"","lat":1e400,"lon":0})"),
           "None",
           {fault("tz '' is not a zone zoneinfo knows"), fault("lat must be between -90 and 90")}},
          {with(std::string(200, '[')), "None", {fault("is not valid JSON (nested too deeply at character 101)")}},
      },
      read);
}

// A "\u" escape names one UTF-16 unit, written as UTF-8 at each length's first and last code point.
TEST(SeedReaders, SeedHomeNameEscapesAreWrittenAsUtf8) {
  auto name = [](const std::string& escaped) {
    Environment e{{"HALVANE_SEED_HOME", R"({"name":")" + escaped + R"(","tz":"UTC","lat":0,"lon":0})"}};
    Problems problems;
    auto home = readers::seed_home(e, problems);
    return home ? home->name : "None";
  };
  EXPECT_EQ(name(R"(\u0041\u007f\u0080\u07FF\u0800\uffff)"), "A\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF");
  // Characters already in UTF-8 pass through unchanged.
  EXPECT_EQ(name("\xF0\x9F\x94\x8A"), "\xF0\x9F\x94\x8A");
  // A high surrogate escaped just before a low one names one code point, as json.loads reads them; any other
  // surrogate stays the one it names.
  EXPECT_EQ(name(R"(\ud83d\ude00 \uDBFF\uDFFF)"), "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF");
  EXPECT_EQ(name(R"(\ud83dA\ud83d\u0041\ude00\ud83d)"), "\xED\xA0\xBD" "A\xED\xA0\xBD" "A\xED\xB8\x80\xED\xA0\xBD");
  // Of two high surrogates the first stays alone, and the second pairs with the low one after it.
  EXPECT_EQ(name(R"(\ud83d\ud83d\ude00)"), "\xED\xA0\xBD\xF0\x9F\x98\x80");
}

TEST(SeedReaders, OwnerIsAPairWithALongEnoughPassword) {
  auto read = [](auto& e, auto& p) {
    // The reader returns both halves together, and they stand or fall together: in each refused
    // row both are None.
    auto [email, password] = readers::seed_owner(e, p);
    return shown(email) + "|" + shown(password);
  };
  const std::string PAIR =
      "the first owner needs both HALVANE_SEED_OWNER_EMAIL and HALVANE_SEED_OWNER_PASSWORD, or neither";
  const std::string SHORT = "must be at least 12 characters long";
  // The email is trimmed, but the password is taken as it is, so twelve blanks are a full
  // password. A blank email counts as missing, whereas a blank password counts as given and too
  // short. A short password without an email yields the length problem alone, not the pair
  // problem.
  check_group(
      {
          {{}, "None|None", {}},
          {{{"HALVANE_SEED_OWNER_EMAIL", " owner@example.com "}, {"HALVANE_SEED_OWNER_PASSWORD", "twelve-chars"}},
           "owner@example.com|twelve-chars",
           {}},
          {{{"HALVANE_SEED_OWNER_EMAIL", "o@x"}, {"HALVANE_SEED_OWNER_PASSWORD", std::string(12, ' ')}},
           "o@x|" + std::string(12, ' '),
           {}},
          {{{"HALVANE_SEED_OWNER_EMAIL", "o@x"}, {"HALVANE_SEED_OWNER_PASSWORD", "eleven-char"}},
           "None|None",
           {invalid("HALVANE_SEED_OWNER_PASSWORD", SHORT, FIX_SEED_PASSWORD_LENGTH)}},
          {{{"HALVANE_SEED_OWNER_EMAIL", "o@x"}, {"HALVANE_SEED_OWNER_PASSWORD", "   "}},
           "None|None",
           {invalid("HALVANE_SEED_OWNER_PASSWORD", SHORT, FIX_SEED_PASSWORD_LENGTH)}},
          {{{"HALVANE_SEED_OWNER_EMAIL", "o@x"}},
           "None|None",
           {missing("HALVANE_SEED_OWNER_PASSWORD", PAIR, FIX_SEED_OWNER)}},
          {{{"HALVANE_SEED_OWNER_EMAIL", "   "}, {"HALVANE_SEED_OWNER_PASSWORD", "long-enough-password"}},
           "None|None",
           {missing("HALVANE_SEED_OWNER_EMAIL", PAIR, FIX_SEED_OWNER)}},
          {{{"HALVANE_SEED_OWNER_PASSWORD", "short"}},
           "None|None",
           {invalid("HALVANE_SEED_OWNER_PASSWORD", SHORT, FIX_SEED_PASSWORD_LENGTH)}},
      },
      read);
}

}  // namespace
