// How a thread other than a loop's own hands it a function: what every system's form shares. The forms differ in
// how the function reaches the loop (loop_door_posix.cpp, loop_door_windows.cpp).
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>

#include "halvane/async/task_state.h"

namespace halvane::async {
namespace detail {

boost::asio::io_context& LoopDoor::loop() const {
  // Every loop of the hub is an io_context.
  return static_cast<boost::asio::io_context&>(
      boost::asio::query(executor_, boost::asio::execution::context_as<boost::asio::execution_context&>));
}

bool LoopDoor::loop_runs_here() const { return loop().get_executor().running_in_this_thread(); }

void LoopDoor::dispatch(std::function<void()> fn) const {
  if (loop_runs_here()) {
    fn();
  } else {
    post(std::move(fn));
  }
}

}  // namespace detail

void post_to_loop(const Executor& executor, std::function<void()> fn) {
  detail::LoopDoor(executor).post(std::move(fn));
}

}  // namespace halvane::async
