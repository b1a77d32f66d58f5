#include "halvane/homekit/server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <limits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include "halvane/async/async.h"
#include "halvane/error_types.h"
#include "halvane/fs/durable.h"
#include "halvane/fs/system_error.h"
#include "halvane/homekit/driver.h"
#include "halvane/json/json.h"
#include "halvane/json/member.h"
#include "halvane/net/sockets.h"
#include "halvane/text/ascii.h"
#include "halvane/text/number.h"

namespace halvane::homekit {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view PAIRING_TYPE = "application/pairing+tlv8";
constexpr std::string_view JSON_TYPE = "application/hap+json";
// The most plaintext one connection may hold undelivered once the requests it completes are taken: a full request
// head, its blank line and a full body.
constexpr std::size_t MAX_PENDING_BYTES = MAX_REQUEST_HEAD_BYTES + 4 + MAX_REQUEST_BODY_BYTES;
// The most a connection that ends reads and drops of what its controller still sends before it closes all the same:
// ample for what a controller had on its way behind the request the connection ended at, and an end for one that
// never stops sending.
constexpr std::size_t MAX_DRAINED_BYTES = 256 * 1024;

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 207:
      return "Multi-Status";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 470:
      return "Connection Authorization Required";
    default:
      return "Error";
  }
}

// What the peer sent or left undone ends its connection.
struct Garbage {};
// A peer that left its answers unread past the limit: its connection ends without waiting for them to go out.
struct NotReading {};

[[noreturn]] void not_http() { throw ValueError("not an HTTP request"); }

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// An accessory's or characteristic's id as the bridge holds it; nothing for an integer beyond an int.
std::optional<int> bridge_id(const Json& value) {
  const auto whole = json::whole_number(value).integer();
  if (!whole || *whole < std::numeric_limits<int>::min() || *whole > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(*whole);
}

// nlohmann's compact form, which the answers have always had.
const json::DumpOptions COMPACT{.ensure_ascii = false, .item_separator = ",", .key_separator = ":"};

std::string status_body(int status) { return Json{{"status", status}}.dump(); }

// What a read of characteristics asks: the ids listed, and which of the optional members each answer carries.
struct ReadAsked {
  std::string ids;
  bool ev = false;
  bool perms = false;
  bool type = false;
  bool meta = false;
};

// The read's query: each "key=value" between the '&'s, a flag on when its value is "1" or "true".
ReadAsked read_asked(const std::string& query) {
  ReadAsked asked;
  std::size_t at = 0;
  while (at <= query.size()) {
    auto next = query.find('&', at);
    if (next == std::string::npos) next = query.size();
    const std::string part = query.substr(at, next - at);
    at = next + 1;
    const auto equals = part.find('=');
    const std::string key = part.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : part.substr(equals + 1);
    const bool on = value == "1" || value == "true";
    if (key == "id") asked.ids = value;
    if (key == "ev") asked.ev = on;
    if (key == "perms") asked.perms = on;
    if (key == "type") asked.type = on;
    if (key == "meta") asked.meta = on;
  }
  return asked;
}

// One "aid.iid" of the read's id list, or none when it is not two numbers.
std::optional<std::pair<int, int>> characteristic_id(std::string_view id) {
  const auto dot = id.find('.');
  if (dot == std::string::npos) return std::nullopt;
  const auto aid = text::parse_integer<int>(id.substr(0, dot));
  const auto iid = text::parse_integer<int>(id.substr(dot + 1));
  if (!aid || !iid) return std::nullopt;
  return std::pair{*aid, *iid};
}

// The characteristic `aid` and `iid` name on the driver's bridge, or null.
Characteristic* characteristic_at(Driver& driver, std::optional<int> aid, std::optional<int> iid) {
  Accessory* accessory = aid && driver.bridge() ? driver.bridge()->accessory(*aid) : nullptr;
  return accessory && iid ? accessory->find(*iid) : nullptr;
}

// The read's answer for one characteristic: its value and the members asked, or the status that says why not.
Json read_item(const Characteristic* characteristic, std::pair<int, int> id, const ReadAsked& asked, bool subscribed) {
  Json item;
  item["aid"] = id.first;
  item["iid"] = id.second;
  int status = hap_status::SUCCESS;
  if (characteristic == nullptr) {
    status = hap_status::NOT_FOUND;
  } else if (!characteristic->readable()) {
    status = hap_status::WRITE_ONLY;
  } else {
    item["value"] = characteristic->value();
    const Json description = characteristic->describe(false);
    if (asked.perms) item["perms"] = json::member_or_null(description, "perms");
    if (asked.type) item["type"] = json::member_or_null(description, "type");
    if (asked.ev) item["ev"] = subscribed;
    if (asked.meta) {
      for (const char* key : {"format", "minValue", "maxValue", "minStep", "valid-values"}) {
        if (const Json* found = json::find_member(description, key)) item[key] = *found;
      }
    }
  }
  item["status"] = status;
  return item;
}

// A write's "ev": the controller's subscription to the characteristic's events taken or given up, or the status that
// says why not.
int subscribe(const Characteristic& characteristic, const Json& ev, std::set<std::pair<int, int>>& subscriptions,
              std::pair<int, int> id) {
  const bool valid = ev.is_boolean() || (ev.is_number_integer() && (ev == 0 || ev == 1));
  if (!characteristic.notifies()) return hap_status::NO_NOTIFICATION;
  if (!valid) return hap_status::INVALID_VALUE;
  if (ev.is_boolean() ? ev.get<bool>() : ev.get<int>() == 1) {
    subscriptions.insert(id);
  } else {
    subscriptions.erase(id);
  }
  return hap_status::SUCCESS;
}

// A write's "value": checked and handed to the characteristic as `writer`'s, or the status that says why not.
int write_value(Characteristic& characteristic, const Json& value, const void* writer) {
  if (!characteristic.writable()) return hap_status::READ_ONLY;
  if (!characteristic.checked(value)) return hap_status::INVALID_VALUE;
  try {
    characteristic.write_from_controller(value, writer);
  } catch (const std::exception&) {
    return -70402;  // the program could not take it
  }
  return hap_status::SUCCESS;
}

// A write's body as JSON read under the same size and nesting limits as every other JSON text; null when it is not
// JSON within them.
Json parsed_or_null(const std::string& body) {
  try {
    return json::parse(body, MAX_REQUEST_BODY_BYTES);
  } catch (const ValueError&) {
    return nullptr;
  }
}

}  // namespace

