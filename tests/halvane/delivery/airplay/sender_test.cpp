// AirPlay plays end to end: real ffmpeg fetching a real MP3 over HTTP on loopback, and a fake cliairplay
// (tests/tools/fake_cliairplay) started through a small script at the sender's path, scripted per case.
#include "halvane/delivery/airplay/sender.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "halvane/delivery/airplay/info.h"
#include "halvane/delivery/airplay/processes.h"
#include "halvane/errors.h"
#include "halvane/process/process.h"
#include "support/async_test.h"
#include "support/hub_process.h"
#include "support/log_capture.h"
#include "support/sound_server.h"

namespace halvane::delivery::airplay {
namespace {

using json::Json;
using Strings = std::vector<std::string>;

// One second of a sine as MP3, made once with the real ffmpeg.
const std::string& sound() {
  // The static is filled once, on first use. That use is the first successful request to the
  // server below, so the first play to fetch the sound also waits for this encoding.
  static const std::string bytes = [] {
    halvane::test::TempDir dir;
    const auto file = dir.path() / "sine.mp3";
    const auto ended = process::run_dropping_output(
        process::Command{.program = "/usr/bin/ffmpeg",
                         .arguments = {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                       "sine=frequency=440:duration=1", "-ac", "2", "-ar", "44100", file.string()}},
        std::chrono::seconds(30));
    EXPECT_EQ(ended, (process::Ending{.exit_status = 0, .signal = std::nullopt}));
    // The bytes are read into memory before `dir` is destroyed at the end of the lambda.
    return halvane::test::slurp(file);
  }();
  return bytes;
}

// The sound under one served name, and 404 for anything else, over HTTP/1.0 on 127.0.0.1.
class SoundServer : public test::SoundServer {
 public:
  SoundServer() : test::SoundServer(answer) {}
  std::string url(const std::string& name) const { return test::SoundServer::url("/m/" + name + ".mp3"); }
  // 64 hexadecimal digits, the shape of a served name that the progress reader replaces with
  // "[redacted]".
  static inline const std::string NAME = std::string(63, 'a') + "b";

