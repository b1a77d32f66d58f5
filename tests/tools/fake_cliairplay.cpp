// A stand-in for cliairplay, the AirPlay 2 sender, keeping the contract the hub relies on: it reads raw PCM on
// standard input to its end, takes KEY=VALUE commands from the fifo named by --cmdpipe (which it opens for
// reading once it runs and removes when it exits), reports "[STATUS] connected", "[STATUS] started
// at_unix_ms=<ms>" after START, "[STATUS] eof" at the end of its input and "[STATUS] stopped" on STOP, and exits
// after ACTION=STOP. `--check` alone answers at once with status 0.
//
// Scenario options come before the sender's own arguments (a test puts them in a small script at the sender's
// path), each "--fake-KEY=VALUE":
//   log=FILE           appends what it sees to FILE: "argv ...", "pgid <pgid> pid <pid>", "fds ...", each
//                      "command <line>", "pcm <bytes>", "exit <status>", and the system's monotonic clock in
//                      nanoseconds when it began ("clock-start <ns>") and when it said it connected
//                      ("clock-connected <ns>"), for timing from outside
//   exit-at-start=N    exits with N before anything else (after an optional last line, see last-line)
//   last-line=TEXT     a line written on standard error just before any exit that the scenario causes
//   connect=WHERE      stderr (default), stdout, or never
//   connect-delay=S    seconds before "[STATUS] connected"
//   open=WHEN          yes (default) or never: whether it opens its fifo at all
//   open-delay=S       seconds before it opens its fifo
//   error=TEXT         "[STATUS] error TEXT" right after connecting, then waits for STOP
//   start-offset-ms=N  the started instant is now + N ms (default 0)
//   after-eof=WHAT     stop (default: wait for ACTION=STOP), exit (exit at once with exit-status), hang
//   die-after=S        exits with exit-status S seconds after starting, whatever else happens
//   exit-status=N      the status of a scenario exit (default 0 for after-eof=exit, 3 for die-after)
//   ignore-stop=1      ACTION=STOP is logged but changes nothing
//   noise=KIND         right after connecting writes on standard error: long (a 70000-byte line, then a
//                      65536-byte one), malformed (a blank line, a CRLF line, invalid UTF-8, a line without LF
//                      at the very end of its output)
//   channel=HOW        loopback kind (a --cmdpipe of "tcp:HOST:PORT"): token (default: connects and sends the
//                      token line from CLIAIRPLAY_CMDPIPE_TOKEN), wrong-token (sends a token line with one digit
//                      changed), twice (a second connection with the right token line after the first; logs
//                      "second <outcome>"), never (never connects)
//   In the loopback kind it logs "token-env <yes|no>" and "channel <accepted|closed>" (closed: the hub ended the
//   connection before any command came).
// Where no script can put them before the arguments (a Windows hub starts the sender itself), the options come
// from the environment variable FAKE_CLIAIRPLAY_SCENARIO instead, separated by blanks.
//
// It builds for Windows too, for the Windows hub's loopback kind: there it has no fifo kind and logs no process
// group or descriptors.
#if defined(_WIN32)
#include <winsock2.h>
#include <fcntl.h>
#include <io.h>
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

#if defined(_WIN32)
using Socket = SOCKET;
constexpr Socket NO_SOCKET = INVALID_SOCKET;
void close_socket(Socket socket) { ::closesocket(socket); }
#else
using Socket = int;
constexpr Socket NO_SOCKET = -1;
void close_socket(Socket socket) { ::close(socket); }
#endif

std::map<std::string, std::string> scenario;
std::string fifo_path;
int channel_port = 0;  // the loopback kind's channel, instead of a fifo
std::mutex mutex;
std::condition_variable changed;
bool start_asked = false;
std::atomic<long long> pcm_bytes{0};
bool input_ended = false;

std::string option(const std::string& key, const std::string& fallback = "") {
  const auto found = scenario.find(key);
  return found == scenario.end() ? fallback : found->second;
}
double seconds(const std::string& key) { return std::atof(option(key, "0").c_str()); }

void log(const std::string& line) {
  const std::string path = option("log");
  if (path.empty()) return;
  std::ofstream(path, std::ios::binary | std::ios::app) << line << "\n";
}

