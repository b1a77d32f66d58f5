// Child processes: a program started without a shell, with nothing of ours but the environment, the working
// directory and the streams we give it, and always killed and reaped before we let go of it. Child owns one
// started program run from plain (blocking) code; run_dropping_output is the whole of a run whose output nobody
// reads, run_reading_output of one whose standard output is read. LoopChild is a child whose end the event loop
// awaits, learnt for that child alone (its pidfd on Linux, a waiter of its own on other POSIX systems, its process
// handle on Windows), never through waitpid(-1), which would take the statuses of other parts' children;
// LineSplitter and pump_lines read a child's output as lines of bounded length.
//
// On Windows a process group is a job object: a child that leads a group (or joins none) gets a job of its own,
// which ends it and everything it started once the last handle to the job closes, so no child outlives the hub
// however the hub ends; signals are the nearest Windows has (SIGKILL is TerminateProcess, the status -9 after it);
// pipes to and from children are named pipes whose end we keep is opened for overlapped I/O, which the loop needs.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvane/async/async.h"
#include "halvane/fs/durable.h"
#include "halvane/time/span.h"

namespace halvane::process {

namespace detail {
class ChildEnd;
}

// What to start.
struct Command {
  std::filesystem::path program;   // run as it is named
  std::vector<std::string> arguments;  // after the program's own name
  // Its standard output and error on the null device instead of the pipes Child reads: for a child left running
  // with nobody draining it, which would stall once a pipe filled.
  bool quiet = false;
  friend bool operator==(const Command&, const Command&) = default;
};

// How a child ended: its exit status, or the signal that ended it.
struct Ending {
  std::optional<int> exit_status;
  std::optional<int> signal;
  friend bool operator==(const Ending&, const Ending&) = default;
};

// A started program. Standard input reads the null device; standard output and error go into pipes that this
// object reads (on Windows standard error goes to the null device, which drops it as well), or for a quiet command
// to the null device; no other descriptor passes to it; every signal is at its default and none is blocked.
// Killing and reaping is owned here: a child still running when the object goes is killed with SIGKILL and
// reaped.
class Child {
 public:
  // Raises halvane::fs::SystemError when the program cannot be started (missing, not runnable, not a program
  // the system can load) or the pipes cannot be made.
  explicit Child(const Command& command);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const noexcept { return pid_; }

  // Reads the child's output until it has ended and both streams are closed, or `limit` has passed: what it
  // writes to its standard output is appended to `output` when one is given, the rest is dropped. The ending, or
  // null at the limit (the child is still running then). Blocking.
  std::optional<Ending> drain_until_ended(time::Span limit, std::string* output = nullptr);

  // Kills the child with SIGKILL, unless it was reaped already, and reaps it. Blocking.
  void kill();
  // Asks the child to stop with SIGTERM, unless it was reaped already; drain_until_ended then waits for it.
  // Windows has no such request: the child is ended as kill ends it, without the wait.
  void terminate();

 private:
  int pid_ = -1;
  std::unique_ptr<detail::ChildEnd> end_;  // declared before the pipes: they close first, the child goes last
  halvane::fs::Descriptor out_;
  halvane::fs::Descriptor err_;
  std::optional<Ending> ending_;
};

// Starts `command`, drops everything it writes, and waits at most `limit` for it to end: its ending, or null
// when the limit passed first (the child is then killed and reaped). Raises as Child does. Blocking.
std::optional<Ending> run_dropping_output(const Command& command, time::Span limit);

// How a run whose standard output was read ended, and that output as it came (bytes, not checked as text).
struct RunOutput {
  Ending ending;
  std::string output;
  friend bool operator==(const RunOutput&, const RunOutput&) = default;
};
// Starts `command`, keeps what it writes to its standard output, drops what it writes to its standard error, and
// waits at most `limit` for it to end; null when the limit passed first (the child is then killed and reaped).
// Raises as Child does. Blocking.
std::optional<RunOutput> run_reading_output(const Command& command, time::Span limit);

// ---- Children on the event loop --------------------------------------------------------------------------------
// Where one standard stream of a child leads: the null device, a new pipe whose other end we keep, or a
// descriptor of ours (duplicated into the child; ours stays ours).
struct Redirect {
  enum class To { null_device, pipe, descriptor };
  To to = To::pipe;
  int descriptor = -1;
  static Redirect null_device() { return {To::null_device, -1}; }
  static Redirect pipe() { return {To::pipe, -1}; }
  static Redirect from(int fd) { return {To::descriptor, fd}; }
};

struct Spawn {
  // The program first: a name holding a folder ("/"; on Windows also "\\" or ":") runs as named; a bare name is
  // the program find_on_path finds for it.
  std::vector<std::string> argv;
  Redirect in = Redirect::null_device();
  Redirect out = Redirect::pipe();
  Redirect err = Redirect::pipe();
  // 0: the child leads a new process group of its own (in our session); a process id: it joins that group;
  // none: it stays in ours.
  std::optional<int> process_group;
  // "NAME=value" entries the child gets instead of our environment; none: ours as it is now.
  std::optional<std::vector<std::string>> environment;
};

// A started child whose end is awaited on the event loop. It inherits our working directory, our environment
// unless given one, its given streams and no other descriptor, SIGPIPE at its default and no blocked signal.
// Its status is the exit code, or the signal number negated when a signal ended it (-9 after SIGKILL). A child
// still running when the object goes is killed with SIGKILL and reaped there and then.
class LoopChild {
 public:
  // Raises fs::SystemError when it cannot be started: a program missing or not runnable, a failed process
  // creation or change of process group. Nothing is left running then.
  LoopChild(async::Executor executor, const Spawn& spawn);
  ~LoopChild();
  LoopChild(const LoopChild&) = delete;
  LoopChild& operator=(const LoopChild&) = delete;

