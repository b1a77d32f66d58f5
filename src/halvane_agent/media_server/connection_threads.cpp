// The connection threads and their hand-overs, and moving a connection between event contexts.
#include "halvane_agent/media_server/connection_threads.h"

#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "halvane/time/span.h"
#include "halvane_agent/media_server/connection.h"
#include "halvane_agent/platform/file_sending.h"

namespace halvane_agent::media_server {

namespace {

// A connection thread's stack: ample for reading a request and answering it, and small enough that the C library
// keeps the stacks of a full set of connections for the next ones rather than mapping each one afresh.
constexpr std::size_t CONNECTION_STACK_BYTES = 512 * 1024;

}  // namespace

bool move_connection(boost::asio::ip::tcp::socket& from, const boost::asio::ip::tcp::endpoint& peer,
                     boost::asio::ip::tcp::socket& to) {
  namespace socket_ops = boost::asio::detail::socket_ops;
  boost::system::error_code error;
  const auto handle = from.release(error);
  if (error) {
    // Still held by `from`: ended there.
    close_connection(from);
    return false;
  }
  to.assign(peer.protocol(), handle, error);
  if (!error) return true;
  // No socket holds it now, and putting it back could fail the same way: ended by its descriptor alone.
  socket_ops::state_type state = 0;
  socket_ops::shutdown(handle, boost::asio::socket_base::shutdown_send, error);
  socket_ops::close(handle, state, false, error);
  return false;
}

ConnectionThreads::ConnectionThreads(halvane::async::Loop& loop, const Lookup& lookup, const ServingLimits& limits,
                                     std::function<void()> freed)
    : loop_(loop),
      lookup_(lookup),
      limits_(limits),
      freed_(std::move(freed)),
      thread_idle_(halvane::time::seconds_span(limits.thread_idle_s)) {}

// ---- on the accept loop ----

Worker* ConnectionThreads::take() {
  if (taken_ != nullptr) {
    const std::lock_guard lock(lock_);
    place_ = Place::thread;
    return taken_;
  }
  {
    // The place is set with the choice, under the lock, so that a thread freeing at any moment after it sees it.
    const std::lock_guard lock(lock_);
    if (!idle_.empty()) {
      taken_ = idle_.back();
      idle_.pop_back();
      place_ = Place::thread;
      return taken_;
    }
    if (threads_ >= limits_.max_connections) {
      place_ = Place::full;
      return nullptr;
    }
    place_ = Place::thread;
  }
  // Its thread starts with its first connection.
  workers_.push_back(std::make_unique<Worker>());
  taken_ = workers_.back().get();
  return taken_;
}

Place ConnectionThreads::place() const {
  const std::lock_guard lock(lock_);
  return place_;
}

bool ConnectionThreads::any_free() const {
  const std::lock_guard lock(lock_);
  return !idle_.empty() || threads_ < limits_.max_connections;
}

void ConnectionThreads::hand_over() {
  Worker& worker = *std::exchange(taken_, nullptr);
  bool waiting = false;
  {
    const std::lock_guard lock(lock_);
    worker.serving = true;
    waiting = worker.thread.joinable() && !worker.ended;
    if (!waiting) ++threads_;
  }
  if (waiting) {
    worker.handed.notify_one();
    return;
  }
  if (worker.thread.joinable()) worker.thread.join();  // it has ended
  worker.ended = false;
  try {
    worker.thread = halvane::threads::SizedThread(CONNECTION_STACK_BYTES, [this, &worker] { run(worker); });
  } catch (const std::system_error& error) {
    {
      const std::lock_guard lock(lock_);
      worker.serving = false;
      --threads_;
    }
    close_connection(worker.socket());
    log_connection_failure(worker.peer.address().to_string(), error);
    join_ended();
  }
}

// Joins the threads that have ended and forgets them, their event contexts with them; the worker taken for the
// next connection stays, to have a thread started with that connection.
void ConnectionThreads::join_ended() {
  for (auto at = workers_.begin(); at != workers_.end();) {
    Worker& worker = **at;
    if (worker.ended && worker.thread.joinable()) worker.thread.join();
    if (!worker.thread.joinable() && &worker != taken_) {
      at = workers_.erase(at);
    } else {
      ++at;
    }
  }
}

// Every piece of work a connection thread hands the accept loop goes through here.
void ConnectionThreads::tell_loop(std::function<void()> work) { loop_.door().post(std::move(work)); }

// ---- on a connection thread ----

void ConnectionThreads::run(Worker& worker) {
  // This thread sends files and nothing else: the signal a send to a peer that has gone raises is never its.
  platform::FileSender::hold_back_pipe_signal();
  std::unique_lock lock(lock_);
  while (next_connection(worker, lock)) {
    boost::asio::ip::tcp::socket& socket = worker.socket();
    if (!stopping_) {
      lock.unlock();
      serve_connection(worker.io, socket, worker.peer, lookup_, limits_);
      lock.lock();
    }
    worker.serving = false;
    bool freed = false;
    if (!stopping_) {
      // Free before its connection is closed, so that once the peer sees its answer end, the accept loop sees
      // this thread free (or, when every thread was serving, has been told to give it the connection it deals
      // with): a speaker that asks again the moment its answer has ended finds it free. One that asks again before
      // (it left in the middle of the file) is held until this thread is free. The next connection goes into the
      // other socket.
      worker.turn = 1 - worker.turn;
      worker.idle_since = std::chrono::steady_clock::now();
      idle_.push_back(&worker);
      freed = freeing();
    }
    lock.unlock();
    if (freed) tell_loop(freed_);
    close_connection(socket);
    lock.lock();
  }
  --threads_;
  worker.ended = true;
  const bool joined_by_stop = stopping_;
  const bool freed = freeing();
  lock.unlock();
  if (!joined_by_stop) {
    tell_loop([this, freed] {
      join_ended();
      if (freed) freed_();
    });
  }
}

// Under the lock, on a thread going idle or ending: whether the accept loop is to be told, which it is once for
// each connection it finds the threads full for.
bool ConnectionThreads::freeing() {
  if (place_ != Place::full || stopping_) return false;
  place_ = Place::freed;
  return true;
}

// Waits, holding `lock`, until the thread is handed a connection (true) or is to end (false): the server is
// stopping, or it has been idle for the limit. It ends even when the accept loop took it for the connection
// awaited next: the loop then starts another thread for that connection.
bool ConnectionThreads::next_connection(Worker& worker, std::unique_lock<std::mutex>& lock) {
  while (!worker.serving) {
    if (stopping_) return false;
    if (worker.handed.wait_until(lock, worker.idle_since + thread_idle_) == std::cv_status::timeout &&
        !worker.serving && !stopping_) {
      std::erase(idle_, &worker);
      return false;
    }
  }
  return true;
}

// ---- on shutdown's thread ----

void ConnectionThreads::stop() {
  {
    const std::lock_guard lock(lock_);
    stopping_ = true;
    for (const auto& worker : workers_) {
      if (worker->serving) wake(*worker);
    }
  }
  for (const auto& worker : workers_) worker->handed.notify_one();
  for (const auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
  taken_ = nullptr;
  workers_.clear();
  idle_.clear();
}

// Closes the socket being served on the thread's own context, whatever its connection is waiting for; a wait begun
// later fails at once, and a step taken at once fails at the first wait. Called under the lock while the thread
// serves.
void ConnectionThreads::wake(Worker& worker) {
  worker.io.door().post([&socket = worker.socket()] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
}

}  // namespace halvane_agent::media_server