std::optional<HttpRequest> take_request(std::string& pending) {
  const auto head_end = pending.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    if (pending.size() > MAX_REQUEST_HEAD_BYTES) not_http();
    return std::nullopt;
  }
  if (head_end > MAX_REQUEST_HEAD_BYTES) not_http();
  const std::string_view head(pending.data(), head_end);
  const auto line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const auto first_space = line.find(' ');
  const auto second_space = line.find(' ', first_space == std::string_view::npos ? 0 : first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos ||
      line.substr(second_space + 1).substr(0, 7) != "HTTP/1.") {
    not_http();
  }
  HttpRequest request;
  request.method = std::string(line.substr(0, first_space));
  const std::string_view target = line.substr(first_space + 1, second_space - first_space - 1);
  const auto question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  std::size_t length = 0;
  std::size_t at = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (at < head.size()) {
    auto next = head.find("\r\n", at);
    if (next == std::string_view::npos) next = head.size();
    const std::string_view header = head.substr(at, next - at);
    at = next + 2;
    const auto colon = header.find(':');
    if (colon == std::string_view::npos) not_http();
    const std::string name = text::ascii::lower(trim(header.substr(0, colon)));
    const std::string value = trim(header.substr(colon + 1));
    if (name == "transfer-encoding") not_http();
    if (name == "content-length") {
      const auto parsed = text::parse_integer<int>(value);
      if (!parsed || *parsed < 0 || static_cast<std::size_t>(*parsed) > MAX_REQUEST_BODY_BYTES) {
        not_http();
      }
      length = static_cast<std::size_t>(*parsed);
    }
  }
  if (pending.size() < head_end + 4 + length) return std::nullopt;
  request.body = pending.substr(head_end + 4, length);
  pending.erase(0, head_end + 4 + length);
  return request;
}

