/*
 * Pins down how the hub turns environment variables into an AgentConfig, and what it tells the
 * user when they are wrong. Most tests go through AgentConfig::from_env, which either returns a
 * complete record or throws one AgentConfigError that carries the problems found; load_config is
 * tested as the step that prints them and exits. Small helpers supply a good server address, so
 * that a test can vary one setting at a time. A FakePlatform stands in for the operating system
 * and decides the path rules, the defaults and whether there is an AirPlay sender. Messages are
 * compared word for word, so they are part of what is being kept stable.
 */
#include "halvane_agent/config.h"

#include <gtest/gtest.h>

#include "support/fake_platform.h"

namespace {

using halvane_agent::config::AgentConfig;
using halvane_agent::config::AgentConfigError;
using halvane_agent::config::ConfigProblem;
using halvane_agent::config::Environment;
using halvane_agent::config::server_url_problem;

constexpr const char* SERVER = "HALVANE_AGENT_SERVER";
// The server is the one setting without a default, so a test of another variable needs this valid
// value beside it or it would get a second problem.
const std::string GOOD_SERVER = "https://hub.example.com";

// The problems from_env reports for `environment`, or none when it builds a record.
std::vector<ConfigProblem> problems_of(const Environment& environment,
                                       const halvane::test::FakePlatform& platform = halvane::test::FakePlatform()) {
  try {
    // The record is dropped on purpose: only the exception matters here, and reaching the end
    // means that the environment was accepted.
    AgentConfig::from_env(environment, platform);
  } catch (const AgentConfigError& error) {
    return error.problems();
  }
  return {};
}

// The problem texts of one variable when it holds `value` beside a good server address.
std::vector<std::string> texts_for(const std::string& name, const std::string& value,
                                   const halvane::test::FakePlatform& platform = halvane::test::FakePlatform()) {
  std::vector<std::string> texts;
  // The name must be another variable than the server's, because the good address already takes
  // that key.
  for (const ConfigProblem& problem : problems_of({{SERVER, GOOD_SERVER}, {name, value}}, platform)) {
    // A problem under another name fails the calling test here, though its text still joins the
    // result. Callers can therefore compare texts alone without missing a complaint about the
    // wrong variable.
    EXPECT_EQ(problem.name, name);
    texts.push_back(problem.problem);
  }
  return texts;
}

AgentConfig config_of(const Environment& environment,
                      const halvane::test::FakePlatform& platform = halvane::test::FakePlatform()) {
  Environment with_server = environment;
  // emplace does not replace an existing key, so a server address in the caller's environment wins
  // over the good one. The settings must be valid, as from_env throws otherwise and the test
  // fails.
  with_server.emplace(SERVER, GOOD_SERVER);
  return AgentConfig::from_env(with_server, platform);
}

// The startup block is matched as a regular expression, and its text holds characters with a
// special meaning there. The "problem(s)" in it would be read as a group and never match the real
// brackets, so it becomes "problem\(s\)".
std::string escaped_for_regex(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Unrelated variables such as HOME are ignored, and the other settings fall back to defaults, so
// the missing server is the single problem. Its status is "missing", where a value that is present
// but wrong gets "invalid".
TEST(StartupBlock, ANeverConfiguredHubNamesTheServerAloneExactly) {
  const std::string expected =
      "halvane-hub: configuration invalid - 1 problem(s), not starting\n"
      "\n"
      "  name:    HALVANE_AGENT_SERVER\n"
      "  problem: is not set\n"
      "  status:  missing\n"
      "  fix:     set HALVANE_AGENT_SERVER to the server's public address, such as https://server.example.com";
  try {
    AgentConfig::from_env({{"HOME", "/root"}}, halvane::test::FakePlatform());
    FAIL() << "an empty environment must not configure the hub";
  } catch (const AgentConfigError& error) {
    EXPECT_EQ(error.format_startup_block(), expected);
    // what() gives the short summary without the program name or the details; those are in
    // format_startup_block().
    EXPECT_STREQ(error.what(), "configuration invalid - 1 problem(s)");
  }
  halvane::test::FakePlatform platform;
  // load_config ends the process instead of throwing, so googletest runs it in a child process and
  // matches what that writes to standard error. The anchors at both ends allow nothing beyond the
  // block and one closing newline, which load_config adds, as the block itself ends without one.
  EXPECT_EXIT(halvane_agent::config::load_config(Environment{}, platform), testing::ExitedWithCode(1),
              "^" + escaped_for_regex(expected + "\n") + "$");
}

// The server here is valid, trailing slash included, so it does not appear in the block. The log
// level is quoted in lower case because it is folded before it is checked: "Verbose" is reported
// as 'verbose'. An empty line separates two problems.
TEST(StartupBlock, SeveralProblemsInTheOrderOfTheVariablesExactly) {
  const Environment environment = {{"HALVANE_AGENT_SERVER", "https://198.51.100.7/"},
                                   {"HALVANE_AGENT_MEDIA_PORT", "0"},
                                   {"HALVANE_AGENT_LOG_LEVEL", "Verbose"}};
  const std::string expected =
      "halvane-hub: configuration invalid - 2 problem(s), not starting\n"
      "\n"
      "  name:    HALVANE_AGENT_MEDIA_PORT\n"
      "  problem: must be from 1 to 65535\n"
      "  status:  invalid\n"
      "  fix:     set HALVANE_AGENT_MEDIA_PORT to a free TCP port from 1 to 65535, or leave it unset for 8723\n"
      "\n"
      "  name:    HALVANE_AGENT_LOG_LEVEL\n"
      "  problem: 'verbose' is not a log level\n"
      "  status:  invalid\n"
      "  fix:     set HALVANE_AGENT_LOG_LEVEL to debug, info, warning or error, or leave it unset";
  try {
    AgentConfig::from_env(environment, halvane::test::FakePlatform());
    FAIL() << "two bad variables must not configure the hub";
  } catch (const AgentConfigError& error) {
    EXPECT_EQ(error.format_startup_block(), expected);
  }
  halvane::test::FakePlatform platform;
  EXPECT_EXIT(halvane_agent::config::load_config(environment, platform), testing::ExitedWithCode(1),
              "^" + escaped_for_regex(expected + "\n") + "$");

  // With no problems the block is the heading alone, without the empty line that would otherwise
  // follow it.
  const AgentConfigError none({});
  EXPECT_STREQ(none.what(), "configuration invalid - 0 problem(s)");
  EXPECT_EQ(none.format_startup_block(), "halvane-hub: configuration invalid - 0 problem(s), not starting");
}

// The variables are written in the reverse of the expected order, so the result cannot simply echo
// the input. Reading carries on after a bad value, which lets the user mend everything in one go.
// Eight variables give nine problems, because each bad entry in the subnet list is reported on its
// own.
TEST(StartupBlock, EveryVariableIsReadAndReportedInReaderOrder) {
  const Environment environment = {
      {"HALVANE_AGENT_LOG_LEVEL", "loud"},
      {"HALVANE_AGENT_SPEAKER_SUBNETS", "bad,10.0.0.0/8"},
      {"HALVANE_AGENT_CLIAIRPLAY_PATH", "cliairplay"},
      {"HALVANE_AGENT_HOMEKIT_PORT", "abc"},
      {"HALVANE_AGENT_MEDIA_PORT", "70000"},
      {"HALVANE_AGENT_PUBLISH_IP", "192.168.020.5"},
      {"HALVANE_AGENT_STATE_DIR", "var/lib/hub"},
      {"HALVANE_AGENT_SERVER", "ftp://h"},
  };
  const std::vector<ConfigProblem> expected = {
      {"HALVANE_AGENT_SERVER", "must be an https:// address", "invalid",
       "set HALVANE_AGENT_SERVER to the server's public address, such as https://server.example.com"},
      {"HALVANE_AGENT_STATE_DIR", "must be an absolute path", "invalid",
       "set HALVANE_AGENT_STATE_DIR to an absolute directory the hub's user can write, or leave it unset for the "
       "system's own"},
      {"HALVANE_AGENT_PUBLISH_IP", "is not an IP address", "invalid",
       "set HALVANE_AGENT_PUBLISH_IP to this machine's own LAN address, such as 192.168.20.5, or leave it unset"},
      {"HALVANE_AGENT_MEDIA_PORT", "must be from 1 to 65535", "invalid",
       "set HALVANE_AGENT_MEDIA_PORT to a free TCP port from 1 to 65535, or leave it unset for 8723"},
      {"HALVANE_AGENT_HOMEKIT_PORT", "must be a whole number", "invalid",
       "set HALVANE_AGENT_HOMEKIT_PORT to a free TCP port from 1 to 65535, or leave it unset for 51826"},
      {"HALVANE_AGENT_CLIAIRPLAY_PATH", "must be an absolute path", "invalid",
       "set HALVANE_AGENT_CLIAIRPLAY_PATH to the absolute path of the cliairplay binary, or leave it unset for "
       "/usr/local/bin/cliairplay"},
      {"HALVANE_AGENT_SPEAKER_SUBNETS", "'bad' is not a subnet in CIDR form, such as 192.168.20.0/24", "invalid",
       "set HALVANE_AGENT_SPEAKER_SUBNETS to the speakers' own LAN subnets, comma-separated, each /22 or narrower, "
       "such as 192.168.20.0/24, or leave it empty for mDNS alone"},
      {"HALVANE_AGENT_SPEAKER_SUBNETS", "10.0.0.0/8 is wider than /22; name the speakers' own subnet, such as a /24",
       "invalid",
       "set HALVANE_AGENT_SPEAKER_SUBNETS to the speakers' own LAN subnets, comma-separated, each /22 or narrower, "
       "such as 192.168.20.0/24, or leave it empty for mDNS alone"},
      {"HALVANE_AGENT_LOG_LEVEL", "'loud' is not a log level", "invalid",
       "set HALVANE_AGENT_LOG_LEVEL to debug, info, warning or error, or leave it unset"},
  };
  EXPECT_EQ(problems_of(environment), expected);
}

// Compares the whole record, so a changed default shows up here. Spaces, the newline and the
// trailing slashes around the server address are removed, while its path "/base" stays.
TEST(AgentConfig, TheServerAloneGivesEveryDefaultAndTheSystemsFacts) {
  halvane::test::FakePlatform platform;
  platform.platform_name = "linux";
  platform.default_state_dir = "/var/lib/halvane-agent";
  const AgentConfig config = AgentConfig::from_env({{SERVER, "  https://hub.example.com/base///\n"}}, platform);
  const AgentConfig expected{.server = "https://hub.example.com/base",
                             .state_dir = "/var/lib/halvane-agent",
                             .publish_ip = std::nullopt,
                             .media_port = 8723,
                             .homekit_port = 51826,
                             .cliairplay_path = "/usr/local/bin/cliairplay",
                             .speaker_subnets = {},
                             .log_level = "info",
                             .platform_name = "linux",
                             .airplay = true,
                             .loopback_sender = false};
  EXPECT_EQ(config, expected);
  // The platform is asked for its state directory once when the variable is unset, and not at all
  // when it is set, as the second half shows with a count of 0.
  EXPECT_EQ(platform.state_dir_calls(), 1);

  halvane::test::FakePlatform windows;
  // The platform name selects the path rule, so "C:/hub" passes as absolute here. The default
  // sender path and the loopback flag come from the platform too.
  windows.platform_name = "windows";
  windows.loopback = true;
  windows.cliairplay_path = "C:\\Program Files\\cliairplay\\cliairplay.exe";
  const AgentConfig other = config_of({{"HALVANE_AGENT_STATE_DIR", "C:/hub"}}, windows);
  EXPECT_EQ(other.state_dir, std::filesystem::path("C:/hub"));
  EXPECT_EQ(other.cliairplay_path, "C:\\Program Files\\cliairplay\\cliairplay.exe");
  EXPECT_TRUE(other.loopback_sender);
  EXPECT_EQ(windows.state_dir_calls(), 0);
}

TEST(SenderSettings, AreThePlaysFourValuesOfTheSettings) {
  AgentConfig config;
  config.publish_ip = "192.168.1.20";
  config.cliairplay_path = "/opt/cliairplay";
  config.speaker_subnets = {"192.168.2.0/24", "10.0.5.0/28"};
  config.loopback_sender = true;
  const halvane::delivery::SenderSettings expected{.cliairplay_path = "/opt/cliairplay",
                                                   .publish_ip = "192.168.1.20",
                                                   .loopback_sender = true,
                                                   .speaker_subnets = {"192.168.2.0/24", "10.0.5.0/28"}};
  // There is no using declaration for sender_settings; the compiler finds it through the namespace
  // of its AgentConfig argument.
  EXPECT_EQ(sender_settings(config), expected);
}

TEST(ServerAddress, AcceptsHttpsAndPlainHttpOnlyOnThisMachine) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://198.51.100.7", std::nullopt},
      {"HTTPS://Host.Example/Base", std::nullopt},
      {"https://[2001:db8::1]:8443/api", std::nullopt},
      {"http://127.0.0.2", std::nullopt},
      {"http://[::1]:8080", std::nullopt},
      {"http://LOCALHOST", std::nullopt},
      {"http://[::ffff:127.0.0.1]:8080", std::nullopt},
      {"http://192.168.1.10", "must be https; plain http is accepted only for a server on this machine"},
      {"http://127.1", "must be https; plain http is accepted only for a server on this machine"},
      {"http://0.0.0.0", "must be https; plain http is accepted only for a server on this machine"},
      {"http://localhost.", "must be https; plain http is accepted only for a server on this machine"},
      {"https://h:0", "names port 0, which nothing listens on"},
      {"ftp://h:00", "names port 0, which nothing listens on"},
      {"https://h:65536", "is not a URL"},
      {"https://h:80a", "is not a URL"},
      {"https://[::1]:80:90", "is not a URL"},
      {"https://[::1", "is not a URL"},
      {"https://[192.168.1.1]", "is not a URL"},
      {"https://h\xEF\xBC\x8F"
       "evil.example",
       "is not a URL"},  // a fullwidth solidus
      {"198.51.100.7", "must be an https:// address"},
      {"ftp://h", "must be an https:// address"},
      {"https://", "must be an https:// address"},
      {"https:///path", "must be an https:// address"},
      {"https://u@h", "must be the server's address alone, with no user, query or fragment"},
      {"https://u:p@h", "must be the server's address alone, with no user, query or fragment"},
      {"https://h/?a=1", "must be the server's address alone, with no user, query or fragment"},
      {"https://h#top", "must be the server's address alone, with no user, query or fragment"},
      // Marks that hold nothing would still send every route to "/".
      {"https://h?", "must be the server's address alone, with no user, query or fragment"},
      {"https://h#", "must be the server's address alone, with no user, query or fragment"},
      {"https://@h", "must be the server's address alone, with no user, query or fragment"},
      // Nothing that could reach the request line unseen.
      {"https://h/a\r\nX-Evil: 1", "is not a URL"},
      {"https://h/\tpath", "is not a URL"},
      {"https://h/a b", "is not a URL"},
      {"https://h/\x7f", "is not a URL"},
      {"https://h/\xff", "is not a URL"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(server_url_problem(url), expected) << url;
}

TEST(ServerAddress, IsReturnedAsGivenWithoutTrailingSlashesOrReportedWithoutItsValue) {
  EXPECT_EQ(config_of({}).server, GOOD_SERVER);
  EXPECT_EQ(AgentConfig::from_env({{SERVER, "https://198.51.100.7:8443///"}}, halvane::test::FakePlatform()).server,
            "https://198.51.100.7:8443");
  // Blank text counts as unset, so the status is "missing" and not "invalid". The third value is a
  // no-break space in UTF-8 followed by a tab, which shows that stripping is not limited to ASCII
  // spaces.
  for (const std::string blank : {"", "   ", "\xC2\xA0\t"}) {
    auto problems = problems_of({{SERVER, blank}});
    // Stops here on a wrong count, because the lines below index the first element.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].problem, "is not set");
    EXPECT_EQ(problems[0].status, "missing");
  }
  // Port 0 makes an otherwise good address fail. The problem text must then describe the fault
  // without repeating the host name, since it ends up in the startup output.
  auto problems = problems_of({{SERVER, "https://secret-host.example:0"}});
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].problem.find("secret"), std::string::npos);
}

