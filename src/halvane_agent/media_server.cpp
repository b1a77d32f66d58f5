// The media server's names, checks and life: a file is hashed before any URL names it, the name is keyed to this
// object only, and the HTTP side runs on one LAN address from the first URL asked for until stop().
#include "halvane_agent/media_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "halvane/fs/durable.h"
#include "halvane/fs/reader.h"
#include "halvane/hash/compare.h"
#include "halvane/hash/sha256.h"
#include "halvane/logging.h"
#include "halvane/net/address.h"
#include "halvane/net/sockets.h"
#include "halvane/random.h"
#include "halvane/text/hex.h"
#include "halvane/threads/naming.h"
#include "halvane/threads/scheduling.h"
#include "halvane_agent/media_server/http_server.h"

namespace halvane_agent::media_server {

namespace {

constexpr std::uint16_t ROUTE_PROBE_PORT = 9;  // named by a route probe; nothing is ever sent to it
constexpr std::size_t KEY_BYTES = 32;

using log = halvane::logging::ModuleLogger<"halvane_agent.media_server">;

// The C library's words for an errno value, without any file name: on Windows the system's own category words
// Windows' numbers, which share none of their meaning with errno's.
std::string os_text(int error) { return std::generic_category().message(error); }

[[noreturn]] void unreadable(int error) {
  throw MediaUnavailableError("the cached audio could not be read: " + os_text(error));
}

// The file's size and modification time, once its bytes hash to `sha256`. Both are read from the descriptor
// that is then hashed, so a file swapped in between cannot lend its identity to another's bytes.
Published checked(const std::filesystem::path& path, const std::string& sha256) {
  std::optional<halvane::fs::FileReader> file;
  try {
    file.emplace(path);
  } catch (const halvane::fs::SystemError& error) {
    unreadable(error.error_number());
  }
  std::error_code read_error;
  const std::string found = halvane::hash::sha256_hex_of(*file, read_error);
  if (read_error) unreadable(read_error.value());

  if (!halvane::hash::constant_time_equal(found, sha256)) {
    log().error("agent.media_mismatch",
                {{"sha256", sha256}, {"found", found}, {"next", "the file is fetched again with the next plan"}});
    throw MediaUnavailableError("the cached audio is not the file the plan names");
  }
  return Published{path, file->size(), file->mtime_ns()};
}

bool is_unspecified(const halvane::net::Address& address) {
  if (address.high() == 0 && address.low() == 0) return true;
  // ::ffff:0.0.0.0 binds every IPv4 interface just as 0.0.0.0 does.
  const auto mapped = address.ipv4_mapped();
  return mapped && mapped->v4_value() == 0;
}

// The speaker as a route probe's target, or absent when its zone cannot be one.
std::optional<boost::asio::ip::udp::endpoint> probe_target(const halvane::net::Address& speaker) {
  namespace ip = boost::asio::ip;
  if (!speaker.is_v6()) return ip::udp::endpoint(ip::address_v4(speaker.v4_value()), ROUTE_PROBE_PORT);
  const std::string& zone = speaker.zone();
  // A zone is an interface name or index; an index too long for the system's type names nothing.
  if (zone.find_first_not_of("0123456789") == std::string::npos && zone.size() > 9) return std::nullopt;
  boost::system::error_code error;
  const auto address = ip::make_address_v6(speaker.text(), error);
  if (error) return std::nullopt;
  return ip::udp::endpoint(address, ROUTE_PROBE_PORT);
}

// The local address the system routes from toward `speaker`, or absent. Connecting a datagram socket only
// picks the route; no packet is sent.
std::optional<std::string> route_source(const halvane::net::Address& speaker) {
  const auto target = probe_target(speaker);
  if (!target) return std::nullopt;
  boost::asio::io_context io;
  boost::asio::ip::udp::socket probe(io);
  boost::system::error_code error;
  probe.open(target->protocol(), error);
  if (error) return std::nullopt;
  // A mapped IPv4 speaker is reached through the IPv4 stack, on every system's default alike.
  if (target->address().is_v6()) probe.set_option(boost::asio::ip::v6_only(false), error);
  probe.connect(*target, error);
  if (error) return std::nullopt;
  const auto local = probe.local_endpoint(error).address();
  if (error || local.is_unspecified()) return std::nullopt;
  return (local.is_v6() ? halvane::net::Address::v6(local.to_v6().to_bytes())
                        : halvane::net::Address::v4(local.to_v4().to_uint()))
      .text();
}

}  // namespace

std::optional<std::string> lan_address(const std::optional<std::string>& publish_ip,
                                       const std::vector<std::optional<std::string>>& speaker_addresses) {
  if (publish_ip) return publish_ip;
  for (const auto& text : speaker_addresses) {
    if (!text || text->empty()) continue;
    const auto speaker = halvane::net::Address::parse(*text);
    if (!speaker) continue;
    if (auto source = route_source(*speaker)) return source;
  }
  return std::nullopt;
}

struct MediaServer::State {
  std::uint16_t port = 0;
  std::optional<std::string> publish_ip;
  std::array<unsigned char, KEY_BYTES> key{};

  // Guards everything below.
  mutable std::mutex lock;
  std::map<std::string, Published> published;
  std::unique_ptr<HttpServer> httpd;
  std::optional<std::string> base;
  // The server the serving thread is handed, from its start until its accept loop has returned; `serving` is told
  // of each change, and of the end.
  HttpServer* handed = nullptr;
  bool ending = false;
  std::condition_variable serving;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { OPENSSL_cleanse(key.data(), key.size()); }