HapConnection::HapConnection(Driver& driver, tcp::socket socket, std::string peer)
    : driver_(driver),
      socket_(std::move(socket)),
      drained_(socket_.get_executor()),
      lingering_(socket_.get_executor()),
      peer_(std::move(peer)) {}

HapConnection::~HapConnection() = default;

void HapConnection::close() {
  if (closed_) return;
  closed_ = true;
  outbox_.clear();
  queued_bytes_ = 0;
  drained_.cancel();
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  driver_.pairing().forget(pairing_);
  if (auto* server = driver_.http_server()) server->forget(peer_);
}

void HapConnection::queue(std::string message, std::function<void()> after) {
  if (closed_ || ending_) return;
  if (session_) {
    const Bytes sealed = session_->seal(to_bytes(message));
    message.assign(sealed.begin(), sealed.end());
  }
  queued_bytes_ += message.size();
  outbox_.emplace_back(std::move(message), std::move(after));
  if (!writing_) {
    writing_ = true;
    asio::co_spawn(socket_.get_executor(), write_out(shared_from_this()), asio::detached);
  }
}

asio::awaitable<void> HapConnection::write_out(std::shared_ptr<HapConnection> keep_alive) {
  (void)keep_alive;  // the connection lives while it writes
  while (!outbox_.empty() && !closed_) {
    auto [bytes, after] = std::move(outbox_.front());
    outbox_.pop_front();
    auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(bytes), async::as_tuple_awaitable);
    if (ec) {
      close();
      break;
    }
    queued_bytes_ -= std::min(queued_bytes_, bytes.size());
    if (queued_bytes_ <= MAX_QUEUED_BYTES) drained_.cancel();
    if (after) after();
  }
  writing_ = false;
  drained_.cancel();  // everything queued is out: a connection ending waits for that
}

asio::awaitable<void> HapConnection::wait_for_reader() {
  if (queued_bytes_ <= MAX_QUEUED_BYTES) co_return;
  drained_.expires_after(driver_.unread_limit());
  while (queued_bytes_ > MAX_QUEUED_BYTES && !closed_) {
    auto [ec] = co_await drained_.async_wait(async::as_tuple_awaitable);
    if (!ec) throw NotReading{};  // still unread at the limit: the peer is not reading, the connection goes
  }
  if (closed_) throw Garbage{};
}

asio::awaitable<void> HapConnection::finish_writing(std::chrono::steady_clock::time_point deadline) {
  if (closed_ || !writing_) co_return;
  drained_.expires_at(deadline);
  while (writing_ && !closed_) {
    auto [ec] = co_await drained_.async_wait(async::as_tuple_awaitable);
    if (!ec) co_return;  // still unread at the limit
  }
}

asio::awaitable<void> HapConnection::let_go() {
  ending_ = true;
  const auto deadline = std::chrono::steady_clock::now() + driver_.unread_limit();
  co_await finish_writing(deadline);
  if (!closed_ && !writing_) {
    // Our side ends after the answers; what the controller still sends is read and dropped until it ends its own,
    // since closing with bytes unread makes the system reset the connection, and a reset drops the answers still
    // on their way with them. The limit and the byte cap end the wait for a controller that never stops.
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    lingering_.expires_at(deadline);
    lingering_.async_wait([self = shared_from_this()](const error_code& waited) {
      error_code not_read;
      if (!waited) self->socket_.cancel(not_read);
    });
    std::array<char, 4096> dropped{};
    std::size_t drained = 0;
    while (!closed_ && drained < MAX_DRAINED_BYTES && std::chrono::steady_clock::now() < deadline) {
      auto [ec, received] = co_await socket_.async_read_some(asio::buffer(dropped), async::as_tuple_awaitable);
      if (ec) break;  // the controller's end, or the limit
      drained += received;
    }
    lingering_.cancel();
  }
  close();
}

