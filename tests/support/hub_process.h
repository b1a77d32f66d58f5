// Runs the built halvane-hub (or another program) as a child process, the way a user or a service manager
// would: a chosen argument list, an exact environment, text on standard input, and standard output, standard
// error and the exit status captured. A Hub started in the background can be signalled and waited for.
//
// The hub may be the Windows one instead, run under wine (scripts/test's Windows stage): HALVANE_TEST_WINDOWS then
// names the folder of the wine test tools, whose `hub` runs the Windows hub in the service wrapper's stand-in.
// Such a hub is stopped as the wrapper stops it, with a console Ctrl+C, whatever stop signal a test sends, and
// its text streams' CR LF line ends are read as line feeds.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/build_paths.h"

namespace halvane::test {

using Environment = std::map<std::string, std::string>;

// The folder of the wine test tools when the hub under test is the Windows one, else empty.
std::filesystem::path windows_tools();
inline bool windows_hub() { return !windows_tools().empty(); }
// The hub the binary-level tests run: this build's, or the Windows one under wine.
std::filesystem::path hub_program();

struct HubOptions {
  std::vector<std::string> args{};    // without the program name
  Environment env{};                  // the child's whole environment (the sanitizers' options are added)
  std::string input{};                // written to standard input, which is then closed
  std::filesystem::path program = hub_program();
  std::filesystem::path cwd{};        // empty: the test's own
  bool close_std_fds = false;         // start with descriptors 0, 1 and 2 closed (nothing is captured)
};

struct HubResult {
  int status = -1;  // the exit status; 128 + the signal's number when a signal ended it
  std::string out;
  std::string err;
};

class Hub {
 public:
  explicit Hub(HubOptions options);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;
  ~Hub();  // kills and reaps a child that is still running

  pid_t pid() const { return pid_; }
  // SIGTERM and SIGINT reach the Windows hub as a console Ctrl+C, and SIGKILL ends it with every wine process it
  // started.
  void signal(int number) const;
  // Waits for the end (killing the child with SIGKILL at the limit, and failing the test) and collects output.
  HubResult wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Reads the child's standard output as it comes until `text` shows in it; false when it has not by `limit` or
  // the output ended. What was read stays part of `wait`'s result.
  bool printed(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string input_;
  std::size_t input_sent_ = 0;
  std::string out_read_;  // standard output read before `wait`
  bool windows_ = false;  // the Windows hub, in a session of its own
};

// Starts `program` with `args` (without the program name) and exactly `env` (the sanitizers' options added), every
// signal at its default and none blocked, as a shell or a service manager would; `actions` says what becomes of
// its descriptors and where it starts, and `new_session` gives it a session of its own. Sets `pid` and answers 0,
// or answers the error number of a failed start.
int spawn_child(pid_t& pid, const std::filesystem::path& program, const std::vector<std::string>& args,
                const Environment& env, const posix_spawn_file_actions_t& actions, bool new_session = false);

// Waits for the child `pid` to end, running `meanwhile` between looks (to drain its output, say). At `deadline` it
// is killed with SIGKILL, unless `killed` says that was done already, and the test fails (`limit` is the figure
// the failure names). Answers the exit status, 128 + the signal's number when a signal ended it.
int reap(pid_t pid, std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds limit,
         const std::function<void()>& meanwhile, bool killed = false);

// Starts the program and waits for its end.
HubResult run_hub(HubOptions options, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Polls `ready` every few milliseconds until it holds or `limit` passes; answers whether it held.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The whole content of a file as bytes ("" when it cannot be read).
std::string slurp(const std::filesystem::path& path);

// A fresh directory under the system's temporary directory, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace halvane::test
