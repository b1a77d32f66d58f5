// How a thread other than a loop's own hands it a function, on POSIX systems.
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
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "halvane/async/task_state.h"
#include "halvane/fs/wakeup.h"

namespace halvane::async::detail {

// One loop's door. Made only while the loop has other work counted (a task to drive, or a handler running on its
// thread), so that the bell's wait, which must not count as work that keeps the loop from running out of it, can be
// left out of that count without bringing it to zero.
class LoopHandoff : public boost::asio::execution_context::service {
 public:
  using key_type = LoopHandoff;
  static boost::asio::execution_context::id id;

  explicit LoopHandoff(boost::asio::execution_context& context)
      : service(context), io_(static_cast<boost::asio::io_context&>(context)), bell_(io_) {
    // Watched, not owned: the wake-up closes its descriptor itself.
    bell_.assign(wakeup_.watched());
    listen();
    // The bell's wait counted as outstanding work: left out, the loop still runs out of work when nothing else waits.
    io_.get_executor().on_work_finished();
  }

  // From any thread but the loop's: never waits for a lock, and makes its system call (the bell) with none held.
  // Once the function is linked the loop may run it, and then end; the loop's end waits for the posters still
  // ringing, so that none writes to a closed (or reused) descriptor.
  void post(std::function<void()> fn) {
    auto* node = new Node{std::move(fn), nullptr};
    // The function counts as the loop's work until it has run, as a posted handler does.
    posting_.fetch_add(1);
    if (closed_.load()) {  // handed to a loop that has ended: dropped, as Asio drops what is posted to one
      posting_.fetch_sub(1);
      delete node;
      return;
    }
    io_.get_executor().on_work_started();
    Node* head = posted_.load(std::memory_order_relaxed);
    do {
      node->next = head;  // the node is not the poster's once linked: the loop may have run it already
    } while (!posted_.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_relaxed));
    if (head == nullptr) wakeup_.ring();  // a list that was not empty has had its bell rung already
    posting_.fetch_sub(1);
  }

 private:
  struct Node {
    std::function<void()> fn;
    Node* next;
  };

  void shutdown() override {
    closed_.store(true);
    while (posting_.load() != 0) std::this_thread::yield();  // a ring's system call at most
    // The loop is going: functions not run yet are dropped with it, as its posted handlers are.
    Node* node = posted_.exchange(nullptr, std::memory_order_acquire);
    while (node != nullptr) delete std::exchange(node, node->next);
    bell_.release();  // its wait ends, and the wake-up's descriptor stays the wake-up's to close
  }

  void listen() {
    bell_.async_wait(boost::asio::posix::stream_descriptor::wait_read, [this](boost::system::error_code error) {
      if (error == boost::asio::error::operation_aborted) return;  // the door was shut: the loop is going
      // Listening again before the list is taken: a function linked after the take rings a bell that is heard. The
      // completed wait's work and the new one's cancel out, so the bell stays out of the count.
      listen();
      wakeup_.take();
      run(posted_.exchange(nullptr, std::memory_order_acquire));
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
      io_.get_executor().on_work_finished();
    }
    if (failure) std::rethrow_exception(failure);
  }

  boost::asio::io_context& io_;
  const fs::Wakeup wakeup_;
  boost::asio::posix::stream_descriptor bell_;  // the loop's wait for the wake-up
  std::atomic<Node*> posted_{nullptr};
  // Posters between checking `closed_` and ringing. Both are sequentially consistent: a poster either sees the loop
  // closed, or is waited for by shutdown() and its function dropped there.
  std::atomic<int> posting_{0};
  std::atomic<bool> closed_{false};
};

boost::asio::execution_context::id LoopHandoff::id;

LoopDoor::LoopDoor(Executor executor) : executor_(std::move(executor)) {
  auto& io = loop();
  // The loop's own thread makes the loop's door, if it has none yet; another thread only finds one.
  if (io.get_executor().running_in_this_thread()) handoff_ = &boost::asio::use_service<LoopHandoff>(io);
}

LoopHandoff* LoopDoor::handoff() const {
  LoopHandoff* handoff = handoff_.load(std::memory_order_acquire);
  if (handoff == nullptr) {
    auto& io = loop();
    if (!boost::asio::has_service<LoopHandoff>(io)) return nullptr;
    handoff = &boost::asio::use_service<LoopHandoff>(io);
    handoff_.store(handoff, std::memory_order_release);
  }
  return handoff;
}

void open_loop_door(boost::asio::io_context& io) { boost::asio::use_service<LoopHandoff>(io); }

void LoopDoor::post(std::function<void()> fn) const {
  if (loop_runs_here()) {
    boost::asio::post(executor_, std::move(fn));
  } else if (LoopHandoff* door = handoff()) {
    door->post(std::move(fn));
  } else {
    boost::asio::post(executor_, std::move(fn));  // a loop no task has waited on yet
  }
}

}  // namespace halvane::async::detail