void HapConnection::send_event(int aid, int iid, const Value& value) {
  if (!pairing_.verified || subscriptions_.count({aid, iid}) == 0) return;
  Json item;
  item["aid"] = aid;
  item["iid"] = iid;
  item["value"] = value;
  Json document;
  document["characteristics"] = Json::array({item});
  const std::string body = document.dump();
  queue("EVENT/1.0 200 OK\r\nContent-Type: " + std::string(JSON_TYPE) +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

asio::awaitable<void> HapConnection::serve() {
  auto self = shared_from_this();
  std::string pending;
  std::array<char, 4096> buffer{};
  try {
    while (!closed_) {
      // A peer that leaves its answers unread gets nothing more read until it reads them.
      co_await wait_for_reader();
      auto [ec, received] = co_await socket_.async_read_some(asio::buffer(buffer), async::as_tuple_awaitable);
      if (ec || closed_) break;
      received_bytes_ += received;
      if (session_) {
        const Bytes plain = session_->open(ByteView(reinterpret_cast<const std::uint8_t*>(buffer.data()), received));
        pending.append(plain.begin(), plain.end());
      } else {
        pending.append(buffer.data(), received);
      }
      for (;;) {
        co_await wait_for_reader();
        std::optional<HttpRequest> taken = take_request(pending);
        if (!taken) break;
        respond(*taken);
      }
      // Checked once the complete requests are taken, so that a request at every cap, and what the same read
      // brought after it, is still answered.
      if (pending.size() > MAX_PENDING_BYTES) throw Garbage{};
    }
  } catch (const NotReading&) {
    close();
    co_return;
  } catch (const Garbage&) {
  } catch (const SessionError&) {
  } catch (const ValueError&) {
    // A request that does not frame as HTTP, or a pairing body that is not TLV8.
  } catch (const std::exception&) {
    // Anything else that went wrong with this controller's request ends its connection, not the server.
  }
  // The answers to the requests handled before the end go out first: they were acted on, and the controller is
  // owed them. A peer that does not read them gets the unread limit, as while it was served.
  co_await let_go();
}

void HapConnection::respond(const HttpRequest& request) {
  PairingOutcome outcome;
  Response response = handle(request, outcome);
  std::string message =
      "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(reason(response.status)) + "\r\n";
  if (!response.content_type.empty()) message += "Content-Type: " + response.content_type + "\r\n";
  message += "Content-Length: " + std::to_string(response.body.size()) + "\r\n\r\n" + response.body;
  std::function<void()> after;
  if (outcome.newly_paired || !outcome.removed_controllers.empty()) {
    Driver* driver = &driver_;
    auto removed = outcome.removed_controllers;
    const bool update = outcome.newly_paired || !driver_.state().paired();
    after = [driver, removed, update] {
      if (update) driver->in_worker([driver] { driver->update_advertisement(); });
      if (!removed.empty()) {
        if (auto* server = driver->http_server()) server->close_controllers(removed);
      }
    };
  }
  queue(std::move(message), std::move(after));
  if (outcome.pairings_changed) driver_.persist_pairings();
  if (outcome.session) {
    // The reply above went out in the clear; everything after it is framed.
    session_ = std::make_unique<EncryptedSession>(std::move(outcome.session->seal_key),
                                                  std::move(outcome.session->open_key));
  }
}

HapConnection::Response HapConnection::handle(const HttpRequest& request, PairingOutcome& outcome) {
  const auto tlv = [](Bytes body) {
    return Response{200, std::string(PAIRING_TYPE), std::string(body.begin(), body.end())};
  };
  const ByteView body(reinterpret_cast<const std::uint8_t*>(request.body.data()), request.body.size());
  if (request.path == "/pair-setup" && request.method == "POST") {
    return tlv(driver_.pairing().pair_setup(pairing_, body, outcome));
  }
  if (request.path == "/pair-verify" && request.method == "POST") {
    if (session_) return Response{400, std::string(JSON_TYPE), status_body(hap_status::INSUFFICIENT_PRIVILEGES)};
    return tlv(driver_.pairing().pair_verify(pairing_, body, outcome));
  }
  if (request.path == "/identify" && request.method == "POST") {
    if (driver_.state().paired()) {
      return Response{400, std::string(JSON_TYPE), status_body(hap_status::INSUFFICIENT_PRIVILEGES)};
    }
    if (auto* bridge = driver_.bridge()) {
      auto* info = bridge->get_service("AccessoryInformation");
      auto& identify = info->get_characteristic("Identify");
      identify.write_from_controller(Value(true), nullptr);
    }
    return Response{204, {}, {}};
  }
  if (!pairing_.verified || !session_) {
    return Response{470, std::string(JSON_TYPE), status_body(hap_status::INSUFFICIENT_PRIVILEGES)};
  }
  if (request.path == "/accessories" && request.method == "GET") {
    auto* bridge = driver_.bridge();
    const std::string document = bridge ? bridge->describe_all(true).dump() : R"({"accessories":[]})";
    return Response{200, std::string(JSON_TYPE), document};
  }
  if (request.path == "/characteristics" && request.method == "GET") return characteristics_get(request.query);
  if (request.path == "/characteristics" && request.method == "PUT") return characteristics_put(request.body);
  if (request.path == "/pairings" && request.method == "POST") {
    return tlv(driver_.pairing().pairings(pairing_, body, outcome));
  }
  return Response{404, std::string(JSON_TYPE), status_body(hap_status::NOT_FOUND)};
}

HapConnection::Response HapConnection::characteristics_get(const std::string& query) {
  const ReadAsked asked = read_asked(query);
  if (asked.ids.empty()) return Response{400, std::string(JSON_TYPE), status_body(hap_status::INVALID_VALUE)};
  Json items = Json::array();
  bool all_ok = true;
  std::size_t at = 0;
  while (at <= asked.ids.size()) {
    auto next = asked.ids.find(',', at);
    if (next == std::string::npos) next = asked.ids.size();
    const auto id = characteristic_id(std::string_view(asked.ids).substr(at, next - at));
    at = next + 1;
    if (!id) return Response{400, std::string(JSON_TYPE), status_body(hap_status::INVALID_VALUE)};
    const Characteristic* characteristic = characteristic_at(driver_, id->first, id->second);
    Json item = read_item(characteristic, *id, asked, subscriptions_.count(*id) != 0);
    all_ok = all_ok && item["status"] == hap_status::SUCCESS;
    items.push_back(std::move(item));
  }
  if (all_ok) {
    for (auto& item : items) item.erase("status");
  }
  Json document;
  document["characteristics"] = std::move(items);
  return Response{all_ok ? 200 : 207, std::string(JSON_TYPE), document.dump()};
}

HapConnection::Response HapConnection::characteristics_put(const std::string& body) {
  // A body that is not JSON gets the answer of a body that is not a list of characteristics.
  const Json parsed = parsed_or_null(body);
  const Json* listed = json::find_member(parsed, "characteristics");
  if (listed == nullptr || !listed->is_array()) {
    return Response{400, std::string(JSON_TYPE), status_body(hap_status::INVALID_VALUE)};
  }
  Json items = Json::array();
  bool all_ok = true;
  for (const auto& entry : *listed) {
    const Json* aid_value = json::find_member(entry, "aid");
    const Json* iid_value = json::find_member(entry, "iid");
    if (aid_value == nullptr || iid_value == nullptr || !json::is_integer(*aid_value) ||
        !json::is_integer(*iid_value)) {
      return Response{400, std::string(JSON_TYPE), status_body(hap_status::INVALID_VALUE)};
    }
    // An id the bridge cannot hold names nothing: cut down to an int, it would name another accessory.
    const auto aid = bridge_id(*aid_value);
    const auto iid = bridge_id(*iid_value);
    Characteristic* characteristic = characteristic_at(driver_, aid, iid);
    int status = hap_status::SUCCESS;
    if (characteristic == nullptr) {
      status = hap_status::NOT_FOUND;
    } else {
      if (const Json* ev = json::find_member(entry, "ev")) {
        status = subscribe(*characteristic, *ev, subscriptions_, {*aid, *iid});
      }
      const Json* value = json::find_member(entry, "value");
      if (status == hap_status::SUCCESS && value != nullptr) status = write_value(*characteristic, *value, this);
    }
    Json item;
    item["aid"] = *aid_value;
    item["iid"] = *iid_value;
    item["status"] = status;
    all_ok = all_ok && status == hap_status::SUCCESS;
    items.push_back(std::move(item));
  }
  if (all_ok) return Response{204, {}, {}};
  Json out;
  out["characteristics"] = std::move(items);
  // The ids go back as they came, a big one's digits included, which nlohmann's dump cannot write.
  return Response{207, std::string(JSON_TYPE), json::dumps(out, COMPACT)};
}

// ---- HapServer ----------------------------------------------------------------------------------------------

HapServer::HapServer(asio::io_context& io, Driver& driver) : io_(io), driver_(driver) {}

HapServer::~HapServer() { stop(); }

void HapServer::listen(const std::string& address, std::uint16_t port) {
  error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) throw ValueError("not an IP address to listen on: " + address);
  auto acceptor = std::make_shared<tcp::acceptor>(io_);
  const tcp::endpoint endpoint(ip, port);
  const auto fail = [&](const error_code& error) {
    error_code ignored;
    acceptor->close(ignored);
    fs::raise_error_code(error);
  };
  acceptor->open(endpoint.protocol(), ec);
  if (ec) fail(ec);
  // The port is configured: bound again at once past the connections of the hub's previous run, and by no other
  // program beside the hub.
  if (!net::bind_exclusively(acceptor->native_handle(), net::Rebind::while_lingering)) {
    fail(error_code(net::last_socket_error(), boost::system::system_category()));
  }
  acceptor->bind(endpoint, ec);
  if (ec) fail(ec);
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail(ec);
  port_ = acceptor->local_endpoint().port();
  acceptor_ = std::move(acceptor);
  asio::co_spawn(io_, accept_loop(), asio::detached);
}

asio::awaitable<void> HapServer::accept_loop() {
  auto acceptor = acceptor_;
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(async::as_tuple_awaitable);
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) continue;
    error_code peer_ec;
    const auto remote = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;
    if (connections_.size() >= MAX_CONNECTIONS && !evict_unverified()) continue;  // the socket closes as it goes
    socket.set_option(tcp::no_delay(true), peer_ec);
    const std::string peer = remote.address().to_string() + ":" + std::to_string(remote.port());
    auto connection = std::make_shared<HapConnection>(driver_, std::move(socket), peer);
    connection->accepted = ++accepted_;
    connections_[peer] = connection;
    asio::co_spawn(io_, connection->serve(), asio::detached);
  }
}

