// A loop and its door: what every system's form shares. The forms differ in how a function reaches the loop
// (loop_door_posix.cpp, loop_door_windows.cpp).
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>

#include "halvane/async/async.h"

namespace halvane::async {

boost::asio::execution_context::id LoopDoor::id;

Loop::Loop() : door_(&boost::asio::make_service<LoopDoor>(*this)) {
  // Leaving the door's own wait out of the loop's work took the count to nothing, which stops a loop: a loop made
  // anew is not stopped.
  restart();
}

Loop::Loop(int concurrency_hint)
    : boost::asio::io_context(concurrency_hint), door_(&boost::asio::make_service<LoopDoor>(*this)) {
  restart();
}

Loop::~Loop() = default;

// Found in the loop's services, as Asio finds a timer's own service when a timer is made, and never made here: a
// door is made with its loop, or the loop has none.
LoopDoor& LoopDoor::of(const Executor& executor) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  if (!boost::asio::has_service<LoopDoor>(context)) {
    throw RuntimeError("a wait on an event loop made without its door: make the loop an async::Loop");
  }
  return boost::asio::use_service<LoopDoor>(context);
}

void LoopDoor::dispatch(std::function<void()> fn) {
  if (static_cast<boost::asio::io_context&>(context()).get_executor().running_in_this_thread()) {
    fn();
  } else {
    post(std::move(fn));
  }
}

}  // namespace halvane::async