// A number may have a plus sign, leading zeros, single underscores between digits, or decimal
// digits of another script. These readable forms are tried on the media port and the refused ones
// on the HomeKit port, so both variables are covered.
TEST(Ports, WholeNumbersFromOneTo65535) {
  const std::pair<std::string, std::optional<int>> readable[] = {
      {"8080", 8080},  {"+8080", 8080},  {"08080", 8080},
      {"8_080", 8080}, {" 8080 ", 8080}, {"\xD9\xA8\xD9\xA0\xD9\xA8\xD9\xA0", 8080},  // Arabic-Indic digits
      {"1", 1},        {"65535", 65535},
      {"\x1c"
       "8080\x1f",
       8080},  // the setting is stripped before it is read as a number
  };
  for (const auto& [value, port] : readable) {
    EXPECT_EQ(config_of({{"HALVANE_AGENT_MEDIA_PORT", value}}).media_port, port) << value;
  }
  // Text that is a number but out of range gets a different message from text that is no number.
  // The value of twenty nines exceeds 64 bits and must still be called out of range, not wrap
  // round to something valid. The last case has the value 1 but 4301 digits, and its length alone
  // makes it refused as a number.
  const std::pair<std::string, std::string> refused[] = {
      {"0", "must be from 1 to 65535"},     {"-1", "must be from 1 to 65535"},
      {"65536", "must be from 1 to 65535"}, {"99999999999999999999", "must be from 1 to 65535"},
      {"8080.0", "must be a whole number"}, {"0x1f90", "must be a whole number"},
      {"http", "must be a whole number"},   {"8__080", "must be a whole number"},
      {"_8080", "must be a whole number"},  {"8080_", "must be a whole number"},
      {"+", "must be a whole number"},      {std::string(4300, '0') + "1", "must be a whole number"},
  };
  for (const auto& [value, text] : refused) {
    EXPECT_EQ(texts_for("HALVANE_AGENT_HOMEKIT_PORT", value), std::vector<std::string>{text}) << value;
  }
}

