// A loop and its door: what every system's form shares, the door's place among the loop's services and the guard that
// keeps a poster from reaching a loop that is ending. The forms differ in how a function reaches the loop
// (loop_door_posix.cpp, loop_door_windows.cpp).
#include <thread>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "halvane/async/async.h"

namespace halvane::async {

// The door's place among the loop's services, which the loop shuts and destroys as it ends, each in the reverse order
// they were made in. Made with the loop, after its scheduler (and, on POSIX systems, after the reactor its bell waits
// in), it is shut before them: no poster reaches the loop once the loop begins to drop its handlers.
struct LoopDoor::Service : boost::asio::execution_context::service {
  using key_type = Service;
  static boost::asio::execution_context::id id;

  explicit Service(boost::asio::execution_context& loop)
      : service(loop), door(new LoopDoor(static_cast<boost::asio::io_context&>(loop))) {}

  void shutdown() override { door->shut(); }

  const std::shared_ptr<LoopDoor> door;
};

boost::asio::execution_context::id LoopDoor::Service::id;

// A poster passing through the door: while one passes an open door, the loop does not end.
class LoopDoor::Passing {
 public:
  explicit Passing(LoopDoor& door) : door_(door) { door_.passing_.fetch_add(1); }
  ~Passing() { door_.passing_.fetch_sub(1); }
  Passing(const Passing&) = delete;
  Passing& operator=(const Passing&) = delete;

  bool open() const { return !door_.closed_.load(); }

 private:
  LoopDoor& door_;
};

Loop::Loop() : door_(boost::asio::make_service<LoopDoor::Service>(*this).door.get()) {
  // Leaving the door's own wait out of the loop's work took the count to nothing, which stops a loop: a loop made
  // anew is not stopped.
  restart();
}

Loop::Loop(int concurrency_hint)
    : boost::asio::io_context(concurrency_hint),
      door_(boost::asio::make_service<LoopDoor::Service>(*this).door.get()) {
  restart();
}

Loop::~Loop() = default;

// Found in the loop's services, as Asio finds a timer's own service when a timer is made, and never made here: a
// door is made with its loop, or the loop has none.
LoopDoor& LoopDoor::of(const Executor& executor) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  if (!boost::asio::has_service<Service>(context)) {
    throw RuntimeError("a wait on an event loop made without its door: make the loop an async::Loop");
  }
  return *boost::asio::use_service<Service>(context).door;
}

// A function dropped here goes as the caller's argument, after the poster has passed: letting go of its captures may
// let go of the last hold on this door.
void LoopDoor::post(std::function<void()> fn) {
  const Passing passing(*this);
  if (!passing.open()) return;
  if (loop_.get_executor().running_in_this_thread()) {
    boost::asio::post(loop_, std::move(fn));
  } else {
    hand_over(std::move(fn));
  }
}

void LoopDoor::dispatch(std::function<void()> fn) {
  {
    const Passing passing(*this);
    if (!passing.open()) return;
    if (!loop_.get_executor().running_in_this_thread()) {
      hand_over(std::move(fn));
      return;
    }
  }
  fn();
}

void LoopDoor::shut() {
  closed_.store(true);
  while (passing_.load() != 0) std::this_thread::yield();  // a ring's system call at most
  let_go();
}

}  // namespace halvane::async
