// The HAP server: HTTP/1.1 over TCP, one coroutine per controller connection on the driver's loop. A
// connection starts in the clear, where only pair-setup, pair-verify and identify answer (anything else gets
// 470); after pair-verify every byte both ways is an encrypted session frame. It serves the accessory
// database, characteristic reads and writes, subscriptions (EVENT/1.0 messages to the connections that asked)
// and the pairings list. Sizes are capped: a request head, a body or a pending plaintext past its cap, a
// frame that fails its tag, or a message that is not HTTP ends that connection and nothing else. So is what a
// connection may have waiting: while its unwritten answers pass MAX_QUEUED_BYTES (a peer that pipelines
// requests and reads nothing) no more of its requests are read or answered, and if it stays so past the
// driver's unread limit it is closed. A connection that ends this way or at the controller's end still sends the
// answers owed to the requests before, then shuts its side and reads and drops what the controller still sends, for
// the unread limit and a bounded number of bytes at most, before it closes. Connections are capped too; when full,
// the oldest one that has not verified makes room for a newcomer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "halvane/async/async.h"
#include "halvane/homekit/accessories.h"
#include "halvane/homekit/pairing.h"
#include "halvane/homekit/session.h"

namespace halvane::homekit {

class Driver;

inline constexpr std::size_t MAX_REQUEST_HEAD_BYTES = 8 * 1024;
inline constexpr std::size_t MAX_REQUEST_BODY_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_CONNECTIONS = 32;
inline constexpr std::size_t MAX_QUEUED_BYTES = 64 * 1024;

// One request as a controller sent it.
struct HttpRequest {
  std::string method;
  std::string path;
  std::string query;
  std::string body;
};

// Takes the first whole request off the front of `pending` (the plaintext received so far): nothing while it is
// still incomplete. Bytes that do not frame as an HTTP/1.x request within the caps (a head or body too long, a
// bad header line, a chunked body) throw ValueError, and the connection goes.
std::optional<HttpRequest> take_request(std::string& pending);

class HapConnection : public std::enable_shared_from_this<HapConnection> {
 public:
  HapConnection(Driver& driver, boost::asio::ip::tcp::socket socket, std::string peer);
  ~HapConnection();

  const std::string& peer() const noexcept { return peer_; }
  // The controller verified on this connection, or empty.
  const std::string& controller_id() const noexcept { return pairing_.controller_id; }
  bool verified() const noexcept { return pairing_.verified; }
  // Closes the socket at once; the connection leaves the server's map.
  void close();

  // Bytes of answers and events queued and not yet handed to the socket.
  std::size_t queued_bytes() const noexcept { return queued_bytes_; }
  // Bytes the controller sent that have been read off the socket, as they came on the wire.
  std::size_t received_bytes() const noexcept { return received_bytes_; }

  // Queues an event for (aid, iid) when this connection subscribed to it.
  void send_event(int aid, int iid, const Value& value);

  async::Awaitable<void> serve();

  std::uint64_t accepted = 0;  // the order it came in

 private:
  struct Response {
    int status = 200;
    std::string content_type;
    std::string body;
  };
  // Answers one request: handles it, queues the answer and takes up what the handling changed (the pairings, the
  // session that frames what follows).
  void respond(const HttpRequest& request);
  Response handle(const HttpRequest& request, PairingOutcome& outcome);
  Response characteristics_get(const std::string& query);
  Response characteristics_put(const std::string& body);
  void queue(std::string message, std::function<void()> after = {});
  async::Awaitable<void> write_out(std::shared_ptr<HapConnection> self);
  async::Awaitable<void> wait_for_reader();
  // Waits, until `deadline` at most, until everything queued has been written.
  async::Awaitable<void> finish_writing(std::chrono::steady_clock::time_point deadline);
  // Ends the connection once the answers queued have gone out and the controller has ended its side, within the
  // unread limit; then closes it.
  async::Awaitable<void> let_go();

  Driver& driver_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer drained_;  // cancelled when the queue falls back within its bound
  boost::asio::steady_timer lingering_;  // ends the wait for the controller's end when the connection ends
  std::string peer_;
  PairingContext pairing_;
  std::unique_ptr<EncryptedSession> session_;
  std::set<std::pair<int, int>> subscriptions_;
  std::deque<std::pair<std::string, std::function<void()>>> outbox_;
  std::size_t queued_bytes_ = 0;
  std::size_t received_bytes_ = 0;
  bool writing_ = false;
  bool ending_ = false;  // nothing more is queued: the connection is on its way out
  bool closed_ = false;
};

class HapServer {
 public:
  HapServer(boost::asio::io_context& io, Driver& driver);
  ~HapServer();

  // Binds and listens; OSError when the address or port cannot be had (the listener is closed again).
  void listen(const std::string& address, std::uint16_t port);
  // The port listened on (the one the system chose when 0 was asked).
  std::uint16_t port() const noexcept { return port_; }

  // The open connections by "address:port" of the controller.
  std::map<std::string, std::shared_ptr<HapConnection>> connections() const { return connections_; }
  // Stops listening and closes every connection.
  void stop();

  void send_event(int aid, int iid, const Value& value, const void* except);
  // Closes the sessions of these controllers.
  void close_controllers(const std::vector<std::string>& ids);

  void forget(const std::string& peer);

 private:
  async::Awaitable<void> accept_loop();
  bool evict_unverified();

  boost::asio::io_context& io_;
  Driver& driver_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::map<std::string, std::shared_ptr<HapConnection>> connections_;
  std::uint16_t port_ = 0;
  std::uint64_t accepted_ = 0;
};

}  // namespace halvane::homekit