// The ports are compared as numbers, so 9000 and 09000 clash. If both are set, the media port is
// named; if one is set to the other's default, such as 51826 for media, the one the user set is
// named, because that is the one to change.
TEST(Ports, TheMediaServerAndTheBridgeNeverShareOne) {
  struct Case {
    Environment set;
    const char* named;  // the variable the problem names
    const char* other;
  };
  const Case clashes[] = {
      {{{"HALVANE_AGENT_MEDIA_PORT", "9000"}, {"HALVANE_AGENT_HOMEKIT_PORT", "09000"}},
       "HALVANE_AGENT_MEDIA_PORT",
       "HALVANE_AGENT_HOMEKIT_PORT"},
      {{{"HALVANE_AGENT_MEDIA_PORT", "51826"}}, "HALVANE_AGENT_MEDIA_PORT", "HALVANE_AGENT_HOMEKIT_PORT"},
      {{{"HALVANE_AGENT_HOMEKIT_PORT", "8723"}}, "HALVANE_AGENT_HOMEKIT_PORT", "HALVANE_AGENT_MEDIA_PORT"},
  };
  for (const Case& c : clashes) {
    // The copy is needed because the case is const and the server still has to be added.
    Environment environment = c.set;
    environment.emplace(SERVER, GOOD_SERVER);
    const auto problems = problems_of(environment);
    ASSERT_EQ(problems.size(), 1u) << c.named;
    EXPECT_EQ(problems[0].name, c.named);
    EXPECT_EQ(problems[0].problem, "is the same port as " + std::string(c.other) +
                                       "; the media server and the HomeKit bridge each need a port of their own");
    EXPECT_EQ(problems[0].status, "invalid");
    // Searching backwards from position 0 can match only at the start, so this checks the
    // beginning of the text and leaves the default port that follows it open.
    EXPECT_EQ(problems[0].fix.rfind("set " + std::string(c.named) + " to a free TCP port", 0), 0u);
  }
  // A port already refused on its own says nothing of the other.
  EXPECT_EQ(texts_for("HALVANE_AGENT_MEDIA_PORT", "0"), std::vector<std::string>{"must be from 1 to 65535"});
  const AgentConfig apart = config_of({{"HALVANE_AGENT_MEDIA_PORT", "9000"}, {"HALVANE_AGENT_HOMEKIT_PORT", "9001"}});
  EXPECT_EQ(apart.media_port, 9000);
  EXPECT_EQ(apart.homekit_port, 9001);
}