void HapServer::stop() {
  if (acceptor_) {
    error_code ec;
    acceptor_->close(ec);
    acceptor_.reset();
  }
  auto open = std::move(connections_);
  connections_.clear();
  for (auto& [peer, connection] : open) connection->close();
}

void HapServer::send_event(int aid, int iid, const Value& value, const void* except) {
  auto open = connections_;
  for (auto& [peer, connection] : open) {
    if (connection.get() != except) connection->send_event(aid, iid, value);
  }
}

void HapServer::close_controllers(const std::vector<std::string>& ids) {
  auto open = connections_;
  for (auto& [peer, connection] : open) {
    if (std::find(ids.begin(), ids.end(), connection->controller_id()) != ids.end()) connection->close();
  }
}

void HapServer::forget(const std::string& peer) { connections_.erase(peer); }

bool HapServer::evict_unverified() {
  // Anyone on the LAN may open connections; only paired controllers may keep the last places. The oldest
  // connection that has not verified makes room.
  std::shared_ptr<HapConnection> oldest;
  for (const auto& [peer, connection] : connections_) {
    if (!connection->verified() && (!oldest || connection->accepted < oldest->accepted)) oldest = connection;
  }
  if (!oldest) return false;
  oldest->close();
  return true;
}

}  // namespace halvane::homekit
