// What a LoopChild holds, shared with the completion handler that learns of the child's end: what each system
// watches the end through, and what every system answers from. Private to process/.
#pragma once

#include <memory>
#include <optional>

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

}  // namespace halvane::process