  int pid() const noexcept;
  // Our ends of the pipes asked for as `out` and `err` (invalid when none was asked for); each given once.
  fs::Descriptor take_out();
  fs::Descriptor take_err();

  // Whether it has ended and been reaped (learnt on the loop), and its status then.
  bool ended() const;
  std::optional<int> status() const;
  // Waits for the end: a suspension point. wait_for answers false when timeout_s passed first (at once for a
  // limit <= 0); wait_shielded is not interrupted by the waiting task's cancellation.
  async::Awaitable<void> wait();
  async::Awaitable<bool> wait_for(double timeout_s);
  async::Awaitable<void> wait_shielded();
  // SIGKILL to the child alone, unless it was reaped already (then nothing happens); the loop reaps it.
  void kill() noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
  fs::Descriptor out_;
  fs::Descriptor err_;
};

// Runs `job` in a forked child of this process and answers whether it exited with status 0: for a question whose
// asking would leave something behind in this process (libraries that cannot be unloaded). The child holds none of
// our descriptors and takes the stop signals as the system does; it is killed once `limit` has passed, and a child
// killed, failed or not started answers false. Blocks the calling thread: run it on a worker. Windows cannot fork,
// and unloads a library whole: there the job runs on the calling thread, with no limit, and an exception from it
// answers false.
bool succeeds_in_child(const std::function<bool()>& job, time::Span limit);

// Where the search path of our environment (PATH) finds the program `name`, looked for as a shell would, without
// one: in the first of its folders that holds a file by that name which our real user may run (never a folder).
// An empty entry is the working folder, and with no PATH at all the system's usual /usr/local/bin, /usr/bin and
// /bin are searched. On Windows the entries are separated by ";", an empty one is skipped (the working folder is
// never searched), and each folder is tried with the name as it is and with ".exe" after it. None when no folder
// holds it, and for an empty name or one that holds a folder itself (it is not looked for). Blocking: it asks the
// file system.
std::optional<std::filesystem::path> find_on_path(std::string_view name);
// The same over the folders of `search`, given in PATH's own form.
std::optional<std::filesystem::path> find_on_path(std::string_view name, std::string_view search);

// SIGKILL to a whole process group; a group that no longer exists is no error.
void kill_group(int process_group) noexcept;

// Cuts a byte stream into lines. A line may hold at most LINE_LIMIT bytes before its line feed; a longer one is
// never delivered, not even in part: its bytes are dropped up to and including its line feed, and the lines
// after it come as usual. Lines come without their line feed.
class LineSplitter {
 public:
  static constexpr std::size_t LINE_LIMIT = 65536;
  // Every whole line that `bytes` completes, in order.
  std::vector<std::string> feed(std::string_view bytes);
  // At the end of the stream: the bytes left without a line feed, as a last line (none when nothing is left).
  std::optional<std::string> finish();

 private:
  std::string partial_;
  bool skipping_ = false;
};

// Reads `stream` (a pipe end, taken over and closed at the end) on the event loop until its end, and hands
// `on_line` every line as LineSplitter cuts it, the last one without a line feed included. Ends quietly at the
// end of the stream or on a read error; a cancellation of the reading task ends it with Cancelled.
async::Awaitable<void> pump_lines(fs::Descriptor stream, std::function<void(std::string)> on_line);

// This process's environment as it is now, as "NAME=value" entries in the system's order (in UTF-8 on Windows).
std::vector<std::string> environment_entries();

}  // namespace halvane::process