  std::string name_of(const std::string& sha256) const {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(sha256.data()), sha256.size(), mac, &length)) {
      throw halvane::RuntimeError("HMAC-SHA256 failed");
    }
    return halvane::text::hex::encode({mac, length});
  }
};

namespace {

// The base URL, starting the server first when it is not running. The caller holds `state.lock` for the whole
// start, so that two first calls at once start one server.
std::string started(const std::shared_ptr<MediaServer::State>& shared,
                    const std::vector<std::optional<std::string>>& speaker_addresses) {
  auto& state = *shared;
  if (state.base) return *state.base;

  const auto host = lan_address(state.publish_ip, speaker_addresses);
  if (!host) {
    throw MediaUnavailableError(
        "no LAN address to serve the audio on: set HALVANE_AGENT_PUBLISH_IP to this machine's address on the "
        "speakers' network");
  }
  const auto address = halvane::net::Address::parse(*host);
  const std::string listening_on = "the media server could not listen on " + *host + ":" + std::to_string(state.port);
  if (!address) throw MediaUnavailableError(listening_on + ": " + os_text(EINVAL));
  if (is_unspecified(*address)) {
    throw MediaUnavailableError("HALVANE_AGENT_PUBLISH_IP must be one LAN address, not every interface");
  }

  // The lookup holds the table through the shared state; connection threads use it until stop() joins them.
  Lookup lookup = [shared](const std::string& name) -> std::optional<Published> {
    const std::lock_guard guard(shared->lock);
    const auto found = shared->published.find(name);
    if (found == shared->published.end()) return std::nullopt;
    return found->second;
  };
  std::unique_ptr<HttpServer> httpd;
  try {
    httpd = std::make_unique<HttpServer>(*host, state.port, std::move(lookup));
  } catch (const std::system_error& error) {
    // A refused socket step is the system's socket error (a Winsock one on Windows), worded as the system words it.
    const bool socket_step = error.code().category() == std::system_category();
    throw MediaUnavailableError(listening_on + ": " +
                                (socket_step ? halvane::net::socket_error_text(error.code().value())
                                             : error.code().message()));
  }

  state.handed = httpd.get();
  state.serving.notify_all();
  state.httpd = std::move(httpd);

  const std::uint16_t port = state.httpd->port();
  const std::string shown = address->is_v6() ? "[" + *host + "]" : *host;
  state.base = "http://" + shown + ":" + std::to_string(port);
  log().info("agent.media_server_started", {{"address", *host}, {"port", port}});
  return *state.base;
}

// The serving thread's life: each server it is handed, served until its accept loop returns, until the end.
void serve_each(MediaServer::State& state) {
  halvane::threads::name_this_thread("media-server");
  // Made by a thread of the ordinary class, as the hub makes it; one made by a worker leaves the batch class here
  // (and the workers' weight, where the system lets it).
  halvane::threads::leave_batch_work();
  std::unique_lock guard(state.lock);
  for (;;) {
    state.serving.wait(guard, [&state] { return state.ending || state.handed != nullptr; });
    if (state.handed == nullptr) return;
    HttpServer* const server = state.handed;
    guard.unlock();
    try {
      server->serve_forever();
    } catch (const std::exception&) {
      // An error escaping a thread would end the whole hub; the server stops answering instead, and says why.
      log().exception("agent.media_server_failed");
    }
    guard.lock();
    state.handed = nullptr;
    state.serving.notify_all();
  }
}

}  // namespace

MediaServer::MediaServer(std::uint16_t port, std::optional<std::string> publish_ip)
    : state_(std::make_shared<State>()) {
  state_->port = port;
  state_->publish_ip = std::move(publish_ip);
  halvane::random_bytes(state_->key);
  // The thread that serves, and starts a thread for each speaker's connection, is made here and not at the first
  // URL: that is asked for on a worker, whose lowered weight a thread it made would keep, and so would every
  // connection thread, where the system lets no thread raise its own weight again (an unprivileged user). Until
  // then it only waits.
  thread_ = std::thread([state = state_] { serve_each(*state); });
}

MediaServer::~MediaServer() {
  stop();
  {
    const std::lock_guard guard(state_->lock);
    state_->ending = true;
  }
  state_->serving.notify_all();
  thread_.join();
}

std::string MediaServer::url_for(const std::string& sha256, const std::filesystem::path& path,
                                 const std::vector<std::optional<std::string>>& speaker_addresses) {
  if (!halvane::hash::is_sha256_hex(sha256)) throw MediaUnavailableError("the audio's sha256 is not 64 hex characters");
  Published record = checked(path, sha256);
  const std::string name = state_->name_of(sha256);

  const std::lock_guard guard(state_->lock);
  const std::string base = started(state_, speaker_addresses);
  state_->published.insert_or_assign(name, std::move(record));
  return base + "/m/" + name + ".mp3";
}

void MediaServer::stop() {
  std::unique_ptr<HttpServer> httpd;
  {
    const std::lock_guard guard(state_->lock);
    httpd = std::move(state_->httpd);
    state_->base.reset();
  }
  if (!httpd) return;
  // Outside the lock, so requests in flight can still look their names up while the server winds down (shutdown
  // joins their threads). The serving thread is done with the server before it is destroyed.
  httpd->shutdown();
  {
    std::unique_lock guard(state_->lock);
    state_->serving.wait(guard, [&] { return state_->handed != httpd.get(); });
  }
  httpd.reset();
}

std::optional<Published> MediaServer::published(const std::string& name) const {
  const std::lock_guard guard(state_->lock);
  const auto found = state_->published.find(name);
  if (found == state_->published.end()) return std::nullopt;
  return found->second;
}

}  // namespace halvane_agent::media_server
