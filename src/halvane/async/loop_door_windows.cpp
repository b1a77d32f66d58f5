// The loop's door on Windows is Asio's own post: it queues to the loop's completion port without holding a lock
// the loop takes, which is what the POSIX form's door is for.
#include <utility>

#include <boost/asio/post.hpp>

#include "halvane/async/task_state.h"

namespace halvane::async::detail {

void open_loop_door(boost::asio::io_context&) {}

LoopDoor::LoopDoor(Executor executor) : executor_(std::move(executor)) {}

void LoopDoor::post(std::function<void()> fn) const { boost::asio::post(executor_, std::move(fn)); }

}  // namespace halvane::async::detail
