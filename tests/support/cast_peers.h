// The Cast tests' peers: a TLS key and certificate made once per run with openssl (devices present self-signed
// ones), Node scripts from tests/peers run as child processes that record what they receive as JSON lines, and a
// device of a test's own making that serves one TLS connection on the test's loop.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "halvane/async/async.h"
#include "halvane/process/process.h"
#include "support/hub_process.h"
#include "support/node_peer.h"

namespace halvane::test {

using Json = nlohmann::ordered_json;

// One step of the Cast receiver's scripted play: the player state it reports `after_ms` after the step before,
// with the reason an idle state gives.
inline Json media_step(const char* state, int after_ms = 0, const char* idle_reason = nullptr) {
  Json out{{"state", state}, {"after_ms", after_ms}};
  if (idle_reason != nullptr) out["idleReason"] = idle_reason;
  return out;
}

struct TlsFiles {
  std::filesystem::path key;
  std::filesystem::path certificate;
};

// A throwaway self-signed identity, made at the first use in this process.
inline const TlsFiles& tls_files() {
  static TempDir dir;
  static const TlsFiles files = [] {
    TlsFiles made{dir.path() / "key.pem", dir.path() / "cert.pem"};
    auto ending = process::run_dropping_output(
        process::Command{program_on_path("openssl"),
                         {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                          "-keyout", made.key.string(), "-out", made.certificate.string(), "-days", "1", "-subj",
                          "/CN=cast-test"}},
        std::chrono::seconds(30));
    EXPECT_TRUE(ending && ending->exit_status == 0) << "openssl could not make a test certificate";
    return made;
  }();
  return files;
}

// One Cast peer script, running until the object goes; it records what it receives in a log of its own, and
// prints its listening line (with the port it took) on standard output.
class CastPeer {
 public:
  CastPeer(const std::string& script, const std::string& host, const Json& scenario)
      : log_(dir_.path() / "peer.jsonl"),
        peer_(script,
              {host, tls_files().key.string(), tls_files().certificate.string(), log_.string(), scenario.dump()},
              "\"listening\"") {
    listening_ = Json::parse(peer_.ready_line(), nullptr, false);
    if (listening_.is_discarded()) listening_ = nullptr;
  }

  int port() const { return listening_.value("port", 0); }

  // Every line the peer recorded so far, but the listening line.
  std::vector<Json> lines() const {
    std::vector<Json> out;
    std::ifstream in(log_);
    std::string text;
    while (std::getline(in, text)) {
      if (text.empty()) continue;
      Json line = Json::parse(text, nullptr, false);
      if (line.is_discarded() || line.contains("event")) continue;
      out.push_back(std::move(line));
    }
    return out;
  }

  // The LOAD messages the peer was sent so far.
  std::size_t loads() const {
    std::size_t count = 0;
    for (const Json& line : lines()) {
      if (line.value("data", Json::object()).value("type", "") == "LOAD") ++count;
    }
    return count;
  }

  // The first recorded line that `matches`, waiting up to 10 s for it; null when none came.
  Json wait_for(const std::function<bool(const Json&)>& matches) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(log_);
      std::string text;
      while (std::getline(in, text)) {
        Json line = Json::parse(text, nullptr, false);
        if (!line.is_discarded() && matches(line)) return line;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
  }

 private:
  TempDir dir_;
  std::filesystem::path log_;
  NodePeer peer_;
  Json listening_;
};

// A Cast device of a test's own on the test's loop: it takes one TLS connection at 127.0.0.1 with the identity
// above and hands the stream, its handshake done, to `serve`; with a `receive_buffer` (bytes) the connection holds
// no more than about that much for it unread. Close it before the loop goes.
class TlsDevice {
 public:
  using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
  using Serve = std::function<async::Awaitable<void>(Stream& stream)>;

  TlsDevice(const async::Executor& executor, Serve serve, int receive_buffer = 0)
      : acceptor_(executor, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        ssl_(boost::asio::ssl::context::tls_server) {
    // A connection takes the listener's size when it is accepted.
    if (receive_buffer > 0) acceptor_.set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer));
    ssl_.use_certificate_chain_file(tls_files().certificate.string());
    ssl_.use_private_key_file(tls_files().key.string(), boost::asio::ssl::context::pem);
    task_ = async::Task::spawn(executor, "tls-device", [this, serve = std::move(serve)]() { return take(serve); });
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  async::Awaitable<void> close() {
    acceptor_.close();
    task_.cancel();
    co_await task_.join();
  }

 private:
  async::Awaitable<void> take(Serve serve) {
    auto [accept_ec, socket] = co_await acceptor_.async_accept(async::as_tuple_awaitable);
    if (accept_ec) co_return;
    Stream stream(std::move(socket), ssl_);
    auto [handshake_ec] =
        co_await stream.async_handshake(boost::asio::ssl::stream_base::server, async::as_tuple_awaitable);
    if (handshake_ec) co_return;
    co_await serve(stream);
  }

  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ssl::context ssl_;
  async::Task task_;
};

}  // namespace halvane::test
