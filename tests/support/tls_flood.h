// A TLS 1.3 server on a loopback address, for a client's time limits against records that carry no data: it takes
// one connection after another on a thread of its own, completes the handshake with a test certificate, optionally
// reads a request head, and then sends session tickets or key updates without pause and without a byte of
// application data, as fast as the client takes them, until the client leaves, `for_s` has passed or the server
// goes. The client's TLS layer consumes every such record itself, so no read of the client's ever completes, and
// none is left waiting while the server keeps ahead. It records the server name (SNI) each handshake brought.
// Blocking only in the destructor, which waits for the thread; a server that cannot listen or load its certificate
// throws std::runtime_error.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/test_tls.h"

namespace halvane::test {

// The records a TlsFloodPeer sends without end.
enum class TlsRecords { session_tickets, key_updates };

struct TlsFloodOptions {
  std::string host = "127.0.0.1";  // a loopback address
  int port = 0;                    // 0: a free one
  TlsIdentity identity = localhost_identity();
  TlsRecords records = TlsRecords::session_tickets;
  bool reads_request = true;  // the flood starts once a request head has come, else right after the handshake
  double for_s = 10;
};

class TlsFloodPeer {
 public:
  explicit TlsFloodPeer(TlsFloodOptions options = {});
  ~TlsFloodPeer();
  TlsFloodPeer(const TlsFloodPeer&) = delete;
  TlsFloodPeer& operator=(const TlsFloodPeer&) = delete;

  int port() const { return port_; }
  // "https://host:port" and `path`.
  std::string url(std::string_view path = "/") const;
  // The server name each handshake so far brought, in their order ("" for a client that sent none).
  std::vector<std::string> server_names() const;
  // How many clients left while the flood went on: their connection failed under the server's writes.
  int clients_gone() const { return gone_.load(); }

  struct Context;

 private:
  static int on_server_name(struct ssl_st* ssl, int* alert, void* self);
  void serve();
  void flood(int peer);

  TlsFloodOptions options_;
  std::unique_ptr<Context> context_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<int> gone_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
  std::thread thread_;
};

}  // namespace halvane::test
