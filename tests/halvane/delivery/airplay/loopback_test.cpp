// The loopback kind of AirPlay sender end to end: plays through airplay::play with the fake cliairplay in
// its loopback mode and real MP3s made with ffmpeg; the command channel driven by a raw client; and the launch's
// pure steps (interface, command line, environment).
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "halvane/delivery/airplay/loopback.h"
#include "halvane/delivery/airplay/loopback/http_fixture.h"
#include "halvane/delivery/airplay/loopback/libav.h"
#include "halvane/fs/durable.h"
#include "support/async_test.h"
#include "support/hub_process.h"
#include "support/log_capture.h"
#include "support/sound_server.h"
#include "support/test_addresses.h"

namespace halvane::delivery::airplay::loopback {
namespace {

using halvane::test::OWN_ADDRESS;
using halvane::test::RECORD_ADDRESSES;

using halvane::test::ok_answer;
using halvane::test::SoundServer;
using Strings = std::vector<std::string>;
using airplay::Sender;
using airplay::SenderCommand;

const std::string SERVED_NAME = "m/" + std::string(40, 's') + "e.mp3";

// One second of a tone as MP3 made with the real ffmpeg, and the PCM ffmpeg decodes it to.
const std::pair<std::string, std::string>& sound() {
  static const auto made = [] {
    halvane::test::TempDir dir;
    const auto mp3 = dir.path() / "tone.mp3";
    const auto pcm = dir.path() / "tone.pcm";
    const std::string quiet = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
    EXPECT_EQ(
        std::system((quiet + "-f lavfi -i sine=frequency=440:duration=1 -ac 2 -ar 44100 " + mp3.string()).c_str()), 0);
    EXPECT_EQ(std::system((quiet + "-i " + mp3.string() + " -f s16le -ac 2 -ar 44100 " + pcm.string()).c_str()), 0);
    return std::make_pair(halvane::test::slurp(mp3), halvane::test::slurp(pcm));
  }();
  return made;
}

// A program at the sender's path: the fake cliairplay with a scenario, or any shell text.
class SenderScript {
 public:
  explicit SenderScript(const Strings& scenario) {
    std::string line =
        "exec '" + halvane::test::test_tools_dir() + "/fake_cliairplay' '--fake-log=" + log_path().string() + "'";
    for (const auto& option : scenario) line += " '--fake-" + option + "'";
    write(line + " \"$@\"");
  }
  struct Shell {
    std::string text;
  };
  explicit SenderScript(const Shell& shell) { write(shell.text); }

  std::filesystem::path path() const { return dir_.path() / "cliairplay"; }
  std::filesystem::path log_path() const { return dir_.path() / "log"; }
  std::filesystem::path file(const std::string& name) const { return dir_.path() / name; }
  Strings with_prefix(const std::string& prefix) const {
    Strings found;
    std::istringstream in(halvane::test::slurp(log_path()));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
    }
    return found;
  }

 private:
  void write(const std::string& body) {
    std::ofstream(path()) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path(), std::filesystem::perms::owner_all);
  }
  halvane::test::TempDir dir_;
};

constexpr Limits SHORT{.cmdpipe_open_timeout_s = 2.0,
                       .token_line_timeout_s = 0.5,
                       .decoder_stop_timeout_s = 0.5,
                       .media_timeout_s = MEDIA_TIMEOUT_S,
                       .media_max_bytes = MEDIA_MAX_BYTES};

airplay::Dependencies short_limits() {
  airplay::Dependencies dependencies;
  dependencies.loopback_spawn = [](const SenderCommand& command) { return spawn(command, SHORT); };
  dependencies.connect_timeout_s = 5.0;
  return dependencies;
}

SpeakerTarget speaker() {
  return SpeakerTarget{*time::Uuid::parse("0b8e2c1a-7d44-4e5f-8a61-2f3c4d5e6f70"), halvane::delivery::Platform::AIRPLAY, "Den", "127.0.0.1",
                       "AA:BB:CC:DD:EE:01"};
}

