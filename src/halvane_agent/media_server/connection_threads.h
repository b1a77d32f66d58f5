// The media server's connection threads: no more at once than the connections the server may serve, each serving
// connections one after another on an event context of its own and kept for the next connection once its own has
// ended, until it has waited THREAD_IDLE_S for none. The accept loop takes a thread for the connection it accepts
// next (the one that went idle last, else a new one below the limit) and hands that connection over; at the limit
// it gets none, and the pool tells it when a thread frees. A connection accepted on the loop's own context is
// moved to a thread's.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "halvane/async/async.h"
#include "halvane_agent/media_server/http_server.h"
#include "halvane/threads/sized_thread.h"

namespace halvane_agent::media_server {

// Moves the connection `from` holds, from `peer`, into `to` (closed), whose event context drives it from then on;
// `from` is closed afterwards. False where the system cannot move it: the connection is then ended as a refused one
// is (nothing more is written, then it is closed) rather than left in neither socket.
bool move_connection(boost::asio::ip::tcp::socket& from, const boost::asio::ip::tcp::endpoint& peer,
                     boost::asio::ip::tcp::socket& to);

// A thread kept to serve connections one after another, with the event context its connections' sockets are
// driven through, made once with it. The accept loop accepts a connection straight into its socket, so that the
// socket is registered with this context alone, and hands it over; between connections the thread waits to be
// handed the next, and ends once it has waited the idle limit for none (a worker taken for the next connection
// stays, and gets a new thread with that connection). It has two sockets, used in turn, so that it is free for the
// next connection before it has closed the last: the peer sees the end of its answer only once the thread is free
// to serve it again.
struct Worker {
  halvane::async::Loop io{1};
  std::array<boost::asio::ip::tcp::socket, 2> sockets{boost::asio::ip::tcp::socket(io),
                                                      boost::asio::ip::tcp::socket(io)};
  boost::asio::ip::tcp::endpoint peer;  // of the connection accepted last
  halvane::threads::SizedThread thread;  // the accept loop's: started with a connection, joined once it has ended
  std::condition_variable handed;       // a connection was handed over, or the server is stopping

  // Guarded by the pool's lock.
  std::size_t turn = 0;                          // the socket the connection being served, or the next, is in
  bool serving = false;                          // holds a connection handed over, until the thread is done with it
  std::chrono::steady_clock::time_point idle_since;  // when it last went idle
  std::atomic<bool> ended{false};  // the thread has left its loop (written under the lock): joining it is quick

  // Under the lock, on the thread while it serves, or on the accept loop while it accepts into it (the thread
  // changes turns only once it has served).
  boost::asio::ip::tcp::socket& socket() { return sockets[turn]; }
};

// Where the connection the accept loop deals with next goes: the one it is accepting, or the one it holds.
enum class Place {
  thread,  // into the socket of the worker taken for it
  full,    // every thread is serving: into the loop's own socket, to wait there for a thread to free
  freed,   // was full, and a thread has freed since: the loop has been told to give it that thread
};

class ConnectionThreads {
 public:
  // `freed` is run on the accept loop's context `loop` when a thread frees while the connection the loop deals with
  // is full; `lookup` and `limits` serve every connection.
  ConnectionThreads(halvane::async::Loop& loop, const Lookup& lookup, const ServingLimits& limits,
                    std::function<void()> freed);
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // ---- on the accept loop ----

  // The worker for the connection accepted next: the one taken already and not handed a connection yet, else an
  // idle one (the one that went idle last: the others reach their idle limit and end first), else a new one while
  // there are fewer threads than the limit; null at the limit, which makes the place full.
  Worker* take();
  Place place() const;
  // Whether a thread could take a connection now.
  bool any_free() const;
  // Hands the connection just accepted into (or moved to) the worker taken to its thread, or starts one: a new
  // worker has none yet, and one kept idle may have reached its idle limit meanwhile. A thread that cannot be
  // started ends the connection with a log line.
  void hand_over();

  // ---- on shutdown's thread, once the accept loop has returned for good ----

  // Closes every connection still being served, ends every thread and joins it.
  void stop();

 private:
  void run(Worker& worker);
  bool next_connection(Worker& worker, std::unique_lock<std::mutex>& lock);
  bool freeing();
  void join_ended();
  void tell_loop(std::function<void()> work);
  static void wake(Worker& worker);

  halvane::async::Loop& loop_;
  const Lookup& lookup_;
  const ServingLimits& limits_;
  const std::function<void()> freed_;
  const std::chrono::steady_clock::duration thread_idle_;

  // The accept loop's while it runs, then shutdown's: every worker whose thread has not been joined, and the one
  // taken for the next connection. A thread touches only its own worker and what the lock guards.
  std::list<std::unique_ptr<Worker>> workers_;
  Worker* taken_ = nullptr;

  mutable std::mutex lock_;     // guards the four below and each worker's own guarded part
  std::vector<Worker*> idle_;   // waiting for a connection, the one that went idle last at the end
  int threads_ = 0;             // started and not ended
  Place place_ = Place::thread;
  bool stopping_ = false;
};

}  // namespace halvane_agent::media_server
