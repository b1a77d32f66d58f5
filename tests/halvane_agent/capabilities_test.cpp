#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "halvane/error_types.h"
#include "halvane_agent/capabilities.h"
#include "support/async_test.h"
#include "support/fake_platform.h"
#include "support/hub_process.h"
#include "support/log_capture.h"

namespace halvane_agent::capabilities {
namespace {

namespace fs = std::filesystem;
using halvane::async::Awaitable;

const std::string FAKE_SENDER = halvane::test::test_tools_dir() + "/fake_sender";

// A script at the sender's path that runs the fake sender in `mode`, passing on the hub's arguments.
void write_sender(const fs::path& path, const std::string& mode) {
  std::ofstream(path) << "#!/bin/sh\nexec " << FAKE_SENDER << " " << mode << " \"$@\"\n";
  fs::permissions(path, fs::perms::owner_all);
}

using halvane::test::slurp;

std::optional<std::string> ffmpeg_found(std::string_view) { return "/usr/bin/ffmpeg"; }
std::optional<std::string> ffmpeg_missing(std::string_view) { return std::nullopt; }
std::optional<std::string> ffmpeg_search_fails(std::string_view) {
  throw halvane::OSError("the search path could not be read");
}

class Measure : public ::testing::Test {
 protected:
  config::AgentConfig config_at(const fs::path& sender, bool loopback = false) {
    config::AgentConfig config;
    config.cliairplay_path = sender.string();
    config.loopback_sender = loopback;
    return config;
  }
  halvane::test::TempDir dir_;
  halvane::test::FakePlatform platform_;
};

TEST_F(Measure, AirPlayReasonsInCheckOrder) {
  const fs::path sender = dir_.path() / "cliairplay";
  const fs::path plain = dir_.path() / "plain";
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path garbage = dir_.path() / "garbage";
  std::ofstream(garbage) << std::string("\x7f\x01\x02 not a program", 18);
  fs::permissions(garbage, fs::perms::owner_all);
  const fs::path link = dir_.path() / "link";
  write_sender(sender, "exit 3");
  fs::create_symlink(sender, link);

  struct Case {
    std::string name;
    fs::path path;
    bool loopback;
    Which which;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"missing", dir_.path() / "nothing", false, ffmpeg_found,
       "cliairplay is not installed at " + (dir_.path() / "nothing").string()},
      {"directory", dir_.path(), false, ffmpeg_found, "cliairplay is not installed at " + dir_.path().string()},
      {"not executable", plain, false, ffmpeg_found, plain.string() + " is not executable"},
      {"not a program", garbage, false, ffmpeg_found, garbage.string() + " could not start: Exec format error"},
      {"exits non-zero", sender, false, ffmpeg_found, std::nullopt},
      {"link to a sender", link, false, ffmpeg_found, std::nullopt},
      {"fifo sender without ffmpeg", sender, false, ffmpeg_missing, std::string(NO_FFMPEG)},
      {"fifo sender whose search for ffmpeg fails", sender, false, ffmpeg_search_fails, std::string(NO_FFMPEG)},
      {"loopback sender decodes without ffmpeg", sender, true, ffmpeg_missing, std::nullopt},
  };
  for (const Case& c : cases) {
    const Capabilities measured = measure(config_at(c.path, c.loopback), platform_, c.which);
    EXPECT_EQ(measured.airplay_reason, c.reason) << c.name;
    EXPECT_EQ(measured.airplay, !c.reason) << c.name;
  }
}

TEST_F(Measure, SystemWithoutSenderLooksAtNothingElse) {
  platform_.has_airplay = false;
  const auto config = config_at("");
  EXPECT_EQ(measure(config, platform_, ffmpeg_missing).airplay_reason, std::string(NO_SENDER));
  platform_.airplay_missing_reason = "AirPlay needs " + std::string(300, 'x') + " token=abcdef";
  const auto reason = measure(config, platform_, ffmpeg_missing).airplay_reason;
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, "AirPlay needs " + std::string(185, 'x') + "\u2026");
  // The Cast answer is taken all the same.
  EXPECT_TRUE(measure(config, platform_).cast);
}

// A failure no check handles itself is that check's "no", named by its kind as well as its words.
TEST_F(Measure, AFailureEscapingACheckIsItsReasonWithItsKind) {
  struct UnaskablePlatform : halvane::test::FakePlatform {
    std::optional<std::string> no_airplay_reason() const override {
      throw halvane::RuntimeError("the system could not be asked");
    }
  } platform;
  platform.has_airplay = false;
  const Capabilities measured = measure(config_at(""), platform, ffmpeg_found);
  EXPECT_FALSE(measured.airplay);
  EXPECT_EQ(measured.airplay_reason, "RuntimeError: the system could not be asked");
  EXPECT_TRUE(measured.cast);
}