// A line on standard output (1) or standard error (2), written through at once.
void say(int fd, const std::string& line) {
  std::FILE* stream = fd == 1 ? stdout : stderr;
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

[[noreturn]] void leave(int status) {
  const std::string last = option("last-line");
  if (!last.empty()) say(2, last);
  if (!fifo_path.empty() && channel_port == 0) std::remove(fifo_path.c_str());
  log("exit " + std::to_string(status));
  std::_Exit(status);
}

[[noreturn]] void wait_for_the_end() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The steady clock is the system's monotonic clock, the one the hub times with.
std::string monotonic_ns() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void pause_for(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// Standard input to its end: the PCM.
void read_input() {
  char buffer[65536];
  for (;;) {
    const auto got = ::read(0, buffer, sizeof buffer);
    if (got > 0) {
      pcm_bytes += got;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  log("pcm " + std::to_string(pcm_bytes.load()));
  std::lock_guard lock(mutex);
  input_ended = true;
  changed.notify_all();
}

// A connection to the loopback channel that has sent `line` and a line feed; NO_SOCKET when it cannot connect.
Socket connect_channel(const std::string& line) {
  const Socket fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(channel_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close_socket(fd);
    return NO_SOCKET;
  }
  const std::string whole = line + "\n";
  (void)!::send(fd, whole.data(), static_cast<int>(whole.size()), 0);
  return fd;
}

// What became of a connection the hub should not keep: "refused", "closed" (ended without a byte) or "open".
std::string outcome(Socket fd) {
  if (fd == NO_SOCKET) return "refused";
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(fd, &readable);
  timeval limit{3, 0};
  char byte = 0;
  const bool ended =
      ::select(static_cast<int>(fd) + 1, &readable, nullptr, nullptr, &limit) == 1 && ::recv(fd, &byte, 1, 0) <= 0;
  return ended ? "closed" : "open";
}

// The loopback channel: connects as the scenario says and answers with the connection commands come on.
Socket open_channel() {
  const char* token = std::getenv("CLIAIRPLAY_CMDPIPE_TOKEN");
  log(std::string("token-env ") + (token != nullptr ? "yes" : "no"));
  const std::string how = option("channel", "token");
  if (how == "never") return NO_SOCKET;
  std::string line = "TOKEN=" + std::string(token != nullptr ? token : "");
  if (how == "wrong-token") line.back() = line.back() == '0' ? '1' : '0';
  const Socket fd = connect_channel(line);
  if (how == "twice") {
    pause_for(0.2);
    log("second " + outcome(connect_channel(line)));
  }
  return fd;
}

// The commands: from the fifo, opened for reading when the scenario says, or from the loopback channel; read
// line by line; their end means no more commands, not the end of the program.
void read_commands() {
  Socket channel = NO_SOCKET;
  int fifo = -1;
  if (channel_port != 0) {
    channel = open_channel();
    if (channel == NO_SOCKET) return;
  } else {
#if defined(_WIN32)
    return;  // no fifo kind here
#else
    if (option("open", "yes") == "never") return;
    pause_for(seconds("open-delay"));
    fifo = ::open(fifo_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fifo < 0) return;
#endif
  }
  bool any = false;
  std::string pending;
  char buffer[4096];
  for (;;) {
    const auto got =
        channel != NO_SOCKET ? ::recv(channel, buffer, sizeof buffer, 0) : ::read(fifo, buffer, sizeof buffer);
    if (got <= 0) break;
    if (!any && channel_port != 0) log("channel accepted");
    any = true;
    pending.append(buffer, static_cast<std::size_t>(got));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      log("command " + line);
      std::lock_guard lock(mutex);
      if (line == "ACTION=START") start_asked = true;
      if (line == "ACTION=STOP" && option("ignore-stop").empty()) {
        say(2, "[STATUS] stopped");
        leave(0);
      }
      changed.notify_all();
    }
  }
  if (!any && channel_port != 0) log("channel closed");
  if (channel != NO_SOCKET) close_socket(channel);
  if (fifo >= 0) ::close(fifo);
}

void make_noise(const std::string& kind) {
  if (kind == "long") {
    say(2, std::string(70000, 'x'));
    say(2, std::string(65536, 'y'));
  } else if (kind == "malformed") {
    say(2, "");
    say(2, "  carriage return \r");
    say(2, "bad \xC3\x28 byte");
  }
}

bool well_formed(const std::vector<std::string>& args) {
  // [--if IP] --protocol airplay2 --port 7000 [--volume N] --cmdpipe P --txt T [--publish-ip IP] ADDRESS
  std::size_t at = 0;
  auto take = [&](const std::string& flag) {
    if (at + 1 < args.size() && args[at] == flag) {
      at += 2;
      return true;
    }
    return false;
  };
  take("--if");
  if (!take("--protocol") || args[at - 1] != "airplay2" || !take("--port")) return false;
  take("--volume");
  if (!take("--cmdpipe")) return false;
  fifo_path = args[at - 1];
  if (fifo_path.rfind("tcp:127.0.0.1:", 0) == 0) channel_port = std::atoi(fifo_path.c_str() + 14);
  if (!take("--txt")) return false;
  take("--publish-ip");
  return at + 1 == args.size();
}

void take_option(const std::string& arg) {
  const auto equals = arg.find('=');
  scenario[arg.substr(7, equals - 7)] = equals == std::string::npos ? "1" : arg.substr(equals + 1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string started = monotonic_ns();
#if defined(_WIN32)
  // The PCM and the status lines pass as they are, without the C runtime's text translation.
  for (int fd : {0, 1, 2}) ::_setmode(fd, _O_BINARY);
  WSADATA winsock;
  ::WSAStartup(MAKEWORD(2, 2), &winsock);
#endif
  std::vector<std::string> args;
  if (const char* options = std::getenv("FAKE_CLIAIRPLAY_SCENARIO")) {
    std::istringstream words(options);
    for (std::string word; words >> word;) take_option(word);
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--fake-", 0) == 0) {
      take_option(arg);
    } else {
      args.push_back(arg);
    }
  }
  if (args.size() == 1 && args[0] == "--check") return 0;

  std::string seen = "argv";
  for (const auto& arg : args) seen += " " + arg;
  log(seen);
  log("clock-start " + started);
#if !defined(_WIN32)
  log("pgid " + std::to_string(::getpgrp()) + " pid " + std::to_string(::getpid()));
  std::string fds = "fds";
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      const int fd = std::atoi(entry->d_name);
      if (entry->d_name[0] != '.' && fd > 2 && fd != ::dirfd(dir)) fds += " " + std::to_string(fd);
    }
    ::closedir(dir);
  }
  log(fds);
#endif
  if (!well_formed(args)) {
    say(2, "fake_cliairplay: unexpected arguments");
    return 64;
  }
  if (!option("exit-at-start").empty()) leave(std::atoi(option("exit-at-start").c_str()));

  std::thread(read_input).detach();
  std::thread(read_commands).detach();
  if (!option("die-after").empty()) {
    std::thread([] {
      pause_for(seconds("die-after"));
      leave(std::atoi(option("exit-status", "3").c_str()));
    }).detach();
  }

  pause_for(seconds("connect-delay"));
  const std::string connect = option("connect", "stderr");
  if (connect == "never") wait_for_the_end();
  say(connect == "stdout" ? 1 : 2, "[STATUS] connected");
  log("clock-connected " + monotonic_ns());
  make_noise(option("noise"));
  if (!option("error").empty()) {
    say(2, "[STATUS] error " + option("error"));
    wait_for_the_end();
  }

  std::unique_lock lock(mutex);
  changed.wait(lock, [] { return start_asked; });
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  say(2, "[STATUS] started at_unix_ms=" + std::to_string(now_ms + std::atoll(option("start-offset-ms", "0").c_str())));
  changed.wait(lock, [] { return input_ended; });
  say(2, "[STATUS] eof");
  const std::string after = option("after-eof", "stop");
  if (after == "exit") leave(std::atoi(option("exit-status", "0").c_str()));
  lock.unlock();
  if (option("noise") == "malformed") {
    std::fwrite("no line feed", 1, 12, stdout);
    std::fflush(stdout);
  }
  wait_for_the_end();
}
