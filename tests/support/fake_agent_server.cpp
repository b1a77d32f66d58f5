#include "support/fake_agent_server.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "halvane/async/async.h"
#include "halvane/time/instant.h"
#include "support/test_signing.h"

namespace halvane::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct Script {
  std::vector<Answer> answers;  // taken in order, the last one repeats
  std::size_t next = 0;
  Responder responder;
};

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(hex[digest[i] >> 4]);
    text.push_back(hex[digest[i] & 15]);
  }
  return text;
}

}  // namespace

std::string content_coded(std::string_view body, std::string_view coding) {
  int window_bits = coding == "gzip" ? MAX_WBITS + 16 : coding == "deflate" ? MAX_WBITS : -MAX_WBITS;
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("zlib did not start");
  }
  std::string coded(deflateBound(&stream, static_cast<uLong>(body.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(coded.data());
  stream.avail_out = static_cast<uInt>(coded.size());
  int status = deflate(&stream, Z_FINISH);
  coded.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("zlib did not finish");
  return coded;
}

json::Json RecordedRequest::json() const { return json::parse(body, 64 * 1024 * 1024); }

Answer Answer::json(const json::Json& body, int status) {
  Answer answer;
  answer.status = status;
  answer.body = json::dumps(body, {.item_separator = ",", .key_separator = ":"});
  answer.headers.push_back({"Content-Type", "application/json"});
  return answer;
}

Answer Answer::error(int status, std::string_view code, std::string_view message, const json::Json& details) {
  json::Json error = json::Json::object();
  error["code"] = std::string(code);
  error["message"] = std::string(message);
  if (!details.is_null()) error["details"] = details;
  return json(json::Json{{"error", error}}, status);
}

Answer Answer::text(int status, std::string body, std::string content_type) {
  Answer answer;
  answer.status = status;
  answer.body = std::move(body);
  answer.headers.push_back({"Content-Type", std::move(content_type)});
  return answer;
}

Answer Answer::stalled() {
  Answer answer;
  answer.stall = true;
  return answer;
}

Answer Answer::dropped() {
  Answer answer;
  answer.drop = true;
  return answer;
}

Answer& Answer::header(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

Answer& Answer::after(double seconds) {
  delay_s = seconds;
  return *this;
}

Answer& Answer::closing() {
  close = true;
  return *this;
}

Answer& Answer::trickled(double every_s, std::size_t bytes) {
  trickle_s = every_s;
  trickle_bytes = std::max<std::size_t>(bytes, 1);
  return *this;
}

Answer& Answer::preceded_by(int status, std::string_view reason) {
  interim += "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n\r\n";
  return *this;
}

// Coroutines hold a plain pointer to the server: they are destroyed with the event loop, which the server
// owns and stops before anything else of it goes.
struct FakeAgentServer::Impl {
  FakeServerOptions options;
  std::optional<asio::ssl::context> ssl;
  halvane::async::Loop io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  unsigned short port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::map<std::pair<std::string, std::string>, Script> scripts;
  std::vector<RecordedRequest> recorded;
  std::size_t accepted = 0;

  explicit Impl(FakeServerOptions given) : options(std::move(given)) {
    if (options.tls) {
      ssl.emplace(asio::ssl::context::tls_server);
      ssl->use_certificate_chain_file(options.identity.certificate.string());
      ssl->use_private_key_file(options.identity.private_key.string(), asio::ssl::context::pem);
    }
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
  }

  void start() {
    asio::co_spawn(io, accept_loop(this), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  void stop() {
    io.stop();
    if (thread.joinable()) thread.join();
  }

  // The answer for one request, taken from its script under the lock.
  Answer answer_for(const RecordedRequest& request) {
    Responder responder;
    {
      std::lock_guard lock(mutex);
      Script* script = nullptr;
      auto exact = scripts.find({request.method, request.path});
      if (exact != scripts.end()) {
        script = &exact->second;
      } else {
        std::size_t longest = 0;
        for (auto& [key, candidate] : scripts) {
          const auto& [method, pattern] = key;
          if (method != request.method || pattern.empty() || pattern.back() != '*') continue;
          std::string_view stem(pattern.data(), pattern.size() - 1);
          if (request.path.starts_with(stem) && stem.size() + 1 > longest) {
            longest = stem.size() + 1;
            script = &candidate;
          }
        }
      }
      if (script == nullptr) return Answer::error(404, "NOT_FOUND", "Not Found");
      if (!script->responder) {
        Answer answer = script->answers.at(std::min(script->next, script->answers.size() - 1));
        ++script->next;
        return answer;
      }
      responder = script->responder;
    }
    return responder(request);
  }

  static asio::awaitable<void> accept_loop(Impl* self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor.async_accept(async::as_tuple_awaitable);
      if (ec) co_return;
      std::size_t number;
      {
        std::lock_guard lock(self->mutex);
        number = ++self->accepted;
      }
      asio::co_spawn(self->io, serve(self, std::move(socket), number), asio::detached);
    }
  }

  static asio::awaitable<void> hold(asio::any_io_executor executor) {
    asio::steady_timer forever(executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(async::as_tuple_awaitable);
  }

  static asio::awaitable<void> pause(const asio::any_io_executor& executor, double seconds) {
    asio::steady_timer timer(executor, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                           std::chrono::duration<double>(seconds)));
    co_await timer.async_wait(async::as_tuple_awaitable);
  }

  static asio::awaitable<void> serve(Impl* self, tcp::socket socket, std::size_t number) {
    auto executor = socket.get_executor();
    if (self->options.silent) {
      co_await hold(executor);
      co_return;
    }
    if (self->ssl) {
      beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *self->ssl);
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, async::as_tuple_awaitable);
      if (ec) co_return;
      co_await exchange(self, stream, number);
    } else {
      beast::tcp_stream stream(std::move(socket));
      co_await exchange(self, stream, number);
    }
  }

  template <class Stream>
  static asio::awaitable<void> exchange(Impl* self, Stream& stream, std::size_t number) {
    auto executor = co_await asio::this_coro::executor;
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(256 * 1024 * 1024);
      auto [ec, read] = co_await bhttp::async_read(stream, buffer, parser, async::as_tuple_awaitable);
      (void)read;
      if (ec) co_return;
      auto message = parser.release();
      RecordedRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      auto mark = request.target.find('?');
      request.path = request.target.substr(0, mark);
      request.query = mark == std::string::npos ? "" : request.target.substr(mark + 1);
      for (const auto& field : message) {
        request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
      }
      request.body = message.body();
      request.connection = number;
      {
        std::lock_guard lock(self->mutex);
        self->recorded.push_back(request);
      }
      self->arrived.notify_all();

      Answer answer = self->answer_for(request);
      if (!answer.interim.empty()) {
        auto [interim_ec, interim_written] =
            co_await asio::async_write(stream, asio::buffer(answer.interim), async::as_tuple_awaitable);
        (void)interim_written;
        if (interim_ec) co_return;
      }
      if (answer.delay_s > 0) co_await pause(executor, answer.delay_s);
      if (answer.raw) {
        auto [raw_ec, raw_written] =
            co_await asio::async_write(stream, asio::buffer(*answer.raw), async::as_tuple_awaitable);
        (void)raw_written;
        if (!raw_ec && answer.stall) co_await hold(executor);
        co_return;
      }
      if (answer.stall) {
        co_await hold(executor);
        co_return;
      }
      if (answer.drop) co_return;
      bhttp::response<bhttp::string_body> response;
      response.version(11);
      response.result(static_cast<unsigned>(answer.status));
      if (!answer.reason.empty()) response.reason(answer.reason);
      for (const auto& header : answer.headers) response.insert(header.name, header.value);
      response.body() = answer.body;
      bool keep_alive = message.keep_alive() && !answer.close;
      response.keep_alive(keep_alive);
      bool bodiless = answer.status < 200 || answer.status == 204 || answer.status == 304;
      if (!bodiless) response.content_length(answer.body.size());
      bhttp::response_serializer<bhttp::string_body> serializer(response);
      if (answer.trickle_s > 0) {
        auto [head_ec, head_written] =
            co_await bhttp::async_write_header(stream, serializer, async::as_tuple_awaitable);
        (void)head_written;
        if (head_ec) co_return;
        for (std::size_t at = 0; at < answer.body.size(); at += answer.trickle_bytes) {
          co_await pause(executor, answer.trickle_s);
          auto piece = asio::buffer(answer.body.data() + at, std::min(answer.trickle_bytes, answer.body.size() - at));
          auto [piece_ec, piece_written] = co_await asio::async_write(stream, piece, async::as_tuple_awaitable);
          (void)piece_written;
          if (piece_ec) co_return;
        }
        if (!keep_alive) co_return;
        continue;
      }
      auto [write_ec, written] = co_await bhttp::async_write(stream, serializer, async::as_tuple_awaitable);
      (void)written;
      if (write_ec || !keep_alive) co_return;
    }
  }
};

FakeAgentServer::FakeAgentServer(FakeServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->start();
}

FakeAgentServer::~FakeAgentServer() { impl_->stop(); }

std::string FakeAgentServer::url() const {
  if (!impl_->options.tls) return "http://127.0.0.1:" + std::to_string(impl_->port);
  return "https://" + impl_->options.url_host + ":" + std::to_string(impl_->port);
}

unsigned short FakeAgentServer::port() const { return impl_->port; }

void FakeAgentServer::on(std::string_view method, std::string_view path, Answer answer) {
  on(method, path, std::vector<Answer>{std::move(answer)});
}

void FakeAgentServer::on(std::string_view method, std::string_view path, std::vector<Answer> answers) {
  if (answers.empty()) throw std::invalid_argument("a script needs at least one answer");
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[{std::string(method), std::string(path)}] = Script{std::move(answers), 0, {}};
}

void FakeAgentServer::on(std::string_view method, std::string_view path, Responder responder) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[{std::string(method), std::string(path)}] = Script{{}, 0, std::move(responder)};
}