TEST_F(Measure, SenderRunsAloneWithNullInputAndNothingOfTheHub) {
  const fs::path sender = dir_.path() / "cliairplay";
  const fs::path report = dir_.path() / "report";
  write_sender(sender, "report " + report.string());
  // A descriptor of the hub's own that is not close-on-exec must still stay behind.
  const int held = ::dup(STDIN_FILENO);
  const Capabilities measured = measure(config_at(sender), platform_, ffmpeg_found);
  ::close(held);
  EXPECT_TRUE(measured.airplay);
  const std::string text = slurp(report);
  EXPECT_THAT(text, ::testing::HasSubstr("args --check\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("fds 0 1 2\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("stdin /dev/null\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("sigpipe default\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("cwd " + fs::current_path().string() + "\n"));
}

TEST_F(Measure, SenderThatHangsIsKilledAndReapedAtTheLimit) {
  const fs::path sender = dir_.path() / "cliairplay";
  const fs::path pid_file = dir_.path() / "pid";
  write_sender(sender, "hang " + pid_file.string());
  const auto started = std::chrono::steady_clock::now();
  const Capabilities measured = measure(config_at(sender), platform_, ffmpeg_found);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(measured.airplay_reason, sender.string() + " could not start: it did not finish within 5 s");
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(8));
  const pid_t pid = std::stoi(slurp(pid_file));
  EXPECT_EQ(::kill(pid, 0), -1);  // gone, and reaped: no zombie answers either
  EXPECT_EQ(errno, ESRCH);
}

TEST(CapabilityText, ShortenedReasonsAndAnswers) {
  EXPECT_EQ(shorten(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(shorten(std::string(201, 'a')), std::string(199, 'a') + "\u2026");
  EXPECT_EQ(shorten(std::string(201, 'a') + "\u00e9"), std::string(199, 'a') + "\u2026");
  EXPECT_EQ(shorten(std::string(199, 'a') + "\u00e9"), std::string(199, 'a') + "\u00e9");
  // Characters are counted, not bytes: the cut falls after the 199th, whatever its length.
  EXPECT_EQ(shorten(std::string(198, 'a') + "\u00e9\u00e9\u00e9"), std::string(198, 'a') + "\u00e9\u2026");
  const std::string continuations = std::string(100, 'a') + std::string(100, '\x80');  // bytes that start none
  EXPECT_EQ(shorten(continuations), continuations);
  EXPECT_THAT(shorten("Authorization: Bearer hv_ag_0123456789abcdef"),
              ::testing::Not(::testing::HasSubstr("0123456789abcdef")));

  using Lines = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(lines({true, std::nullopt, false, "lib could not be imported: gone"}),
            (Lines{{"AirPlay", "yes"}, {"Cast", "no \u2014 lib could not be imported: gone"}}));
  EXPECT_EQ(lines({false, std::nullopt, false, ""}), (Lines{{"AirPlay", "no"}, {"Cast", "no"}}));
  EXPECT_EQ(Capabilities({false, "why", true, std::nullopt}).to_json().dump(),
            R"({"airplay":false,"airplay_reason":"why","cast":true,"cast_reason":null})");
}

TEST(CapabilityWatchTest, LogsOnlyChangesAndMeasuresAgainAfterEachPause) {
  halvane::test::LogCapture capture("info");
  config::AgentConfig config;
  halvane::test::FakePlatform platform;
  std::vector<Capabilities> results = {{true, std::nullopt, true, std::nullopt},
                                       {true, std::nullopt, true, std::nullopt},
                                       {true, std::nullopt, false, "gone"}};
  std::size_t taken = 0;
  std::vector<double> pauses;
  MeasuringWatch watch(
      config, platform, [&](const config::AgentConfig&, const platform::Platform&) { return results.at(taken++); },
      [&](double seconds) -> Awaitable<void> {
        pauses.push_back(seconds);
        if (pauses.size() == results.size()) throw halvane::RuntimeError("enough");
        co_return;
      });
  EXPECT_FALSE(watch.current());
  EXPECT_THROW(halvane::test::run_async(watch.run()), halvane::RuntimeError);
  EXPECT_EQ(pauses, (std::vector<double>{600.0, 600.0, 600.0}));
  EXPECT_EQ(watch.current(), results.back());
  const auto logged = capture.events("agent.capabilities");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1]["cast_reason"], "gone");
  std::vector<std::string> keys;
  for (const auto& [key, value] : logged[1].items()) keys.push_back(key);
  keys.resize(4);
  EXPECT_EQ(keys, (std::vector<std::string>{"airplay", "airplay_reason", "cast", "cast_reason"}));
}

}  // namespace
}  // namespace halvane_agent::capabilities
