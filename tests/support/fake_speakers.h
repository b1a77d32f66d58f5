// Fake speakers for the sweep and re-find tests, at test addresses of the namespace (every 198.18.0.x is a local
// address there): an AirPlay receiver answering GET /info on 7000 with its description (or a refusal), a Cast
// device answering its device information over plain HTTP on 8008 (8443 refuses, as on old firmware), and a
// mute listener that takes connections into its queue and never says a word. They run on a thread of their own,
// so the loop under test shares nothing with them, and a device can be moved to another address.
#pragma once

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "halvane/async/async.h"

namespace halvane::test {

struct FakeDevice {
  std::string platform;  // "airplay" or "cast"
  std::string address;
  std::string identifier;  // AirPlay: deviceID (empty: none); Cast: the UUID
  std::optional<std::string> pi{};  // AirPlay: the description's pi, also put in its TXT record
  int status = 200;                 // AirPlay: the /info status
  std::string name = "Speaker";
  double answer_after_s = 0;  // how long the device takes to answer a request it has read
};

class FakeSpeakers {
 public:
  FakeSpeakers() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~FakeSpeakers() {
    on_loop([this] {
      for (auto& [key, acceptor] : listeners_) acceptor->close();
      for (auto& acceptor : mutes_) acceptor->close();
    });
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Listens as the device at its address; `key` names it for move() and remove().
  void add(const std::string& key, FakeDevice device) {
    on_loop([&] { start(key, std::move(device)); });
  }
  void move(const std::string& key, const std::string& address) {
    on_loop([&] {
      FakeDevice device = devices_.at(key);
      stop(key);
      device.address = address;
      start(key, std::move(device));
    });
  }
  void remove(const std::string& key) {
    on_loop([&] { stop(key); });
  }
  // Listens on the port at the address and never accepts: a connection is made and then nothing is said.
  void mute(const std::string& address, unsigned short port) {
    on_loop([&] {
      auto acceptor = open(address, port);
      if (acceptor) mutes_.push_back(std::move(acceptor));
    });
  }

 private:
  using tcp = boost::asio::ip::tcp;

  template <class F>
  void on_loop(F&& step) {
    std::promise<void> done;
    boost::asio::post(io_, [&] {
      step();
      done.set_value();
    });
    done.get_future().wait();
  }

  std::shared_ptr<tcp::acceptor> open(const std::string& address, unsigned short port) {
    auto acceptor = std::make_shared<tcp::acceptor>(io_);
    boost::system::error_code error;
    const tcp::endpoint at(boost::asio::ip::make_address(address), port);
    acceptor->open(at.protocol(), error);
    if (!error) acceptor->set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor->bind(at, error);
    if (!error) acceptor->listen(256, error);
    if (error) {
      ADD_FAILURE() << "cannot listen on " << address << ":" << port
                    << " (outside the test namespace?): " << error.message();
      return nullptr;
    }
    return acceptor;
  }

  static std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
  }

  static std::string airplay_answer(const FakeDevice& device) {
    std::string txt;
    auto entry = [&](const std::string& text) {
      txt += static_cast<char>(text.size());
      txt += text;
    };
    if (!device.identifier.empty()) entry("deviceid=" + device.identifier);
    if (device.pi) entry("pi=" + *device.pi);
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
    body += "<key>name</key><string>" + device.name + "</string><key>model</key><string>AudioAccessory5,1</string>";
    if (!device.identifier.empty()) body += "<key>deviceID</key><string>" + device.identifier + "</string>";
    if (device.pi) body += "<key>pi</key><string>" + *device.pi + "</string>";
    body += "<key>features</key><integer>1024</integer>";
    if (!txt.empty()) body += "<key>txtAirPlay</key><data>" + base64(txt) + "</data>";
    body += "</dict></plist>\n";
    const std::string reason = device.status == 200 ? "OK" : "Forbidden";
    return "RTSP/1.0 " + std::to_string(device.status) + " " + reason +
           "\r\nContent-Type: text/x-apple-plist+xml\r\nCSeq: 0\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }

  static std::string cast_answer(const FakeDevice& device) {
    const std::string body = R"({"name":")" + device.name + R"(","device_info":{"ssdp_udn":")" + device.identifier +
                             R"(","model_name":"Nest Audio"}})";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  void stop(const std::string& key) {
    if (auto found = listeners_.find(key); found != listeners_.end()) {
      found->second->close();
      listeners_.erase(found);
    }
  }

  void start(const std::string& key, FakeDevice device) {
    const bool airplay = device.platform == "airplay";
    auto acceptor = open(device.address, airplay ? 7000 : 8008);
    devices_[key] = device;
    if (!acceptor) return;
    listeners_[key] = acceptor;
    const std::string answer = airplay ? airplay_answer(device) : cast_answer(device);
    boost::asio::co_spawn(io_, serve(acceptor, answer, device.answer_after_s), boost::asio::detached);
  }

  static boost::asio::awaitable<void> serve(std::shared_ptr<tcp::acceptor> acceptor, std::string answer,
                                            double answer_after_s) {
    for (;;) {
      auto [error, socket] = co_await acceptor->async_accept(async::as_tuple_awaitable);
      if (error) co_return;  // closed: the device moved or went
      boost::asio::co_spawn(acceptor->get_executor(), answer_one(std::move(socket), answer, answer_after_s),
                            boost::asio::detached);
    }
  }

  static boost::asio::awaitable<void> answer_one(tcp::socket socket, std::string answer, double answer_after_s) {
    boost::asio::streambuf request;
    auto [read_error, read] =
        co_await boost::asio::async_read_until(socket, request, "\r\n\r\n", async::as_tuple_awaitable);
    (void)read;
    if (read_error) co_return;
    if (answer_after_s > 0) {
      boost::asio::steady_timer pause(socket.get_executor(),
                                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          std::chrono::duration<double>(answer_after_s)));
      co_await pause.async_wait(async::as_tuple_awaitable);
    }
    auto [write_error, written] =
        co_await boost::asio::async_write(socket, boost::asio::buffer(answer), async::as_tuple_awaitable);
    (void)write_error;
    (void)written;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  halvane::async::Loop io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::map<std::string, FakeDevice> devices_;
  std::map<std::string, std::shared_ptr<tcp::acceptor>> listeners_;
  std::vector<std::shared_ptr<tcp::acceptor>> mutes_;
  std::thread thread_;
};

}  // namespace halvane::test
