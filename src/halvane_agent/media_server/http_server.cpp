// The media server's listening socket, its accept loop and the busy wait. The loop accepts each connection straight
// into the socket of the thread that will serve it; one that arrives while every thread is serving waits on the
// loop's own socket for BUSY_WAIT_S, is moved to a thread the moment one frees, and is closed unanswered (with the
// connections that came meanwhile) when none does. Serving a connection, and the threads, live in files of their
// own (connection.h, connection_threads.h).
#include "halvane_agent/media_server/http_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "halvane/logging.h"
#include "halvane/net/sockets.h"
#include "halvane/time/span.h"
#include "halvane_agent/media_server/connection.h"
#include "halvane/async/async.h"
#include "halvane_agent/media_server/connection_threads.h"

namespace halvane_agent::media_server {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using log = halvane::logging::ModuleLogger<"halvane_agent.media_server">;

constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);  // after running out of descriptors or memory
constexpr const char* BUSY_NEXT = "connections beyond the limit are closed unanswered; a speaker asks again";

// The address to listen on: the literal as given, but an IPv4-mapped IPv6 address as the IPv4 address it maps,
// since that is where its peers arrive (an IPv6 socket bound to it would only take IPv4 with dual-stack on).
asio::ip::address listening_address(const std::string& host) {
  error_code error;
  const auto address = asio::ip::make_address(host, error);
  if (error) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "not an IP address literal");
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

bool out_of_resources(const error_code& error) {
  return error == boost::system::errc::too_many_files_open ||
         error == boost::system::errc::too_many_files_open_in_system ||
         error == boost::system::errc::no_buffer_space || error == boost::system::errc::not_enough_memory;
}

}  // namespace

struct HttpServer::Impl {
  Impl(const std::string& host, std::uint16_t port, Lookup lookup_in, ServingLimits limits_in)
      : lookup(std::move(lookup_in)), limits(limits_in), threads(io, lookup, limits, [this] { thread_freed(); }) {
    const tcp::endpoint endpoint(listening_address(host), port);
    error_code error;
    auto check = [&](const char* what) {
      if (error) raise_system_error(error, what);
    };
    acceptor.open(endpoint.protocol(), error);
    check("socket");
    // The hub binds again while connections of its previous run linger on the port, and no other program binds
    // beside it.
    if (!halvane::net::bind_exclusively(acceptor.native_handle(), halvane::net::Rebind::while_lingering)) {
      error.assign(halvane::net::last_socket_error(), boost::system::system_category());
    }
    check("setsockopt");
    if (endpoint.address().is_v6()) {
      acceptor.set_option(asio::ip::v6_only(true), error);
      check("setsockopt");
    }
    acceptor.bind(endpoint, error);
    check("bind");
    // Room for every connection the limit allows to arrive at once: the system drops a connection attempt beyond
    // the queue, and the speaker only tries again after a second.
    acceptor.listen(std::max(limits.max_connections, MAX_CONNECTIONS), error);
    check("listen");
    bound_port = acceptor.local_endpoint().port();
  }

  // ---- on the accept loop ----

  // Accepts the next connection into the socket of the thread taken for it, or, every thread serving, into the
  // loop's own socket (Place::full), to be held there.
  void accept_next() {
    Worker* into = threads.take();
    tcp::socket& socket = into != nullptr ? into->socket() : held;
    tcp::endpoint& peer = into != nullptr ? into->peer : held_peer;
    acceptor.async_accept(socket, peer, [this, into](const error_code& error) { accepted(error, into); });
  }

  void accepted(const error_code& error, Worker* into) {
    if (error == asio::error::operation_aborted) {
      // Cancelled for a thread that freed; else the listener was closed: the loop is ending.
      if (threads.place() == Place::freed) accept_next();
      return;
    }
    if (error) {
      // Out of descriptors or memory: pause briefly (a stop still ends the pause) rather than spin on a listener
      // that stays readable. Any other failure concerned only the connection being accepted.
      if (out_of_resources(error)) {
        pause.expires_after(ACCEPT_PAUSE);
        pause.async_wait([this](const error_code& waited) {
          if (!waited) accept_next();
        });
        return;
      }
      accept_next();
      return;
    }
    if (into != nullptr) {
      full_said = false;
      threads.hand_over();
      accept_next();
    } else if (threads.place() == Place::freed) {
      place_held();  // a thread freed as the connection came in
    } else {
      hold();
    }
  }

