// What a LoopChild holds, shared with the completion handler that learns of the child's end: what each system
// watches the end through, and what every system answers from; and the program a LoopChild starts. Private to
// process/.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#if defined(_WIN32)
#include <boost/asio/windows/object_handle.hpp>

#include "halvane/process/handles_windows.h"
#else
#include <boost/asio/posix/stream_descriptor.hpp>

#include "halvane/process/child_end.h"
#endif

#include "halvane/process/process.h"

namespace halvane::process {

struct LoopChild::State {
#if defined(_WIN32)
  explicit State(async::Executor executor) : watcher(std::move(executor)) {}
  fs::Handle process;
  std::shared_ptr<fs::Handle> job;              // the child's process group
  bool killed = false;                          // ended by kill() while it ran
  boost::asio::windows::object_handle watcher;  // waits on a handle of its own to the process
#else
  State(async::Executor executor, int pid) : end(pid), watcher(std::move(executor)) {}
  detail::ChildEnd end;
  boost::asio::posix::stream_descriptor watcher;  // watches a number of its own for the end's descriptor
#endif
  int pid = -1;
  std::optional<int> status;
  async::Event ended;
};

namespace detail {

// The program to start for `name`: a name holding a folder as it stands, a bare one where find_on_path finds it.
// Raises fs::SystemError (ENOENT) for an empty name and for one found nowhere, so that nothing is ever handed to a
// shell or to the system's own search.
std::filesystem::path program_to_run(const std::string& name);

}  // namespace detail

}  // namespace halvane::process