std::vector<RecordedRequest> FakeAgentServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::vector<RecordedRequest> FakeAgentServer::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> matching;
  for (const auto& request : impl_->recorded) {
    if (request.method == method && request.path == path) matching.push_back(request);
  }
  return matching;
}

std::size_t FakeAgentServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

bool FakeAgentServer::wait_for_requests(std::size_t count, double timeout_s) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, std::chrono::duration<double>(timeout_s),
                                 [&] { return impl_->recorded.size() >= count; });
}

void FakeAgentServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

json::Json OutcomeLedger::answer(const RecordedRequest& request) {
  const json::Json body = request.json();
  json::Json items = json::Json::array();
  std::lock_guard lock(mutex_);
  for (const json::Json& outcome : body.at("outcomes")) {
    std::string rule = outcome.at("rule_id").get<std::string>();
    std::transform(rule.begin(), rule.end(), rule.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string instant = outcome.at("fire_at").dump();  // an instant that does not read is a moment of its own
    try {
      instant = time::utc_text(time::parse_instant(outcome.at("fire_at")));
    } catch (const std::exception&) {
    }
    const std::string moment = rule + "|" + instant;
    const bool duplicate = received_[moment]++ > 0;
    if (!duplicate) recorded_.push_back(outcome);
    items.push_back({{"accepted", true},
                     {"rule_id", outcome.at("rule_id")},
                     {"fire_at", outcome.at("fire_at")},
                     {"duplicate", duplicate}});
  }
  return json::Json{{"outcomes", items}};
}

std::map<std::string, int> OutcomeLedger::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<json::Json> OutcomeLedger::recorded() const {
  std::lock_guard lock(mutex_);
  return recorded_;
}

json::Json stripped_plan(const json::Json& plan) {
  json::Json copy = plan;
  if (copy.is_object()) {
    auto audio = copy.find("audio");
    if (audio != copy.end() && audio->is_array()) {
      for (auto& sound : *audio) {
        if (sound.is_object()) sound.erase("url");
      }
    }
    auto homekit = copy.find("homekit");
    if (homekit != copy.end() && homekit->is_object()) homekit->erase("pairing_code");
  }
  return copy;
}

json::Json signed_plan_answer(std::int64_t revision, const json::Json& plan) {
  json::Json stripped = stripped_plan(plan);
  json::Json answer = json::Json::object();
  answer["revision"] = revision;
  answer["plan"] = plan;
  answer["digest"] = sha256_hex(json::canonical(stripped));
  answer["signature"] = sign_with_test_key(stripped);
  return answer;
}

json::Json bridged_accessory(std::int64_t aid, std::string_view kind, std::string name, json::Json scene,
                             json::Json rule) {
  return {{"id", "0123456789abcdef0123456789abcdef"},
          {"aid", aid},
          {"kind", kind},
          {"name", std::move(name)},
          {"scene", std::move(scene)},
          {"room_id", nullptr},
          {"rule_id", std::move(rule)}};
}

json::Json bridge_accessories() {
  return json::Json::array({bridged_accessory(RULE_EVENT_AID, "rule_event", "Fajr", nullptr, BRIDGE_RULE),
                            bridged_accessory(3, "prayer_occupancy", "Prayer Time"),
                            bridged_accessory(4, "dnd_switch", "Halvane Quiet Mode"),
                            bridged_accessory(SCENE_AID, "scene_switch", "Evening", "Evening")});
}

json::Json bridge_block(json::Json accessories, json::Json windows, json::Json reset_token, const std::string& code) {
  return {{"pairing_code", code},
          {"setup_id", BRIDGE_SETUP_ID},
          {"accessories", std::move(accessories)},
          {"prayer_windows", std::move(windows)},
          {"reset_token", std::move(reset_token)}};
}

}  // namespace halvane::test
