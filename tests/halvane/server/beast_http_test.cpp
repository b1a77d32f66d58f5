// The shared web layer, handlers and middleware wired into a real HTTP/1.1 server on loopback, spoken to by a real
 // client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "halvane/async/async.h"
#include "halvane/server/beast_http.h"
#include "support/log_capture.h"
#include "test_app.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using halvane::json::Json;
using halvane::server::Application;
using halvane::server::BeastRequest;
using halvane::server::BeastResponse;

// One connection at a time, one request per connection, on a thread of its own.
class LoopbackServer {
 public:
  // Port 0 lets the system pick a free port, which endpoint() then reports. The acceptor already
  // listens when the thread starts, so a client may connect at once and wait in the queue. The
  // application is held by reference and must outlive the server.
  explicit LoopbackServer(const Application& app)
      : app_(app), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  // accept() blocks, so a throwaway connection wakes it. The flag is set first: in the other order
  // the thread could take that connection for a request and wait in read(). Joining here ends the
  // thread before the members it uses are destroyed.
  ~LoopbackServer() {
    stopping_ = true;
    boost::system::error_code ignored;
    tcp::socket wake(io_);
    wake.connect(endpoint(), ignored);
    thread_.join();
  }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  void serve() {
    while (true) {
      tcp::socket socket(io_);
      boost::system::error_code error;
      acceptor_.accept(socket, error);
      // Looked at before the error, so that a failed accept also ends the loop once the server is
      // stopping.
      if (stopping_) return;
      if (error) continue;
      boost::beast::flat_buffer buffer;
      BeastRequest message;
      http::read(socket, buffer, message, error);
      if (error) continue;
      halvane::server::Request request = halvane::server::from_beast(message);
      BeastResponse answer;
      try {
        answer = halvane::server::to_beast(app_.handle(request), message.version());
      } catch (const halvane::async::Cancelled&) {
        continue;  // a cancelled request gets no answer; the connection just closes
      } catch (...) {
        // Without this an escaped exception would end the thread, and with it the process. The
        // bare 500 has no JSON body, so the envelope checked for /boom has to come from
        // app_.handle().
        answer = BeastResponse(http::status::internal_server_error, message.version());
      }
      // Sets "Connection: close" on an HTTP/1.1 answer, the last name in the order expected below.
      answer.keep_alive(false);
      http::write(socket, answer, error);
    }
  }

  const Application& app_;
  halvane::async::Loop io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Each call opens a connection of its own, since the server reads one request per connection. The
// Asio and Beast calls here take no error code, so a failed step throws and fails the test.
BeastResponse fetch(const tcp::endpoint& at, const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  halvane::async::Loop io;
  tcp::socket socket(io);
  socket.connect(at);
  BeastRequest request(http::verb::get, target, 11);
  request.set(http::field::host, "127.0.0.1");
  for (const auto& [name, value] : headers) request.insert(name, value);
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  BeastResponse response;
  http::read(socket, buffer, response);
  return response;
}

// Names come in the order received, repeats included, so comparing the list also catches a header
// sent twice.
std::vector<std::string> names_of(const BeastResponse& response) {
  std::vector<std::string> names;
  for (const auto& field : response) names.emplace_back(field.name_string());
  return names;
}

TEST(Loopback, AnswersCarryHeadersInOrderAndOneRequestIdEndToEnd) {
  halvane::test::LogCapture capture("info");
  auto app = halvane::server::testing::make_app(std::make_shared<halvane::server::testing::FakeSettings>(true));
  app->router().add("GET", "/ok", [](halvane::server::Request&) {
    return halvane::server::json_response(Json{{"ok", true}});
  });
  app->router().add("GET", "/boom",
                    [](halvane::server::Request&) -> halvane::server::Response { throw std::runtime_error("broken"); });
  LoopbackServer server(*app);
  const std::vector<std::string> security = {
      "Content-Security-Policy",    "X-Frame-Options",    "X-Content-Type-Options",   "Referrer-Policy",
      "Cross-Origin-Opener-Policy", "Permissions-Policy", "Strict-Transport-Security"};

  auto ok = fetch(server.endpoint(), "/ok?x=1", {{"X-Request-Id", "trace-me.1"}});
  EXPECT_EQ(ok.result_int(), 200u);
  EXPECT_EQ(ok["X-Request-Id"], "trace-me.1");
  EXPECT_EQ(ok[http::field::content_type], "application/json");
  EXPECT_EQ(ok.body(), R"({"ok":true})");
  auto ok_names = names_of(ok);
  for (const auto& name : security) EXPECT_THAT(ok_names, testing::Contains(name));

  auto boom = fetch(server.endpoint(), "/boom");
  EXPECT_EQ(boom.result_int(), 500u);
  auto boom_names = names_of(boom);
  // Here the whole list counts, order included; for /ok only the presence of the security headers
  // does.
  std::vector<std::string> expected = security;
  expected.insert(expected.end(), {"X-Request-Id", "Content-Type", "Content-Length", "Connection"});
  EXPECT_EQ(boom_names, expected);
  const Json error = Json::parse(boom.body())["error"];
  // The client sent no id this time, so the one in the header was made by the server; body,
  // message and log line must repeat it.
  EXPECT_EQ(error["requestId"], std::string(boom["X-Request-Id"]));
  EXPECT_EQ(error["message"], "Internal error; quote request id " + std::string(boom["X-Request-Id"]));

  auto missing = fetch(server.endpoint(), "/missing");
  EXPECT_EQ(missing.result_int(), 404u);
  EXPECT_EQ(Json::parse(missing.body())["error"]["code"], "NOT_FOUND");

  // One line per request, in the order sent. The first path lacks the ?x=1 of the target.
  auto lines = capture.events("request");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["request_id"], "trace-me.1");
  EXPECT_EQ(lines[0]["path"], "/ok");
  EXPECT_EQ(lines[1]["status"], 500);
  EXPECT_EQ(lines[1]["request_id"], error["requestId"]);
  EXPECT_EQ(lines[2]["status"], 404);
}

}  // namespace