TEST(Paths, AbsoluteByTheRuleOfTheSystemAndTheSenderPathOnlyWhereThereIsASender) {
  halvane::test::FakePlatform linux;
  linux.platform_name = "linux";
  EXPECT_EQ(config_of({{"HALVANE_AGENT_STATE_DIR", "/srv/hub"}}, linux).state_dir, std::filesystem::path("/srv/hub"));
  EXPECT_EQ(linux.state_dir_calls(), 0);
  // A tilde is not expanded, and a Windows drive path is relative by the Linux rule.
  for (const std::string relative : {"var/lib/hub", "~/hub", "C:\\hub"}) {
    EXPECT_EQ(texts_for("HALVANE_AGENT_STATE_DIR", relative, linux),
              std::vector<std::string>{"must be an absolute path"})
        << relative;
  }
  // The explicit length of 9 keeps the NUL byte and the "hub" after it; built from the bare
  // literal, the string would end at "/srv/". A path with a NUL inside is refused although it
  // begins with a slash.
  EXPECT_EQ(texts_for("HALVANE_AGENT_STATE_DIR", std::string("/srv/\0hub", 9), linux),
            std::vector<std::string>{"must be an absolute path"});
  EXPECT_EQ(config_of({{"HALVANE_AGENT_CLIAIRPLAY_PATH", "/opt/sender/cliairplay"}}, linux).cliairplay_path,
            "/opt/sender/cliairplay");
  EXPECT_EQ(texts_for("HALVANE_AGENT_CLIAIRPLAY_PATH", "cliairplay", linux),
            std::vector<std::string>{"must be an absolute path"});

  halvane::test::FakePlatform windows;
  windows.platform_name = "windows";
  // A drive letter needs a slash of either kind after it: "C:hub" is relative to the current
  // directory of that drive and is refused. A path from the root without a drive and a network
  // share are both accepted.
  const std::pair<std::string, bool> windows_paths[] = {
      {"C:\\hub", true},           {"C:/hub", true}, {"/hub", true},
      {"\\\\server\\share", true}, {"C:hub", false}, {"hub", false},
  };
  for (const auto& [path, absolute] : windows_paths) {
    EXPECT_EQ(texts_for("HALVANE_AGENT_STATE_DIR", path, windows).empty(), absolute) << path;
  }

  // Where the platform has no AirPlay sender the path variable is not checked at all, so even a
  // relative value raises no problem and the setting stays empty.
  halvane::test::FakePlatform no_sender;
  no_sender.has_airplay = false;
  const AgentConfig config = config_of({{"HALVANE_AGENT_CLIAIRPLAY_PATH", "relative"}}, no_sender);
  EXPECT_EQ(config.cliairplay_path, "");
  EXPECT_FALSE(config.airplay);

  halvane::test::FakePlatform own_place;
  own_place.cliairplay_path = "/opt/own/cliairplay";
  EXPECT_EQ(config_of({}, own_place).cliairplay_path, "/opt/own/cliairplay");
  auto problems = problems_of({{SERVER, GOOD_SERVER}, {"HALVANE_AGENT_CLIAIRPLAY_PATH", "x"}}, own_place);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].fix,
            "set HALVANE_AGENT_CLIAIRPLAY_PATH to the absolute path of the cliairplay binary, or leave it unset for "
            "/usr/local/bin/cliairplay");
}