bool is_token(const std::string& word) {
  return word.size() == 64 && word.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(LoopbackPlay, PlaysTheDecodedSoundThroughTheChannelAndReportsPlayed) {
  const auto& [mp3, pcm] = sound();
  SoundServer server(ok_answer(mp3));
  SenderScript fake(Strings{"after-eof=stop"});
  const SenderSettings settings{.cliairplay_path = fake.path().string(), .loopback_sender = true};
  halvane::test::LogCapture logs("debug");
  // A quote in the stored record would be taken apart by this kind's sender: the entry is left out.
  SpeakerTarget den = speaker();
  den.capabilities = SpeakerCapabilities::from_json(
      json::Json{{"airplay_txt", {{"deviceid", "AA:BB:CC:DD:EE:01"}, {"gpn", "Den\"s"}}}});
  const PlayResult result = test::run_async(airplay::play({.target = den,
                                                           .media_url = server.url("/" + SERVED_NAME),
                                                           .volume = 40,
                                                           .timeout_s = 30.0,
                                                           .settings = settings},
                                                          short_limits()));
  EXPECT_TRUE(result.ok) << result.error.value_or("");
  EXPECT_EQ(fake.with_prefix("token-env "), Strings{"yes"});
  EXPECT_EQ(fake.with_prefix("channel "), Strings{"accepted"});
  EXPECT_EQ(fake.with_prefix("command "), (Strings{"START_UNIX_MS=0", "ACTION=START", "ACTION=STOP"}));
  // Every decoded byte reached cliairplay's standard input, which was then closed.
  EXPECT_EQ(fake.with_prefix("pcm "), Strings{std::to_string(pcm.size())});

  const Strings argv_lines = fake.with_prefix("argv ");
  ASSERT_EQ(argv_lines.size(), 1u);
  Strings argv;
  std::istringstream words(argv_lines[0]);
  for (std::string word; words >> word;) argv.push_back(word);
  ASSERT_GE(argv.size(), 4u);
  EXPECT_EQ(argv[0], "--if");
  EXPECT_EQ(argv[1], "127.0.0.1");
  EXPECT_NE(std::find(argv.begin(), argv.end(), "deviceid=AA:BB:CC:DD:EE:01"), argv.end());
  EXPECT_EQ(argv_lines[0].find("gpn="), std::string::npos);
  for (std::size_t i = 0; i < argv.size(); ++i) {
    EXPECT_FALSE(is_token(argv[i])) << argv[i];
    if (argv[i] != "--cmdpipe") continue;
    ASSERT_LT(i + 1, argv.size());
    EXPECT_EQ(argv[i + 1].rfind("tcp:127.0.0.1:", 0), 0u);
    EXPECT_NE(argv[i + 1], "tcp:127.0.0.1:0");
  }
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(SERVED_NAME), std::string::npos) << line;
}

TEST(LoopbackPlay, AChannelThatIsNotHeldFailsThePlayAndASecondClientIsTurnedAway) {
  const auto& [mp3, pcm] = sound();
  struct Case {
    std::string channel;
    bool ok;
    Strings channel_lines;  // what the fake's channel saw: commands came, or closed without any
  };
  for (const Case& c :
       {Case{"wrong-token", false, {"closed"}}, Case{"never", false, {}}, Case{"twice", true, {"accepted"}}}) {
    SCOPED_TRACE(c.channel);
    SoundServer server(ok_answer(mp3), true);
    SenderScript fake(Strings{"channel=" + c.channel});
    const SenderSettings settings{.cliairplay_path = fake.path().string(), .loopback_sender = true};
    const PlayResult result = test::run_async(airplay::play(
        {.target = speaker(), .media_url = server.url(), .timeout_s = 30.0, .settings = settings}, short_limits()));
    EXPECT_EQ(result.ok, c.ok) << result.error.value_or("");
    if (!c.ok) {
      EXPECT_NE(result.error.value_or("").find("cliairplay connected but did not open its command pipe"),
                std::string::npos)
          << result.error.value_or("");
    }
    EXPECT_EQ(fake.with_prefix("channel "), c.channel_lines);
    // A second right client, once the channel is held, is refused by the closed listener or closed unread.
    for (const auto& second : fake.with_prefix("second ")) EXPECT_NE(second, "open");
    EXPECT_EQ(fake.with_prefix("second ").size(), c.channel == "twice" ? 1u : 0u);
  }
}

