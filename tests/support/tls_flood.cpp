#include "support/tls_flood.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <chrono>
#include <stdexcept>
#include <utility>

#include "support/sound_server.h"

namespace halvane::test {

struct TlsFloodPeer::Context {
  SSL_CTX* ssl = nullptr;
  ~Context() { SSL_CTX_free(ssl); }
};

int TlsFloodPeer::on_server_name(SSL* ssl, int* /*alert*/, void* self) {
  auto* peer = static_cast<TlsFloodPeer*>(self);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  std::lock_guard lock(peer->mutex_);
  peer->names_.push_back(name != nullptr ? name : "");
  return SSL_TLSEXT_ERR_OK;
}

TlsFloodPeer::TlsFloodPeer(TlsFloodOptions options)
    : options_(std::move(options)), context_(std::make_unique<Context>()) {
  context_->ssl = SSL_CTX_new(TLS_server_method());
  if (context_->ssl == nullptr || SSL_CTX_set_min_proto_version(context_->ssl, TLS1_3_VERSION) != 1 ||
      SSL_CTX_use_certificate_chain_file(context_->ssl, options_.identity.certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context_->ssl, options_.identity.private_key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("the flooding peer cannot load its certificate");
  }
  SSL_CTX_set_tlsext_servername_callback(context_->ssl, on_server_name);
  SSL_CTX_set_tlsext_servername_arg(context_->ssl, this);

  listener_ = listen_on(options_.host, options_.port, port_);
  thread_ = std::thread([this] { serve(); });
}

TlsFloodPeer::~TlsFloodPeer() {
  done_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

std::string TlsFloodPeer::url(std::string_view path) const {
  return "https://" + options_.host + ":" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> TlsFloodPeer::server_names() const {
  std::lock_guard lock(mutex_);
  return names_;
}

void TlsFloodPeer::serve() {
  for (;;) {
    const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (peer < 0) return;
    flood(peer);
    ::close(peer);
  }
}

void TlsFloodPeer::flood(int peer) {
  using Clock = std::chrono::steady_clock;
  const auto end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.for_s));
  // The system holds many records for the client, so that it never finds nothing to read while this thread waits
  // for its turn on a busy machine.
  const int held = 32 << 20;
  if (::setsockopt(peer, SOL_SOCKET, SO_SNDBUFFORCE, &held, sizeof held) != 0) {
    ::setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &held, sizeof held);
  }
  SSL* ssl = SSL_new(context_->ssl);
  if (ssl == nullptr) return;
  SSL_set_fd(ssl, peer);
  // After a call that did not finish: waits a little for what it needs, false once it failed or the end has come.
  const auto again = [&](int result) {
    const int error = SSL_get_error(ssl, result);
    if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) || done_ || Clock::now() >= end) return false;
    pollfd entry{peer, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    ::poll(&entry, 1, 50);
    return true;
  };
  bool going = true;
  for (int result; going && (result = SSL_accept(ssl)) != 1;) going = again(result);
  std::string head;
  while (going && options_.reads_request && head.find("\r\n\r\n") == std::string::npos) {
    char buffer[4096];
    const int got = SSL_read(ssl, buffer, sizeof buffer);
    if (got > 0) {
      head.append(buffer, static_cast<std::size_t>(got));
    } else {
      going = again(got);
    }
  }
  while (going && !done_ && Clock::now() < end) {
    // Each is sent by the handshake call that follows; a key update asks the client for none in return.
    if (options_.records == TlsRecords::session_tickets) {
      going = SSL_new_session_ticket(ssl) == 1;
    } else {
      going = SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED) == 1;
    }
    for (int result; going && (result = SSL_do_handshake(ssl)) != 1;) going = again(result);
    if (!going && !done_ && Clock::now() < end) ++gone_;
  }
  SSL_free(ssl);
}

}  // namespace halvane::test
