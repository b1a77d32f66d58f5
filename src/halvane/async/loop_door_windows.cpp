// The loop's door on Windows is Asio's own post: it queues to the loop's completion port without holding a lock
// the loop takes, which is what the POSIX form's list and wake-up are for.
#include <utility>

#include <boost/asio/post.hpp>

#include "halvane/async/async.h"

namespace halvane::async {

struct LoopDoor::Impl {};

LoopDoor::LoopDoor(boost::asio::execution_context& loop) : service(loop) {}

LoopDoor::~LoopDoor() = default;

void LoopDoor::post(std::function<void()> fn) {
  boost::asio::post(static_cast<boost::asio::io_context&>(context()), std::move(fn));
}

void LoopDoor::shutdown() {}

}  // namespace halvane::async
