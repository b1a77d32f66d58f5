// A protocol peer of tests/peers (a Node script on an npm package) run as a child process for one test. It is
// started with its arguments in a process group of its own, so that ending it ends whatever it started too; a
// peer that serves the test says so with a ready line on its standard output, which the constructor waits for;
// a peer that runs one scenario and prints its answers is read to its end instead. What the peer prints on
// standard error is kept for the failure messages. Blocking: the constructor and `output` wait (a thread of
// the object's own reads the peer's output meanwhile), and a peer that misbehaves fails the test, never throws.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace halvane::test {

// The program `name` as the search path finds it (the name itself, with the test failed, when it does not).
std::filesystem::path program_on_path(const std::string& name);

class NodePeer {
 public:
  // Starts `node tests/peers/<script> <args...>`. With `ready` given, waits up to 15 s for a line of standard
  // output that holds it; the test fails when none comes.
  NodePeer(const std::string& script, const std::vector<std::string>& args, std::string_view ready = {});
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;
  ~NodePeer();  // kills the peer's process group and reaps the peer

  // The ready line, without its line feed ("" when none came or none was asked for).
  const std::string& ready_line() const { return ready_line_; }
  // Whether the peer has closed its standard output and error (it has ended, or is ending).
  bool finished() const;
  // Waits up to `limit` for the peer's end and answers what it printed on standard output after the ready line.
  // The test fails when the peer did not exit with status 0 by then (it is killed at the limit).
  std::string output(std::chrono::milliseconds limit = std::chrono::seconds(120));

 private:
  void read_streams(int out, int err);
  void end();

  std::string script_;
  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool closed_ = false;
  std::string ready_line_;
  std::size_t ready_end_ = 0;  // where the output after the ready line begins
};

}  // namespace halvane::test