// The address is stored in one canonical spelling, whatever the user typed: lower case, with a run
// of zeros shortened. Of two equal runs the first is shortened, so 2001:DB8:0:0:1:0:0:1 becomes
// 2001:db8::1:0:0:1. An IPv4-mapped address keeps its dotted tail.
TEST(PublishAddress, AnyOneAddressInItsCanonicalText) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"192.168.20.5", "192.168.20.5"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"::FFFF:192.168.20.5", "::ffff:192.168.20.5"},
      {"127.0.0.1", "127.0.0.1"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(config_of({{"HALVANE_AGENT_PUBLISH_IP", value}}).publish_ip, text) << value;
  }
  // An octet with a leading zero, a prefix length, a host name and the bracketed form used in URLs
  // are all refused.
  for (const std::string bad : {"192.168.020.5", "192.168.20.5/24", "hub.local", "[::1]"}) {
    EXPECT_EQ(texts_for("HALVANE_AGENT_PUBLISH_IP", bad), std::vector<std::string>{"is not an IP address"}) << bad;
  }
}

TEST(SpeakerSubnets, NarrowSubnetsOutsideTheServicesOwnNetworksEachOnce) {
  const std::pair<std::string, std::vector<std::string>> accepted[] = {
      {" 192.168.20.7/24 , 192.168.20.0/24,,10.0.1.0/255.255.255.0,", {"192.168.20.0/24", "10.0.1.0/24"}},
      {"192.168.20.5", {"192.168.20.5/32"}},
      {"10.0.0.0/22", {"10.0.0.0/22"}},
      {"fd00::/118", {"fd00::/118"}},
      {"198.18.0.0/24, 2001:db8::/120", {"198.18.0.0/24", "2001:db8::/120"}},
      {" , ,", {}},
  };
  for (const auto& [value, subnets] : accepted) {
    EXPECT_EQ(config_of({{"HALVANE_AGENT_SPEAKER_SUBNETS", value}}).speaker_subnets, subnets) << value;
  }
  const std::pair<std::string, std::vector<std::string>> refused[] = {
      {"10.0.0.0/21", {"10.0.0.0/21 is wider than /22; name the speakers' own subnet, such as a /24"}},
      {"10.1.2.3/8", {"10.0.0.0/8 is wider than /22; name the speakers' own subnet, such as a /24"}},
      {"fd00::/64", {"fd00::/64 is wider than /22; name the speakers' own subnet, such as a /24"}},
      {"172.17.5.0/24", {"172.17.5.0/24 overlaps 172.17.0.0/16, which is never a household's speakers"}},
      {"127.0.0.0/24", {"127.0.0.0/24 overlaps 127.0.0.0/8, which is never a household's speakers"}},
      {"fe80::/120", {"fe80::/120 overlaps fe80::/10, which is never a household's speakers"}},
      {"192.168.20.0/33", {"'192.168.20.0/33' is not a subnet in CIDR form, such as 192.168.20.0/24"}},
      // A sweep never asks a public address, so a subnet holding any would quietly be asked less or nothing.
      {"8.8.8.0/24",
       {"8.8.8.0/24 holds public addresses; only private and unique-local networks are swept for "
        "speakers"}},
      {"2a00:1450::/120",
       {"2a00:1450::/120 holds public addresses; only private and unique-local networks are "
        "swept for speakers"}},
      {"::ffff:8.8.8.0/120",
       {"::ffff:8.8.8.0/120 holds public addresses; only private and unique-local networks "
        "are swept for speakers"}},
      {"192.0.0.0/24",
       {"192.0.0.0/24 holds public addresses; only private and unique-local networks are swept "
        "for speakers"}},
      {"192.168.20.0/24, bad, 10.0.0.0/8",
       {"'bad' is not a subnet in CIDR form, such as 192.168.20.0/24",
        "10.0.0.0/8 is wider than /22; name the speakers' own subnet, such as a /24"}},
      {"bad,bad",
       {"'bad' is not a subnet in CIDR form, such as 192.168.20.0/24",
        "'bad' is not a subnet in CIDR form, such as 192.168.20.0/24"}},
  };
  for (const auto& [value, texts] : refused) {
    EXPECT_EQ(texts_for("HALVANE_AGENT_SPEAKER_SUBNETS", value), texts) << value;
  }
}

// Case is folded but aliases are not merged: "warn" stays "warn" and "Fatal" stays "fatal", so
// code that reads log_level has to know these names as well. A value of only blanks counts as
// unset and gives the default, info.
TEST(LogLevel, AnyOfTheEightNamesInAnyCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"WARNING", "warning"}, {"Fatal", "fatal"},       {"nOtSeT", "notset"}, {"debug", "debug"},
      {"  \t", "info"},       {"CRITICAL", "critical"}, {"warn", "warn"},
  };
  for (const auto& [value, level] : cases) {
    EXPECT_EQ(config_of({{"HALVANE_AGENT_LOG_LEVEL", value}}).log_level, level) << value;
  }
  EXPECT_EQ(texts_for("HALVANE_AGENT_LOG_LEVEL", "Verbose"), std::vector<std::string>{"'verbose' is not a log level"});
}

}  // namespace
