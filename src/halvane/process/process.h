// Child processes: a program started straight from its own path (never searched for, never handed to a shell),
// with nothing of ours but the environment, the working directory and the streams we give it, and always killed
// and reaped before we let go of it. Child owns one started program; run_dropping_output is the whole of a run
// whose output nobody reads.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "halvane/fs/durable.h"

namespace halvane::process {

// What to start.
struct Command {
  std::filesystem::path program;   // run as it is named
  std::vector<std::string> arguments;  // after the program's own name
  friend bool operator==(const Command&, const Command&) = default;
};

// How a child ended: its exit status, or the signal that ended it.
struct Ending {
  std::optional<int> exit_status;
  std::optional<int> signal;
  friend bool operator==(const Ending&, const Ending&) = default;
};

// A started program. Standard input reads the null device; standard output and error go into pipes that this
// object reads; no other descriptor passes to it; every signal is at its default and none is blocked. Killing
// and reaping is owned here: a child still running when the object goes is killed with SIGKILL and reaped.
class Child {
 public:
  // Raises halvane::fs::SystemError when the program cannot be started (missing, not runnable, not a program
  // the system can load) or the pipes cannot be made.
  explicit Child(const Command& command);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const noexcept { return pid_; }

  // Reads and drops the child's output until it has ended and both streams are closed, or `limit` has passed.
  // The ending, or null at the limit (the child is still running then). Blocking.
  std::optional<Ending> drain_until_ended(std::chrono::duration<double> limit);

  // Kills the child with SIGKILL, unless it was reaped already, and reaps it. Blocking.
  void kill();

 private:
  bool reap(bool wait);

  int pid_ = -1;
  halvane::fs::Descriptor exit_;  // readable once the child has ended
  halvane::fs::Descriptor out_;
  halvane::fs::Descriptor err_;
  std::optional<Ending> ending_;
};

// Starts `command`, drops everything it writes, and waits at most `limit` for it to end: its ending, or null
// when the limit passed first (the child is then killed and reaped). Raises as Child does. Blocking.
std::optional<Ending> run_dropping_output(const Command& command, std::chrono::duration<double> limit);

// Names the calling thread as the system's tools show it (cut to what the system holds); a refusal is ignored.
void name_this_thread(const char* name) noexcept;

}  // namespace halvane::process