// While it lives, every allocation of the decoding library fails, as when memory runs out: the decoding job
// then ends with std::bad_alloc rather than a failure of the sound.
class StarvedDecoder {
 public:
  StarvedDecoder() {
    libav::functions();
    library_ = ::dlopen(libav::soname("avutil").c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (library_ != nullptr) limit_ = reinterpret_cast<void (*)(std::size_t)>(::dlsym(library_, "av_max_alloc"));
    EXPECT_NE(limit_, nullptr);
    if (limit_ != nullptr) limit_(1);
  }
  ~StarvedDecoder() {
    if (limit_ != nullptr) limit_(INT_MAX);  // the library's own default
    if (library_ != nullptr) ::dlclose(library_);
  }
  StarvedDecoder(const StarvedDecoder&) = delete;
  StarvedDecoder& operator=(const StarvedDecoder&) = delete;

 private:
  void* library_ = nullptr;
  void (*limit_)(std::size_t) = nullptr;
};

TEST(LoopbackPlay, ASoundThatCannotBeHadIsAFailureNeverPlayed) {
  const auto& [mp3, pcm] = sound();
  struct Case {
    std::string name;
    std::string answer;
    std::string reason;
    bool starved = false;
  };
  const std::string truncated = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(mp3.size()) + "\r\n\r\n" +
                                mp3.substr(0, mp3.size() * 3 / 4);
  for (const Case& c :
       {Case{"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
             "decoder: the sound could not be fetched (HTTP 404)"},
        Case{"truncated", truncated, "decoder: the sound could not be read: IncompleteRead"},
        Case{"html", ok_answer("<!doctype html><p>no</p>"), "decoder: the sound could not be decoded as audio"},
        Case{"out of memory", ok_answer(mp3), "decoder: the sound could not be decoded: out of memory", true}}) {
    SCOPED_TRACE(c.name);
    std::optional<StarvedDecoder> starved;
    if (c.starved) starved.emplace();
    SoundServer server(c.answer);
    SenderScript fake(Strings{"after-eof=stop"});
    const SenderSettings settings{.cliairplay_path = fake.path().string(), .loopback_sender = true};
    const PlayResult result = test::run_async(airplay::play(
        {.target = speaker(), .media_url = server.url("/" + SERVED_NAME), .timeout_s = 30.0, .settings = settings},
        short_limits()));
    EXPECT_FALSE(result.ok);
    const std::string error = result.error.value_or("");
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(error.find(SERVED_NAME), std::string::npos) << error;
    // Its standard input was closed all the same: it saw the end of its input.
    EXPECT_EQ(fake.with_prefix("pcm ").size(), 1u);
  }
}

// A raw client of the channel of a sender whose child writes down its token and its channel's port, then waits.
class ChannelTest : public ::testing::Test {
 protected:
  ChannelTest()
      : child_(SenderScript::Shell{"dir=$(dirname \"$0\")\n"
                                   "for a; do case \"$a\" in tcp:*) port=${a##*:};; esac; done\n"
                                   "printf '%s' \"$port\" > \"$dir/port\"\n"
                                   "printf '%s' \"$CLIAIRPLAY_CMDPIPE_TOKEN\" > \"$dir/token.tmp\"\n"
                                   "mv \"$dir/token.tmp\" \"$dir/token\"\n"
                                   "exec sleep 30"}) {}

