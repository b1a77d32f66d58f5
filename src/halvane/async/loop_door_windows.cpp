// The loop's door on Windows is Asio's own post: it queues to the loop's completion port without holding a lock
// the loop takes, which is what the POSIX form's list and wake-up are for.
#include <utility>

#include <boost/asio/post.hpp>

#include "halvane/async/async.h"

namespace halvane::async {

struct LoopDoor::Impl {};

LoopDoor::LoopDoor(boost::asio::io_context& loop) : loop_(loop) {}

LoopDoor::~LoopDoor() = default;

// From another thread, passing the open door: the loop's end waits for it, so the post never reaches a loop that has
// begun to drop its handlers.
void LoopDoor::hand_over(std::function<void()> fn) { boost::asio::post(loop_, std::move(fn)); }

// Nothing of the door's own to let go of: what was posted goes with the loop's handlers.
void LoopDoor::let_go() {}

}  // namespace halvane::async