 private:
  static std::string answer(const std::string& head) {
    // The blank after ".mp3" makes the match cover the whole path, so a longer name with the same
    // start gets the 404 too. ffmpeg's report of that 404 is the error one of the failure cases
    // expects.
    if (head.rfind("GET /m/" + NAME + ".mp3 ", 0) != 0) return "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    return "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: " + std::to_string(sound().size()) +
           "\r\n\r\n" + sound();
  }
};

// The fake sender behind a script at the sender's path, with what it saw in its log.
class FakeSender {
 public:
  // Writes a shell script that puts the fake's own options first and the play's arguments, through
  // "$@", after them. `exec` replaces the shell, so the process the play started is the fake
  // itself, with the same process id. Single quotes keep an option such as "last-line=lost the
  // speaker" in one word; a scenario value must therefore not hold a single quote.
  explicit FakeSender(const Strings& scenario) {
    std::ofstream out(script());
    out << "#!/bin/sh\nexec '" << halvane::test::test_tools_dir()
        << "/fake_cliairplay' '--fake-log=" << log_path().string() << "'";
    for (const auto& option : scenario) out << " '--fake-" << option << "'";
    out << " \"$@\"\n";
    // The script has to be complete and closed before it is run: Linux refuses to execute a file
    // that is still open for writing.
    out.close();
    std::filesystem::permissions(script(), std::filesystem::perms::owner_all);
  }
  std::filesystem::path script() const { return dir_.path() / "cliairplay"; }
  std::filesystem::path log_path() const { return dir_.path() / "log"; }
  // The file is read again on each call, so a test can poll it while the fake is still running.
  Strings log() const {
    Strings lines;
    std::istringstream in(halvane::test::slurp(log_path()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Gives the matching lines in log order with the prefix cut off, so a line that consists of the
  // prefix alone yields an empty string.
  Strings with_prefix(const std::string& prefix) const {
    Strings found;
    for (const auto& line : log()) {
      if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
    }
    return found;
  }
  // Takes the first run in the log and splits it at blanks. An empty argument vanishes and a TXT
  // record with blanks spreads over several words, so the tests rely on the leading words, the
  // word after "--cmdpipe" and the last word, not on positions after "--txt".
  Strings argv() const {
    Strings words;
    const auto lines = with_prefix("argv ");
    if (lines.empty()) return words;
    std::istringstream in(lines.front());
    for (std::string word; in >> word;) words.push_back(word);
    return words;
  }

 private:
  halvane::test::TempDir dir_;
};

// The id is the same on each call, so a target built afresh for stop() means the speaker that a
// play was started on.
SpeakerTarget play_speaker(std::string address = "127.0.0.1") {
  return SpeakerTarget{*time::Uuid::parse("5d9a1f7e-2b7c-4f0a-9a55-6b1c2d3e4f50"), halvane::delivery::Platform::AIRPLAY, "Kitchen",
                       std::move(address), "AA:BB:CC:DD:EE:FF"};
}

// The server's sound on the Kitchen speaker, watched for 30 s.
PlayRequest kitchen_play(const SoundServer& server, const SenderSettings& settings, std::optional<int> volume = 40) {
  // A volume of std::nullopt asks for the speaker's own volume. The default of 40 differs from the
  // 50 that receiver_at(-15) reports, which makes the restoring command visible.
  return {.target = play_speaker(),
          .media_url = server.url(SoundServer::NAME),
          .volume = volume,
          .timeout_s = 30.0,
          .settings = settings};
}

Dependencies receiver_at(double initial_volume_db) {
  Dependencies dependencies;
  // The level is captured in the lambda object, not in the coroutine's frame, so `dependencies`
  // must stay alive until the description has been awaited. The tests keep it in a local variable
  // that outlasts run_async.
  dependencies.describe = [initial_volume_db](const std::string&) -> async::Awaitable<std::optional<plist::Dict>> {
    plist::Dict description;
    description.set("initialVolume", initial_volume_db);
    co_return description;
  };
  return dependencies;
}

// Nothing of the play is left: no process of its group, no private directory, no registered play.
void expect_nothing_left(const FakeSender& fake, bool play_directory = true) {
  // stoi reads the leading number of the line, which is the group id, and stops at the blank after
  // it.
  const auto groups = fake.with_prefix("pgid ");
  for (const auto& group : groups) {
    const int pgid = std::stoi(group);
    // Signal 0 delivers nothing and only asks whether the group exists. The errno check is needed
    // as well, because kill also returns -1 when the group exists but may not be signalled. A
    // child that has ended but was not reaped still counts as existing.
    EXPECT_EQ(::kill(-pgid, 0), -1) << "group " << pgid << " still has a process";
    EXPECT_EQ(errno, ESRCH);
  }
  const Strings argv = fake.argv();
  // The bound leaves room for argv[i + 1], and writing it as i + 1 < size keeps an empty list from
  // wrapping round. Callers that made the fifo in a directory of their own pass false, since that
  // directory still exists at this point.
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] != "--cmdpipe" || !play_directory) continue;
    const auto directory = std::filesystem::path(argv[i + 1]).parent_path();
    EXPECT_EQ(directory.filename().string().rfind("halvane-airplay-", 0), 0u) << directory;
    EXPECT_FALSE(std::filesystem::exists(directory)) << directory;
  }
  EXPECT_EQ(test::run_async(stop(play_speaker())), StopOutcome::NOT_PLAYING);
}

TEST(AirPlayPlay, PlaysToTheEndOfTheSoundAndPutsTheVolumeBack) {
  SoundServer server;
  FakeSender fake({});
  const SenderSettings settings{.cliairplay_path = fake.script().string()};
  const Dependencies dependencies = receiver_at(-15);  // 50 before the play
  test::LogCapture logs("info");
  const PlayResult result = test::run_async(play(kitchen_play(server, settings), dependencies));
  EXPECT_TRUE(result.ok) << result.error.value_or("");
  const Strings pcm = fake.with_prefix("pcm ");
  ASSERT_EQ(pcm.size(), 1u);
  // The fake logs how many bytes of sound it received. One second of sound gives about 1.0 here;
  // 0.9 leaves room for what encoding and decoding do to the length.
  const double fed_s = std::stod(pcm[0]) / PCM_BYTES_PER_SECOND;
  EXPECT_GT(fed_s, 0.9);
  // Played to its last sample on the speaker, not to the end of the feed, and not much beyond it.
  EXPECT_GE(result.elapsed_s, fed_s + END_GRACE_S - 0.01);
  EXPECT_LT(result.elapsed_s, fed_s + END_GRACE_S + 5.0);
  // The volume of 40 goes on the command line, so the only VOLUME command is the one that restores
  // 50, which is -15 dB. It has to come before ACTION=STOP, while the session is still there to
  // take it.
  EXPECT_EQ(fake.with_prefix("command "), (Strings{"START_UNIX_MS=0", "ACTION=START", "VOLUME=50", "ACTION=STOP"}));
  const Strings argv = fake.argv();
  ASSERT_GE(argv.size(), 7u);
  EXPECT_EQ(Strings(argv.begin(), argv.begin() + 6),
            (Strings{"--protocol", "airplay2", "--port", "7000", "--volume", "40"}));
  EXPECT_EQ(argv.back(), "127.0.0.1");
  EXPECT_EQ(fake.with_prefix("fds"), Strings{""});  // nothing of ours passed to the sender
  const auto group = fake.with_prefix("pgid ");
  ASSERT_EQ(group.size(), 1u);
  EXPECT_EQ(group[0].substr(0, group[0].find(' ')), group[0].substr(group[0].rfind(' ') + 1));  // it leads its group
  ASSERT_EQ(logs.events("delivery.airplay_cli.played").size(), 1u);
  const auto connected = logs.events("delivery.airplay_cli.connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].at("speaker_id"), "5d9a1f7e-2b7c-4f0a-9a55-6b1c2d3e4f50");
  // The request names no firing, and the field is then logged as null instead of being left out.
  EXPECT_EQ(connected[0].at("firing_id"), nullptr);
  expect_nothing_left(fake);
}

// Starts a play as a task and waits until the fake has been told to start.
async::Awaitable<void> until_started(const FakeSender& fake) {
  // Polls for at most 400 * 25 ms, or 10 s. It gives up without failing, so the caller's later
  // checks on the commands are what show a play that did not start.
  for (int i = 0; i < 400 && fake.with_prefix("command ACTION=START").empty(); ++i) co_await async::sleep(0.025);
}

TEST(AirPlayPlay, AStopMidPlayEndsTheSessionAndCountsAsPlayed) {
  SoundServer server;
  FakeSender fake({"start-offset-ms=60000"});  // the sound would end a minute from now
  const SenderSettings settings{.cliairplay_path = fake.script().string()};
  const Dependencies dependencies = receiver_at(-15);
  std::optional<PlayResult> result;
  const StopOutcome outcome = test::run_async([&]() -> async::Awaitable<StopOutcome> {
    // The task refers to locals of the test and writes `result`, so it must be joined before the
    // outer coroutine returns.
    const async::Task task =
        async::Task::spawn(co_await boost::asio::this_coro::executor, "play", [&]() -> async::Awaitable<void> {
          // Named first: g++ 12 mishandles temporaries inside a co_await expression.
          auto playing = play(kitchen_play(server, settings), dependencies);
          result = co_await std::move(playing);
        });
    // Stopping only after the start command reached the fake makes this a stop in the middle of a
    // play, not one during connection.
    co_await until_started(fake);
    const StopOutcome stopped = co_await stop(play_speaker());
    co_await task.join();
    co_return stopped;
  });
  // Without a result the lines below would dereference an empty optional, so the test ends here in
  // that case.
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(outcome, StopOutcome::STOPPED);
  EXPECT_TRUE(result->ok) << result->error.value_or("");
  EXPECT_LT(result->elapsed_s, 20.0);
  // The same sequence as a play that ran to its end: a stop also puts the volume back before it
  // ends the session.
  EXPECT_EQ(fake.with_prefix("command "), (Strings{"START_UNIX_MS=0", "ACTION=START", "VOLUME=50", "ACTION=STOP"}));
  expect_nothing_left(fake);
}

TEST(AirPlayPlay, FailuresBecomeResultsAndLeaveNothingBehind) {
  struct Case {
    std::string name;
    Strings scenario;
    std::string media_name = SoundServer::NAME;
    double timeout_s = 20.0;
    ErrorCode code;
    std::string error;  // the whole error, or its start when it ends with "…"
    std::string path = "";  // the sender's path when not the fake
    // Unset in all cases but one, so those plays change no volume. The one that sets it cannot
    // learn the old volume. Hence no case may send a VOLUME command.
    std::optional<int> volume = std::nullopt;
    bool describable = true;  // false: the speaker refuses to describe itself, so its volume is unknown
    Strings events = {};      // lines of the play logged once each
  };
  // A sender that dies after connecting is a failed play, one that exits before it is an
  // unreachable speaker, both explained by its last line. When the speaker never connects, the
  // expected wait is 10 s although the play's timeout is 1 s. In the overrun case the sound would
  // end a minute from now and the sender ignores the stop, so after the 4 s it has to be killed.
  const Case cases[] = {
      {.name = "the sender dies",
       .scenario = {"start-offset-ms=60000", "die-after=0.5", "last-line=lost the speaker"},
       .code = ErrorCode::SPEAKER_PLAY_FAILED,
       .error = "lost the speaker"},
      {.name = "the decoder cannot fetch",
       .scenario = {},
       .media_name = std::string(64, 'c'),
       .code = ErrorCode::SPEAKER_PLAY_FAILED,
       .error = "[redacted]: Server returned 404 Not Found"},
      {.name = "the speaker never connects",
       .scenario = {"connect=never"},
       .timeout_s = 1.0,
       .code = ErrorCode::SPEAKER_UNREACHABLE,
       .error = "the AirPlay speaker at 127.0.0.1 did not answer within 10 s"},
      {.name = "the speaker refuses the hub",
       .scenario = {"error=code=403"},
       .code = ErrorCode::SPEAKER_AUTH_REQUIRED,
       .error = "[STATUS] error code=403",
       .volume = 40,
       .describable = false,
       .events = {"delivery.airplay_cli.volume_unknown", "delivery.airplay_cli.restore_skipped"}},
      {.name = "the sender exits at start",
       .scenario = {"exit-at-start=2", "last-line=no route to the speaker"},
       .code = ErrorCode::SPEAKER_UNREACHABLE,
       .error = "the AirPlay speaker at 127.0.0.1 did not answer: no route to the speaker"},
      {.name = "the sound overruns",
       .scenario = {"start-offset-ms=60000", "ignore-stop=1"},
       // Long enough for a loaded machine to start both programs and connect: this case is about the end.
       .timeout_s = 4.0,
       .code = ErrorCode::SPEAKER_TIMEOUT,
       .error = "playback did not finish within 4 s",
       .events = {"delivery.airplay_cli.killed"}},
      {.name = "the sender never opens its fifo",
       .scenario = {"open=never"},
       .code = ErrorCode::SPEAKER_PLAY_FAILED,
       .error = "cliairplay connected but did not open its command pipe"},
      {.name = "the sender cannot start",
       .scenario = {},
       .code = ErrorCode::SPEAKER_PLAY_FAILED,
       .error = "could not start /nonexistent/cliairplay and ffmpeg: [Errno 2] No such file or directory: "
                "'/nonexistent/cliairplay'",
       .path = "/nonexistent/cliairplay",
       .events = {"delivery.airplay_cli.spawn_failed"}},
  };
  // All cases share one server, but each has its own fake and so its own log.
  SoundServer server;
  for (const Case& c : cases) {
    FakeSender fake(c.scenario);
    const SenderSettings settings{.cliairplay_path = c.path.empty() ? fake.script().string() : c.path};
    Dependencies dependencies = receiver_at(-15);
    if (!c.describable) {
      dependencies.describe = [](const std::string& address) -> async::Awaitable<std::optional<plist::Dict>> {
        throw airplay::InfoRefusedError(address, 403);
        // Not reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the call itself instead of appearing when the description is awaited.
        co_return std::nullopt;
      };
    }
    // Both waits are cut to half a second, so the cases that let them run out, the unopened fifo
    // and the ignored stop, end quickly.
    dependencies.cmdpipe_open_timeout_s = 0.5;
    dependencies.stop_timeout_s = 0.5;
    test::LogCapture logs("info");
    const PlayResult result = test::run_async(
        play({.target = play_speaker(),
              .media_url = server.url(c.media_name),
              .volume = c.volume,
              .timeout_s = c.timeout_s,
              .settings = settings},
             dependencies));
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_EQ(result.code, c.code) << c.name << ": " << result.error.value_or("");
    EXPECT_EQ(result.error, c.error) << c.name;
    for (const auto& event : c.events) EXPECT_EQ(logs.events(event).size(), 1u) << c.name << ": " << event;
    // A volume it did not know is never put back.
    for (const auto& line : fake.with_prefix("command ")) EXPECT_NE(line.rfind("VOLUME=", 0), 0u) << c.name;
    // The unserved name consists of 64 times "c". It occurs in the URL and in ffmpeg's message, so
    // this finds it if any captured log line quotes either one unscrubbed.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(std::string(64, 'c')), std::string::npos) << line;
    expect_nothing_left(fake);
  }
}

TEST(AirPlayPlay, ACancelledPlayIsWoundDownAndTheCancellationGoesOn) {
  SoundServer server;
  FakeSender fake({"start-offset-ms=60000", "ignore-stop=1"});
  const SenderSettings settings{.cliairplay_path = fake.script().string()};
  Dependencies dependencies = receiver_at(-15);
  // The fake ignores the stop, so the play waits out this time before it uses force.
  dependencies.stop_timeout_s = 0.3;
  const std::exception_ptr outcome = test::run_async([&]() -> async::Awaitable<std::exception_ptr> {
    const async::Task task =
        async::Task::spawn(co_await boost::asio::this_coro::executor, "play", [&]() -> async::Awaitable<void> {
          // Named first: g++ 12 mishandles temporaries inside a co_await expression.
          auto playing = play(kitchen_play(server, settings), dependencies);
          co_await std::move(playing);
        });
    co_await until_started(fake);
    task.cancel();
    // Here join() hands back the task's exception as a value, so the test can look at it after the
    // coroutine has ended.
    co_return co_await task.join();
  });
  EXPECT_TRUE(test::is_cancelled(outcome));
  // A cancelled play sends nothing after the start. Had it restored the volume, VOLUME=50 would
  // follow, since the play asked for 40.
  EXPECT_EQ(fake.with_prefix("command "), (Strings{"START_UNIX_MS=0", "ACTION=START"}));
  expect_nothing_left(fake);
}

TEST(AirPlayPlay, PlaysToOneSpeakerTakeTurns) {
  SoundServer server;
  // The fake leaves by itself once its input has ended.
  FakeSender fake({"after-eof=exit"});
  const SenderSettings settings{.cliairplay_path = fake.script().string()};
  const Dependencies dependencies = receiver_at(-15);
  test::LogCapture logs("info");
  const auto results = test::run_async([&]() -> async::Awaitable<std::vector<PlayResult>> {
    std::vector<async::Awaitable<PlayResult>> plays;
    for (int i = 0; i < 2; ++i) {
      plays.push_back(play(kitchen_play(server, settings, std::nullopt), dependencies));
    }
    // Both plays run at once, and the vector is moved because an awaitable cannot be copied.
    co_return co_await async::when_all(std::move(plays));
  });
  for (const auto& result : results) EXPECT_TRUE(result.ok) << result.error.value_or("");
  // One play gets the speaker straight away, so only the other has to wait.
  EXPECT_EQ(logs.events("delivery.airplay_cli.waiting_for_turn").size(), 1u);
  Strings order;
  // Both runs use the same script and write to the same log. Overlapping senders would show as
  // "argv", "argv" before the first "exit".
  for (const auto& line : fake.log()) {
    if (line.rfind("argv", 0) == 0 || line.rfind("exit", 0) == 0) order.push_back(line.substr(0, 4));
  }
  EXPECT_EQ(order, (Strings{"argv", "exit", "argv", "exit"}));
  // Played at the speaker's own volume, since the play named none.
  EXPECT_EQ(fake.argv().at(5), "50");
  expect_nothing_left(fake);
}

TEST(AirPlayPlay, AnAddressTheSenderCouldMisreadNeverReachesIt) {
  FakeSender fake({});
  struct Case {
    const char* address;
    bool loopback;  // the kind whose sender splits its own command line and takes quotes from it
  };
  // The first three addresses are refused for either kind, the empty one included. The quote is
  // tried with the loopback kind, whose sender would read it as part of its own command line.
  for (const auto& [address, loopback] :
       {Case{"--help", false}, Case{"kitchen speaker", false}, Case{"", false}, Case{"den\"s", true}}) {
    const SenderSettings settings{.cliairplay_path = fake.script().string(), .loopback_sender = loopback};
    bool described = false;
    Dependencies dependencies = receiver_at(-15);
    dependencies.describe = [&described](const std::string&) -> async::Awaitable<std::optional<plist::Dict>> {
      described = true;
      co_return std::nullopt;
    };
    const PlayResult result = test::run_async(play({.target = play_speaker(address),
                                                    .media_url = "http://127.0.0.1:9/m/x.mp3",
                                                    .timeout_s = 5.0,
                                                    .settings = settings},
                                                   dependencies));
    EXPECT_EQ(result.code, ErrorCode::SPEAKER_UNREACHABLE) << address;
    // The refusal has to come before the speaker is asked for its description, not just before the
    // sender starts. The media URL needs no server for the same reason.
    EXPECT_FALSE(described) << address;
  }
  EXPECT_TRUE(fake.log().empty());
}

// A speaker the plan names by host name: the receiver is asked at the name, and cliairplay given it as its address.
TEST(AirPlayPlay, ASpeakerNamedByItsHostNamePlays) {
  SoundServer server;
  FakeSender fake({});
  const SenderSettings settings{.cliairplay_path = fake.script().string()};
  Dependencies dependencies = receiver_at(-15);
  std::vector<std::string> asked;
  // `real` copies the old function before the assignment replaces it. A reference to
  // `dependencies.describe` would make the wrapper call itself without end.
  dependencies.describe = [&asked, real = dependencies.describe](const std::string& address) {
    asked.push_back(address);
    return real(address);
  };
  const PlayResult result = test::run_async(play({.target = play_speaker("localhost"),
                                                  .media_url = server.url(SoundServer::NAME),
                                                  .volume = 40,
                                                  .timeout_s = 30.0,
                                                  .settings = settings},
                                                 dependencies));
  EXPECT_TRUE(result.ok) << result.error.value_or("");
  EXPECT_EQ(asked, Strings{"localhost"});
  const Strings argv = fake.argv();
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(argv.back(), "localhost");
  expect_nothing_left(fake);
}

// The fifo kind's sender on its own: lines of every stream, commands through the fifo, finish.
TEST(AirPlayProcesses, DeliversLinesAndCommandsAndFinishesEverything) {
  struct Case {
    Strings scenario;
    Strings sender_lines;
    bool command_written;
  };
  // An empty line is kept as a line, a carriage return does not stay in the text, and a byte that
  // is not valid UTF-8 becomes U+FFFD. A line of 65536 characters arrives in one piece. In the
  // last two cases nobody opens the fifo for reading, so the command cannot be written.
  const Case cases[] = {
      {{"noise=malformed", "open-delay=0.3"}, {"[STATUS] connected", "", "carriage return", "bad \uFFFD( byte"}, true},
      {{"noise=long"}, {"[STATUS] connected", std::string(65536, 'y')}, true},
      {{"open=never"}, {"[STATUS] connected"}, false},
      {{"exit-at-start=0"}, {}, false},
  };
  for (const Case& c : cases) {
    FakeSender fake(c.scenario);
    halvane::test::TempDir dir;
    const std::string fifo = (dir.path() / "cmd").string();
    // The fifo must exist before the sender is started, since the sender is given only its path.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The decoder is a shell that writes one line where the sound would go and one where the
    // report would go, then turns into a long sleep. It is thus still running at finish(), which
    // has to end it.
    SenderCommand command{.sender = {fake.script().string(), "--protocol", "airplay2", "--port", "7000", "--cmdpipe",
                                     fifo, "--txt", "", "127.0.0.1"},
                          .decoder = {"sh", "-c", "echo total_size=4; echo progress=end >&2; exec sleep 30"},
                          .cmdpipe = fifo,
                          .media_url = "",
                          .loopback = false};
    Dependencies dependencies;
    dependencies.cmdpipe_open_timeout_s = 1.0;
    Strings lines;
    bool written = false;
    // This and `status` start with values the checks below reject, so a coroutine that broke off
    // early could not pass unnoticed.
    bool written_after = true;
    std::optional<int> status = 7;
    test::run_async([&]() -> async::Awaitable<void> {
      const std::shared_ptr<Sender> sender = co_await spawn_sender(command, dependencies);
      // Reads only as many sender lines as the case expects, which is none for the fake that exits
      // at start. A result with neither a line nor the end marker means the 10 s ran out. Decoder
      // lines arrive in the same queue and are skipped.
      while (lines.size() < c.sender_lines.size()) {
        const NextLine next = co_await sender->next_line(10.0);
        if (next.ended || !next.line) break;
        if (next.line->stream == "sender") lines.push_back(next.line->text);
      }
      Strings volume{"VOLUME=10"};  // (apart: g++ 12 miscompiles a braced list inside co_await)
      written = co_await sender->command(std::move(volume));
      status = co_await sender->finish(0);
      NextLine last;
      while (!last.ended) last = co_await sender->next_line(10.0);  // the end marker follows whatever remained
      Strings stop_line{"ACTION=STOP"};
      // After finish() a command must report false, even in the cases where the fifo had been open
      // before.
      written_after = co_await sender->command(std::move(stop_line));
    });
    EXPECT_EQ(lines, c.sender_lines);
    EXPECT_EQ(written, c.command_written) << c.scenario[0];
    EXPECT_FALSE(written_after);
    EXPECT_EQ(status, std::nullopt);  // finish(0) never waits
    expect_nothing_left(fake, false);
  }
}

// A sender that floods its output while nobody reads: the queue keeps the newest lines within its bounds, and
// the drop is counted and logged once.
TEST(AirPlayProcesses, AFloodIsHeldToTheQueueBoundsAndTheDropLoggedOnce) {
  struct Case {
    std::string name;
    std::string flood;  // shell text writing `lines` lines on standard output
    std::size_t lines;
  };
  // The first flood has almost no bytes and strains the bound on lines. The second is only 100
  // lines but 100 * 60000 = 6000000 bytes, and strains the bound on bytes.
  const Case cases[] = {
      {"empty lines", "yes '' | head -n 200000", 200000},
      {"long lines", "yes \"$(printf '%60000s' '' | tr ' ' x)\" | head -n 100", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    halvane::test::TempDir dir;
    const auto script = dir.path() / "cliairplay";
    // The flood is sent to standard error, followed by one recognisable last line. The marker file
    // is created after that, so once it exists the script has written everything, and at most what
    // fits in the pipe is still unread. The closing sleep keeps the sender alive while the queue
    // is inspected.
    std::ofstream(script) << "#!/bin/sh\n(" << c.flood << ") >&2\necho 'after the flood' >&2\ntouch '"
                          << (dir.path() / "flooded").string() << "'\nexec sleep 30\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const std::string fifo = (dir.path() / "cmd").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const SenderCommand command{.sender = {script.string()},
                                .decoder = {"sh", "-c", "exec sleep 30"},
                                .cmdpipe = fifo,
                                .media_url = "",
                                .loopback = false};
    test::LogCapture logs("info");
    std::size_t received = 0;
    std::size_t most_waiting = 0;
    std::size_t most_waiting_bytes = 0;
    std::string last;
    test::run_async([&]() -> async::Awaitable<void> {
      const std::shared_ptr<Sender> sender = co_await spawn_sender(command, Dependencies{});
      for (int i = 0; i < 400 && !std::filesystem::exists(dir.path() / "flooded"); ++i) co_await async::sleep(0.025);
      co_await async::sleep(0.3);  // the pumps take in what the pipes still hold
      std::size_t bytes = 0;
      for (;;) {  // everything waiting now (a line at hand is taken without a wait), then the rest at the end
        // A wait of 0 takes what is queued and returns without a line when nothing is left, which
        // ends the loop although the sender still runs.
        const NextLine next = co_await sender->next_line(0);
        if (!next.line) break;
        ++received;
        bytes += next.line->text.size();
        last = next.line->text;
      }
      // The script writes nothing more by now, so the number taken without waiting is what the
      // queue held at once.
      most_waiting = received;
      most_waiting_bytes = bytes;
      co_await sender->finish(0);
      // Reads on to the end marker so that lines delivered only during finish() are counted as
      // well.
      for (NextLine next; !next.ended;) {
        next = co_await sender->next_line(10.0);
        if (!next.line) continue;
        ++received;
        last = next.line->text;
      }
    });
    EXPECT_LE(most_waiting, LINE_QUEUE_LINES);
    EXPECT_LE(most_waiting_bytes, LINE_QUEUE_BYTES);
    // The oldest lines are dropped first, so the last one written must survive the flood.
    EXPECT_EQ(last, "after the flood");
    const auto dropped = logs.events("delivery.airplay_cli.lines_dropped");
    ASSERT_EQ(dropped.size(), 1u);
    // Each line is either received or counted as dropped: 200000 + 1 and 100 + 1, the extra one
    // being "after the flood". The decoder here prints nothing, so it adds no lines to the sum.
    EXPECT_EQ(dropped[0].at("dropped").get<std::size_t>() + received, c.lines + 1);
  }
}

}  // namespace
}  // namespace halvane::delivery::airplay
