// What the HomeKit benchmarks share: an advertiser that announces nothing, and a controller's blocking side of one
// connection to our accessory server (pair-verify with a paired identity, then encrypted requests and whole
// decrypted messages, answers and events).
#pragma once

#include <array>
#include <initializer_list>
#include <memory>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "halvane/async/async.h"
#include "halvane/homekit/crypto.h"
#include "halvane/homekit/mdns_responder.h"
#include "halvane/homekit/session.h"
#include "halvane/homekit/tlv8.h"

namespace halvane::bench {

namespace hk = halvane::homekit;

// Announces nothing: the benchmark stays off the network.
class Silent : public hk::Advertiser {
 public:
  // The coroutine has no await of its own: it stores the record and finishes, so a driver that
  // awaits its registration isn't held up by any network work.
  halvane::async::Awaitable<void> register_service(hk::ServiceInfo info) override {
    info_ = std::move(info);
    co_return;
  }
  void update_service(hk::ServiceInfo info) override { info_ = std::move(info); }
  void unregister_service() override {}
  void close() override {}
  const hk::ServiceInfo& info() const override { return info_; }

 private:
  // The record last handed over by a registration or an update. info() returns a reference to this
  // member, so a caller that keeps the reference sees later updates through it.
  hk::ServiceInfo info_;
};

// Concatenates the parts in the order given, with no separators or lengths between them. The views
// only need to live for the call, so temporaries such as the result of to_bytes(id) can be passed
// directly.
inline hk::Bytes joined(std::initializer_list<hk::ByteView> parts) {
  hk::Bytes out;
  for (const auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

class Controller {
 public:
  Controller(const std::string& address, std::uint16_t port) : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address(address), port});
    // post() writes head and body separately. With Nagle's algorithm on, the small body could wait
    // for the head's acknowledgement, and that delay would end up in the measurements.
    socket_.set_option(boost::asio::ip::tcp::no_delay(true));
  }

  // Must run before send() or message(), as it creates the session both use. The accessory must
  // already hold the identity's public key under the same id.
  void verify(const hk::KeyPair& identity, const std::string& id) {
    const auto ephemeral = hk::x25519_generate();
    const auto m2 = hk::decode_tlv8(
        post("/pair-verify",
             hk::encode_tlv8({{hk::tlv_type::state, {1}}, {hk::tlv_type::public_key, ephemeral.public_key}})));
    const hk::Bytes accessory_public = *hk::find_tlv(m2, hk::tlv_type::public_key);
    const hk::Bytes shared = hk::x25519_shared(ephemeral.secret, accessory_public);
    const hk::Bytes key = hk::hkdf_sha512(shared, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info");
    // The order is fixed by the protocol: our ephemeral key, our id, the accessory's ephemeral
    // key. The accessory rebuilds the same bytes to check the signature, so another order would
    // fail.
    const hk::Bytes signature =
        hk::ed25519_sign(identity.secret, joined({ephemeral.public_key, hk::to_bytes(id), accessory_public}));
    const hk::Bytes inner =
        hk::encode_tlv8({{hk::tlv_type::identifier, hk::to_bytes(id)}, {hk::tlv_type::signature, signature}});
    // post() reads this answer to its end as plain text, so the encrypted session starts on a
    // clean message boundary.
    post("/pair-verify", hk::encode_tlv8({{hk::tlv_type::state, {3}},
                                          {hk::tlv_type::encrypted_data,
                                           hk::aead_seal(key, hk::pairing_nonce("PV-Msg03"), {}, inner)}}));
    // Both keys come from the same shared secret and differ only by the info string. HAP names
    // them from the controller's side: write is for what we send, read for what we receive.
    session_ =
        std::make_unique<hk::EncryptedSession>(hk::hkdf_sha512(shared, "Control-Salt", "Control-Write-Encryption-Key"),
                                               hk::hkdf_sha512(shared, "Control-Salt", "Control-Read-Encryption-Key"));
  }

  // Doesn't wait for the answer. Each request's answer has to be taken with message(), or it will
  // be mistaken for a later one.
  void send(const std::string& request) {
    const hk::Bytes sealed = session_->seal(hk::to_bytes(request));
    boost::asio::write(socket_, boost::asio::buffer(sealed));
  }

  // Reads until one whole message (head and body) has been decrypted.
  std::string message() {
    // Looks at the text already decrypted before reading the socket, since one read can bring an
    // answer and an event together. With the head ending at 80 and a length of 50, a message is
    // complete at 80 + 4 + 50 = 134 characters.
    for (;;) {
      const auto head_end = plain_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const auto at = plain_.find("Content-Length: ");
        // A message without a body may have no such header. The search then gives npos, or a place
        // in a later message; neither is below head_end, so the length is 0. The 16 skips
        // "Content-Length: ".
        const std::size_t length = at < head_end ? std::stoul(plain_.substr(at + 16)) : 0;
        if (plain_.size() >= head_end + 4 + length) {
          std::string out = plain_.substr(0, head_end + 4 + length);
          plain_.erase(0, out.size());
          return out;
        }
      }
      std::array<char, 4096> buffer{};
      const std::size_t read = socket_.read_some(boost::asio::buffer(buffer));
      const hk::Bytes opened = session_->open(hk::ByteView(reinterpret_cast<const std::uint8_t*>(buffer.data()), read));
      plain_.append(opened.begin(), opened.end());
    }
  }

 private:
  hk::Bytes post(const std::string& path, const hk::Bytes& body) {
    const std::string head =
        "POST " + path +
        " HTTP/1.1\r\nContent-Type: application/pairing+tlv8\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n";
    boost::asio::write(socket_, boost::asio::buffer(head));
    boost::asio::write(socket_, boost::asio::buffer(body));
    std::string answer;
    for (;;) {
      std::array<char, 4096> buffer{};
      answer.append(buffer.data(), socket_.read_some(boost::asio::buffer(buffer)));
      const auto head_end = answer.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      const std::size_t length = std::stoul(answer.substr(answer.find("Content-Length: ") + 16));
      if (answer.size() >= head_end + 4 + length) return hk::Bytes(answer.begin() + head_end + 4, answer.end());
    }
  }

  // Declared before the socket, which is built on it and must be destroyed first.
  halvane::async::Loop io_;
  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<hk::EncryptedSession> session_;
  // Decrypted text not yet returned, which may hold part of a message or several.
  std::string plain_;
};

}  // namespace halvane::bench