  SenderCommand command() const {
    SenderCommand command;
    command.sender = {child_.path().string(), "--cmdpipe", std::string(airplay::LOOPBACK_CMDPIPE), "127.0.0.1"};
    command.media_url = "http://127.0.0.1:9/nothing.mp3";
    command.loopback = true;
    return command;
  }
  // Waits (on the test's thread: the child writes them at once) for the child's token and port.
  std::pair<std::string, int> learn() const {
    for (int i = 0; i < 500 && !std::filesystem::exists(child_.file("token")); ++i) ::usleep(10000);
    return {halvane::test::slurp(child_.file("token")), std::stoi(halvane::test::slurp(child_.file("port")))};
  }
  static int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // What the hub wrote before closing or within a moment: the bytes, and whether the connection ended.
  static std::pair<std::string, bool> answer(int fd) {
    std::string got;
    for (;;) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 1000) != 1) return {got, false};
      char buffer[256];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return {got, true};
      got.append(buffer, static_cast<std::size_t>(n));
      if (got.back() == '\n') return {got, false};
    }
  }

  SenderScript child_;
};

TEST_F(ChannelTest, OnlyTheExactTokenLineTakesTheChannel) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> line;  // from the token
    bool end_stream;
    bool taken;
  };
  auto upper = [](std::string token) {
    for (char& c : token) c = static_cast<char>(std::toupper(c));
    return token;
  };
  const std::vector<Case> cases{
      {"crlf", [](const std::string& t) { return "TOKEN=" + t + "\r\n"; }, false, true},
      {"end of stream", [](const std::string& t) { return "TOKEN=" + t; }, true, true},
      {"run of line ends", [](const std::string& t) { return "TOKEN=" + t + "\r\r\n"; }, false, true},
      {"blank before the end", [](const std::string& t) { return "TOKEN=" + t + " \n"; }, false, false},
      {"lower-case prefix", [](const std::string& t) { return "token=" + t + "\n"; }, false, false},
      {"upper-case digits", [&](const std::string& t) { return "TOKEN=" + upper(t) + "\n"; }, false, false},
      {"too late", [](const std::string& t) { return "TOKEN=" + t + "\n"; }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(child_.file("token"));
    test::run_async([&]() -> async::Awaitable<void> {
      std::shared_ptr<Sender> sender = co_await spawn(command(), SHORT);
      const auto [token, port] = learn();
      const int fd = connect_to(port);
      if (c.name == "too late") co_await async::sleep(SHORT.token_line_timeout_s + 0.3);
      const std::string line = c.line(token);
      EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      if (c.end_stream) ::shutdown(fd, SHUT_WR);
      // A client that has ended its side holds the channel, but it takes no command: the hub counts an
      // ended channel as closed.
      const bool written = c.taken && !c.end_stream;
      std::vector<std::string> start{"ACTION=START"};
      EXPECT_EQ(co_await sender->command(start), written);
      const auto [got, ended] = answer(fd);
      EXPECT_EQ(got, written ? "ACTION=START\n" : "");
      EXPECT_EQ(ended, !c.taken);  // a refused connection is closed by the hub
      ::close(fd);
      EXPECT_FALSE((co_await sender->finish(0)).has_value());
    });
  }
}