  // Every thread is serving: the connection just accepted waits up to BUSY_WAIT_S for one to free, while the
  // connections after it wait to be accepted. A speaker that leaves in the middle of a file (a seek, a stop and a
  // replay) asks again before the thread that served it has seen it go, and is served by that thread once it has.
  void hold() {
    busy.expires_after(halvane::time::seconds_span(BUSY_WAIT_S));
    busy.async_wait([this](const error_code& waited) {
      if (threads.place() == Place::freed) {
        place_held();
        return;
      }
      if (waited) return;  // the loop is ending
      // No thread freed for the whole wait: this connection and those that came meanwhile are turned away.
      refuse();
      refuse_waiting();
      accept_next();
    });
  }

  // Hands the connection held to a thread now free, then accepts the next.
  void place_held() {
    Worker* worker = threads.take();
    if (worker != nullptr && move_connection(held, held_peer, worker->socket())) {
      worker->peer = held_peer;
      full_said = false;
      threads.hand_over();
    } else {
      refuse();
    }
    accept_next();
  }

  // Told by a thread that freed while the connection the loop deals with had none: the accept under way is made
  // again into that thread, or the connection held is moved to it.
  void thread_freed() {
    if (threads.place() != Place::freed) return;  // dealt with already
    error_code ignored;
    acceptor.cancel(ignored);
    busy.cancel();
  }

  // Accepts every connection waiting now and closes each unanswered, until a thread is free: the loop may run
  // late, and a connection that came once a thread had freed is that thread's to serve.
  void refuse_waiting() {
    error_code error;
    acceptor.non_blocking(true, error);
    while (!error && !threads.any_free()) {
      acceptor.accept(held, held_peer, error);
      if (!error) refuse();
    }
    acceptor.non_blocking(false, error);
  }

  void refuse() {
    if (!full_said) {
      full_said = true;
      log().warning("agent.media_busy",
                    {{"client", held_peer.address().to_string()},
                     {"limit", limits.max_connections},
                     {"next", BUSY_NEXT}});
    }
    close_connection(held);
  }

  // Declared first so that it goes last: pending handlers refer to the members below.
  halvane::async::Loop io;
  tcp::acceptor acceptor{io};
  tcp::socket held{io};  // a connection accepted at the limit: held for a thread to free, else closed unanswered
  tcp::endpoint held_peer;
  asio::steady_timer pause{io};
  asio::steady_timer busy{io};  // the held connection's wait
  const Lookup lookup;
  const ServingLimits limits;
  std::uint16_t bound_port = 0;
  bool full_said = false;  // the accept loop's
  ConnectionThreads threads;

  std::mutex mutex;  // guards the three below, and serialises shutdown
  std::condition_variable loop_ended;
  bool running = false;
  bool stop_requested = false;
};

HttpServer::HttpServer(const std::string& host, std::uint16_t port, Lookup lookup, ServingLimits limits)
    : impl_(std::make_shared<Impl>(host, port, std::move(lookup), limits)) {}

HttpServer::~HttpServer() { shutdown(); }

std::uint16_t HttpServer::port() const { return impl_->bound_port; }

void HttpServer::serve_forever() {
  std::shared_ptr<Impl> impl = impl_;  // the loop keeps its state even if the object goes first
  {
    std::lock_guard lock(impl->mutex);
    if (impl->running || impl->stop_requested) return;
    impl->running = true;
  }
  struct EndOfLoop {
    Impl& impl;
    ~EndOfLoop() {
      {
        std::lock_guard lock(impl.mutex);
        impl.running = false;
      }
      impl.loop_ended.notify_all();
    }
  } end_of_loop{*impl};
  impl->accept_next();
  impl->io.run();
}

void HttpServer::shutdown() {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->stop_requested) {
    impl_->stop_requested = true;
    impl_->io.stop();
  }
  impl_->loop_ended.wait(lock, [&] { return !impl_->running; });
  // The loop has returned for good, so its listener and its connections are this thread's now.
  error_code ignored;
  impl_->acceptor.close(ignored);
  impl_->held.close(ignored);  // a connection held for a thread
  impl_->threads.stop();
}

}  // namespace halvane_agent::media_server