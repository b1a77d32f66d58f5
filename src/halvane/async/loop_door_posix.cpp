// The loop's door on POSIX systems.
//
// Asio's own post from another thread takes the loop's scheduler lock and, when the loop sleeps in its reactor's
// wait, wakes it with a call into the system made while that lock is held (epoll_ctl on Linux). A worker that loses
// its processor inside that call (on one processor it does: the call wakes the loop, which takes the processor at
// once) leaves the loop waiting for the lock until the worker runs again, behind whatever else is ready. So each
// loop has a door of its own: the poster links its function onto a list without a lock and, only when the list was
// empty, rings a wake-up descriptor (fs::Wakeup) the loop waits on, with no lock held. The loop takes the whole
// list when it wakes.
#include <atomic>
#include <exception>
#include <functional>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "halvane/async/async.h"
#include "halvane/fs/wakeup.h"

namespace halvane::async {

// The door's form: the bell is the loop's wait on the wake-up descriptor, and `posted` the functions handed over and
// not taken yet, newest first. Made with the loop and gone as the loop ends, once the door is shut.
struct LoopDoor::Impl {
  explicit Impl(boost::asio::io_context& loop) : io(loop), bell(loop) {
    // Watched, not owned: the wake-up closes its descriptor itself.
    bell.assign(wakeup.watched());
    listen();
    // The bell's wait must not count as work that keeps the loop from running out of it.
    io.get_executor().on_work_finished();
  }

  struct Node {
    std::function<void()> fn;
    Node* next;
  };

  // From any thread but the loop's, passing the open door: never waits for a lock, and makes its system call (the
  // bell) with none held. Once the function is linked the loop may run it, and then begin to end; the loop's end
  // waits for the posters still passing, so that none writes to a closed (or reused) descriptor.
  void hand_over(std::function<void()> fn) {
    auto* node = new Node{std::move(fn), nullptr};
    // The function counts as the loop's work until it has run, as a posted handler does.
    io.get_executor().on_work_started();
    Node* head = posted.load(std::memory_order_relaxed);
    do {
      node->next = head;  // the node is not the poster's once linked: the loop may have run it already
    } while (!posted.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_relaxed));
    if (head == nullptr) wakeup.ring();  // a list that was not empty has had its bell rung already
  }

  ~Impl() {
    // The loop is going: functions not run yet are dropped with it, as its posted handlers are.
    Node* node = posted.exchange(nullptr, std::memory_order_acquire);
    while (node != nullptr) delete std::exchange(node, node->next);
    bell.release();  // its wait ends, and the wake-up's descriptor stays the wake-up's to close
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void listen() {
    bell.async_wait(boost::asio::posix::stream_descriptor::wait_read, [this](boost::system::error_code error) {
      if (error == boost::asio::error::operation_aborted) return;  // the door was shut: the loop is going
      // Listening again before the list is taken: a function linked after the take rings a bell that is heard. The
      // completed wait's work and the new one's cancel out, so the bell stays out of the count.
      listen();
      wakeup.take();
      run(posted.exchange(nullptr, std::memory_order_acquire));
    });
  }

  // Runs the taken list in the order it was posted. A function that throws does not keep the others from running;
  // the first failure leaves the loop's run afterwards, as one from a posted handler does.
  void run(Node* newest_first) {
    Node* oldest_first = nullptr;
    while (newest_first != nullptr) {
      Node* next = newest_first->next;
      newest_first->next = oldest_first;
      oldest_first = std::exchange(newest_first, next);
    }
    std::exception_ptr failure;
    while (oldest_first != nullptr) {
      Node* node = std::exchange(oldest_first, oldest_first->next);
      try {
        node->fn();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
      delete node;
      io.get_executor().on_work_finished();
    }
    if (failure) std::rethrow_exception(failure);
  }

  boost::asio::io_context& io;
  const fs::Wakeup wakeup;
  boost::asio::posix::stream_descriptor bell;  // the loop's wait for the wake-up
  std::atomic<Node*> posted{nullptr};
};

LoopDoor::LoopDoor(boost::asio::io_context& loop) : loop_(loop), impl_(std::make_unique<Impl>(loop)) {}

LoopDoor::~LoopDoor() = default;

void LoopDoor::hand_over(std::function<void()> fn) { impl_->hand_over(std::move(fn)); }

// Shut, so nobody passes any more. The bell is an I/O object of the loop's and goes while the loop's services do.
void LoopDoor::let_go() { impl_.reset(); }

}  // namespace halvane::async
