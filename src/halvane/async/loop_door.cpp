// How a thread other than a loop's own hands it a function.
//
// Asio's own post from another thread takes the loop's scheduler lock and, when the loop sleeps in epoll_wait,
// wakes it with an epoll_ctl made while that lock is held. A worker that loses its processor inside that call (on
// one processor it does: the call wakes the loop, which takes the processor at once) leaves the loop waiting for
// the lock until the worker runs again, behind whatever else is ready. On Linux each loop therefore has a door of
// its own: the poster links its function onto a list without a lock and, only when the list was empty, rings an
// eventfd the loop waits on, with no lock held. The loop takes the whole list when the bell rings. Elsewhere Asio's
// post serves: on Windows it queues to the completion port without holding a lock.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#if defined(__linux__)
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "halvane/fs/system_error.h"
#endif

#include "halvane/async/task_state.h"

namespace halvane::async {
namespace detail {

#if defined(__linux__)

// One loop's door. Made only while the loop has other work counted (a task to drive, or a handler running on its
// thread), so that the bell's wait, which must not count as work that keeps the loop from running out of it, can be
// left out of that count without bringing it to zero.
class LoopHandoff : public boost::asio::execution_context::service {
 public:
  using key_type = LoopHandoff;
  static boost::asio::execution_context::id id;

  explicit LoopHandoff(boost::asio::execution_context& context)
      : service(context), io_(static_cast<boost::asio::io_context&>(context)), bell_(io_) {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) fs::raise_system_error(errno);
    bell_.assign(fd);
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
    if (head == nullptr) ring();  // a list that was not empty has had its bell rung already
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
    boost::system::error_code ignored;
    bell_.close(ignored);
  }

  void ring() {
    const std::uint64_t one = 1;
    // Cannot fail but by overflowing a counter the loop empties at each ring.
    [[maybe_unused]] const auto written = ::write(bell_.native_handle(), &one, sizeof one);
  }

  void listen() {
    bell_.async_wait(boost::asio::posix::stream_descriptor::wait_read, [this](boost::system::error_code error) {
      if (error == boost::asio::error::operation_aborted) return;  // the bell was closed: the loop is going
      // Listening again before the list is taken: a function linked after the take rings a bell that is heard. The
      // completed wait's work and the new one's cancel out, so the bell stays out of the count.
      listen();
      std::uint64_t rung = 0;
      [[maybe_unused]] const auto read = ::read(bell_.native_handle(), &rung, sizeof rung);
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
  boost::asio::posix::stream_descriptor bell_;
  std::atomic<Node*> posted_{nullptr};
  // Posters between checking `closed_` and ringing. Both are sequentially consistent: a poster either sees the loop
  // closed, or is waited for by shutdown() and its function dropped there.
  std::atomic<int> posting_{0};
  std::atomic<bool> closed_{false};
};

boost::asio::execution_context::id LoopHandoff::id;

namespace {

boost::asio::io_context& io_context_of(const Executor& executor) {
  // Every loop of the hub is an io_context.
  return static_cast<boost::asio::io_context&>(
      boost::asio::query(executor, boost::asio::execution::context_as<boost::asio::execution_context&>));
}

}  // namespace

LoopDoor::LoopDoor(Executor executor) : executor_(std::move(executor)) {
  auto& io = io_context_of(executor_);
  // The loop's own thread makes the loop's door, if it has none yet; another thread only finds one.
  if (io.get_executor().running_in_this_thread()) handoff_ = &boost::asio::use_service<LoopHandoff>(io);
}

LoopHandoff* LoopDoor::handoff() const {
  LoopHandoff* handoff = handoff_.load(std::memory_order_acquire);
  if (handoff == nullptr) {
    auto& io = io_context_of(executor_);
    if (!boost::asio::has_service<LoopHandoff>(io)) return nullptr;
    handoff = &boost::asio::use_service<LoopHandoff>(io);
    handoff_.store(handoff, std::memory_order_release);
  }
  return handoff;
}

void open_loop_door(boost::asio::io_context& io) { boost::asio::use_service<LoopHandoff>(io); }

void LoopDoor::post(std::function<void()> fn) const {
  if (io_context_of(executor_).get_executor().running_in_this_thread()) {
    boost::asio::post(executor_, std::move(fn));
  } else if (LoopHandoff* door = handoff()) {
    door->post(std::move(fn));
  } else {
    boost::asio::post(executor_, std::move(fn));  // a loop no task has waited on yet
  }
}

void LoopDoor::dispatch(std::function<void()> fn) const {
  if (io_context_of(executor_).get_executor().running_in_this_thread()) {
    fn();
  } else {
    post(std::move(fn));
  }
}

#else

void open_loop_door(boost::asio::io_context&) {}

LoopDoor::LoopDoor(Executor executor) : executor_(std::move(executor)) {}

void LoopDoor::post(std::function<void()> fn) const { boost::asio::post(executor_, std::move(fn)); }

void LoopDoor::dispatch(std::function<void()> fn) const { boost::asio::dispatch(executor_, std::move(fn)); }

#endif

}  // namespace detail

void post_to_loop(const Executor& executor, std::function<void()> fn) {
  detail::LoopDoor(executor).post(std::move(fn));
}

}  // namespace halvane::async