TEST_F(ChannelTest, OneOfTwoRightClientsHoldsTheChannelAndTheListenerCloses) {
  test::run_async([&]() -> async::Awaitable<void> {
    std::shared_ptr<Sender> sender = co_await spawn(command(), SHORT);
    const auto [token, port] = learn();
    const std::string line = "TOKEN=" + token + "\n";
    const int first = connect_to(port);
    const int second = connect_to(port);
    EXPECT_EQ(::write(first, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    EXPECT_EQ(::write(second, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::vector<std::string> stop{"VOLUME=30", "ACTION=STOP"};
    EXPECT_TRUE(co_await sender->command(stop));
    const auto one = answer(first);
    const auto other = answer(second);
    EXPECT_EQ(one.first + other.first, "VOLUME=30\nACTION=STOP\n");
    EXPECT_TRUE(one.second != other.second);  // the one not taken was closed
    EXPECT_EQ(connect_to(port), -1);
    // A held channel that its client closes answers false from then on.
    ::close(first);
    ::close(second);
    co_await async::sleep(0.1);
    EXPECT_FALSE(co_await sender->command(stop));
    std::vector<std::string> nothing;
    EXPECT_FALSE(co_await sender->command(nothing));
    EXPECT_FALSE((co_await sender->finish(0)).has_value());
  });
}

TEST_F(ChannelTest, FinishEndsEverythingAndTheLinesEnd) {
  test::run_async([&]() -> async::Awaitable<void> {
    std::shared_ptr<Sender> sender = co_await spawn(command(), SHORT);
    const auto [token, port] = learn();
    const int silent = connect_to(port);  // never sends its line
    EXPECT_FALSE((co_await sender->finish(0)).has_value());
    EXPECT_EQ(connect_to(port), -1);
    EXPECT_TRUE(answer(silent).second);
    ::close(silent);
    // Once the child is gone a command answers false at once, and every line source has ended.
    std::vector<std::string> start{"ACTION=START"};
    EXPECT_FALSE(co_await sender->command(start));
    for (;;) {
      const auto next = co_await sender->next_line(5.0);
      EXPECT_TRUE(next.ended || next.line.has_value());
      if (!next.line) break;
    }
    EXPECT_TRUE((co_await sender->next_line(0)).ended);
  });
}

TEST(LoopbackFeed, AChildThatGoesMidFeedEndsItQuietlyAndTheLinesEnd) {
  const auto& [mp3, pcm] = sound();
  struct Case {
    std::string name;
    std::string child;  // the sender program's shell text
    std::string answer;
    bool hold;  // the server keeps the connection open after its answer
  };
  for (const Case& c : {Case{"reads a little and exits", "head -c 20000 > /dev/null; exit 5", ok_answer(mp3), false},
                        Case{"exits while the fetch waits for an answer", "sleep 0.3; exit 5", "", true}}) {
    SCOPED_TRACE(c.name);
    SoundServer server(c.answer, c.hold);
    const SenderScript child(SenderScript::Shell{c.child});
    SenderCommand command;
    command.sender = {child.path().string(), "--cmdpipe", std::string(airplay::LOOPBACK_CMDPIPE), "127.0.0.1"};
    command.media_url = server.url();
    command.loopback = true;
    test::run_async([&]() -> async::Awaitable<void> {
      std::shared_ptr<Sender> sender = co_await spawn(command, SHORT);
      Strings decoder_lines;
      for (;;) {
        const auto next = co_await sender->next_line(10.0);
        EXPECT_TRUE(next.ended || next.line.has_value()) << "the lines did not end";
        if (!next.line) break;
        if (next.line->stream == "decoder") decoder_lines.push_back(next.line->text);
      }
      EXPECT_EQ(decoder_lines, Strings{});
      EXPECT_EQ(co_await sender->finish(1.0), std::optional<int>(5));
    });
  }
}

TEST(LoopbackLaunch, ASenderThatCannotStartLeavesNothingListening) {
  SenderCommand command;
  command.sender = {"/nonexistent/cliairplay", "--cmdpipe", std::string(airplay::LOOPBACK_CMDPIPE), "127.0.0.1"};
  command.loopback = true;
  EXPECT_THROW(test::run_async(spawn(command, SHORT)), halvane::fs::SystemError);
  command.sender = {"/bin/true", "127.0.0.1"};
  EXPECT_THROW(test::run_async(spawn(command, SHORT)), ValueError);
}

TEST(LoopbackLaunch, CommandLineInterfaceAndEnvironment) {
  const std::string placeholder(airplay::LOOPBACK_CMDPIPE);
  struct Case {
    Strings argv;
    std::optional<std::string> interface;
    Strings launched;
  };
  for (const Case& c : std::vector<Case>{
           {{"cli", "--cmdpipe", placeholder, "--publish-ip", RECORD_ADDRESSES.at(9), "--publish-ip",
             RECORD_ADDRESSES.at(8), "::1"},
            RECORD_ADDRESSES.at(9),
            {"cli", "--if", RECORD_ADDRESSES.at(9), "--cmdpipe", "tcp:127.0.0.1:4711", "--publish-ip",
             RECORD_ADDRESSES.at(9), "--publish-ip", RECORD_ADDRESSES.at(8), "::1"}},
           {{"cli", "--cmdpipe", placeholder, "127.0.0.1"},
            "127.0.0.1",
            {"cli", "--if", "127.0.0.1", "--cmdpipe", "tcp:127.0.0.1:4711", "127.0.0.1"}},
           {{"cli", "--cmdpipe", placeholder, RECORD_ADDRESSES.at(7)},
            OWN_ADDRESS,
            {"cli", "--if", OWN_ADDRESS, "--cmdpipe", "tcp:127.0.0.1:4711", RECORD_ADDRESSES.at(7)}},
           {{"cli", "--cmdpipe", placeholder, "::1"},
            "::1",
            {"cli", "--if", "::1", "--cmdpipe", "tcp:127.0.0.1:4711", "::1"}},
           {{"cli", "--if", "10.0.0.2", "--cmdpipe", placeholder, placeholder, "127.0.0.1"},
            "127.0.0.1",
            {"cli", "--if", "10.0.0.2", "--cmdpipe", "tcp:127.0.0.1:4711", placeholder, "127.0.0.1"}},
           {{"cli", "--cmdpipe", placeholder, "speaker.local"},
            std::nullopt,
            {"cli", "--cmdpipe", "tcp:127.0.0.1:4711", "speaker.local"}},
       }) {
    SCOPED_TRACE(c.argv.back());
    const std::optional<std::string> interface = interface_for(c.argv);
    EXPECT_EQ(interface, c.interface);
    EXPECT_EQ(launch_argv(c.argv, 4711, interface), c.launched);
  }
  EXPECT_FALSE(outbound_address("").has_value());
  EXPECT_FALSE(outbound_address("127.0.0.1:7000").has_value());

  const std::string a = new_token();
  const std::string b = new_token();
  EXPECT_TRUE(is_token(a));
  EXPECT_NE(a, b);

  struct Env {
    std::optional<std::string> cygwin;
    std::string given;
  };
  const char* saved_cygwin = std::getenv("CYGWIN");
  const std::optional<std::string> restore = saved_cygwin ? std::optional<std::string>(saved_cygwin) : std::nullopt;
  ::setenv("CLIAIRPLAY_CMDPIPE_TOKEN", "stale", 1);
  for (const Env& e : {Env{std::nullopt, "CYGWIN=noglob"}, Env{"", "CYGWIN=noglob"},
                       Env{"noglob", "CYGWIN=noglob noglob"}, Env{" tty ", "CYGWIN= tty  noglob"}}) {
    if (e.cygwin) {
      ::setenv("CYGWIN", e.cygwin->c_str(), 1);
    } else {
      ::unsetenv("CYGWIN");
    }
    const Strings env = child_environment(a);
    EXPECT_EQ(std::count(env.begin(), env.end(), "CLIAIRPLAY_CMDPIPE_TOKEN=" + a), 1);
    EXPECT_EQ(
        std::count_if(env.begin(), env.end(), [](const std::string& s) { return s.rfind("CLIAIRPLAY_", 0) == 0; }), 1);
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& s) { return s.rfind("CYGWIN=", 0) == 0; }),
              1);
    EXPECT_NE(std::find(env.begin(), env.end(), e.given), env.end()) << e.given;
    EXPECT_NE(std::find(env.begin(), env.end(), "PATH=" + std::string(std::getenv("PATH"))), env.end());
  }
  ::unsetenv("CLIAIRPLAY_CMDPIPE_TOKEN");
  if (restore) {
    ::setenv("CYGWIN", restore->c_str(), 1);
  } else {
    ::unsetenv("CYGWIN");
  }
}

}  // namespace
}  // namespace halvane::delivery::airplay::loopback
