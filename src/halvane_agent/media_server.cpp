// The media server's names, checks and life: a file is hashed before any URL names it, the name is keyed to this
// object only, and the HTTP side runs on one LAN address from the first URL asked for until stop().
#include "halvane_agent/media_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include "halvane/fs/durable.h"
#include "halvane/hash/compare.h"
#include "halvane/hash/sha256.h"
#include "halvane/logging.h"
#include "halvane/net/address.h"
#include "halvane/random.h"
#include "halvane_agent/media_server/http_server.h"

namespace halvane_agent::media_server {

namespace {

constexpr std::uint16_t ROUTE_PROBE_PORT = 9;  // named by a route probe; nothing is ever sent to it
constexpr std::size_t KEY_BYTES = 32;

const halvane::logging::Logger& log() {
  static const auto logger = halvane::logging::get_logger("halvane_agent.media_server");
  return logger;
}

// The operating system's own description of an error number, without any file name.
std::string os_text(int error) { return std::system_category().message(error); }

using halvane::fs::Descriptor;

[[noreturn]] void unreadable(int error) {
  throw MediaUnavailableError("the cached audio could not be read: " + os_text(error));
}

// The file's size and modification time, once its bytes hash to `sha256`. Both are read from the descriptor
// that is then hashed, so a file swapped in between cannot lend its identity to another's bytes.
Published checked(const std::filesystem::path& path, const std::string& sha256) {
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) unreadable(errno);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) unreadable(errno);

  std::error_code read_error;
  const std::string found = halvane::hash::sha256_hex_of(file.get(), read_error);
  if (read_error) unreadable(read_error.value());

  if (!halvane::hash::constant_time_equal(found, sha256)) {
    log().error("agent.media_mismatch",
                {{"sha256", sha256}, {"found", found}, {"next", "the file is fetched again with the next plan"}});
    throw MediaUnavailableError("the cached audio is not the file the plan names");
  }
  return Published{path, static_cast<std::int64_t>(status.st_size),
                   static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

bool is_unspecified(const halvane::net::Address& address) {
  if (address.high() == 0 && address.low() == 0) return true;
  // ::ffff:0.0.0.0 binds every IPv4 interface just as 0.0.0.0 does.
  const auto mapped = address.ipv4_mapped();
  return mapped && mapped->v4_value() == 0;
}

// The local address the system routes from toward `speaker`, or absent. Connecting a datagram socket only
// picks the route; no packet is sent.
std::optional<std::string> route_source(const halvane::net::Address& speaker) {
  sockaddr_storage remote{};
  socklen_t remote_length = 0;
  if (speaker.is_v6()) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(remote);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(ROUTE_PROBE_PORT);
    const auto bytes = speaker.bytes16();
    std::memcpy(&v6.sin6_addr, bytes.data(), 16);
    if (!speaker.zone().empty()) {
      unsigned index = ::if_nametoindex(speaker.zone().c_str());
      if (index == 0) {
        const std::string& zone = speaker.zone();
        if (zone.find_first_not_of("0123456789") != std::string::npos || zone.size() > 9) return std::nullopt;
        index = static_cast<unsigned>(std::stoul(zone));
      }
      v6.sin6_scope_id = index;
    }
    remote_length = sizeof(sockaddr_in6);
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(remote);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(ROUTE_PROBE_PORT);
    v4.sin_addr.s_addr = htonl(speaker.v4_value());
    remote_length = sizeof(sockaddr_in);
  }

  const Descriptor probe(::socket(remote.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return std::nullopt;
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&remote), remote_length) != 0) return std::nullopt;
  sockaddr_storage local{};
  socklen_t local_length = sizeof(local);
  if (::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&local), &local_length) != 0) return std::nullopt;

  halvane::net::Address source;
  if (local.ss_family == AF_INET6) {
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6&>(local).sin6_addr, 16);
    source = halvane::net::Address::v6(bytes);
  } else if (local.ss_family == AF_INET) {
    source = halvane::net::Address::v4(ntohl(reinterpret_cast<const sockaddr_in&>(local).sin_addr.s_addr));
  } else {
    return std::nullopt;
  }
  if (source.high() == 0 && source.low() == 0) return std::nullopt;
  return source.text();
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
  std::thread thread;
  std::optional<std::string> base;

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
    return halvane::hash::hex(mac, length);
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

  // Connection threads keep the table alive through their copy of the lookup, whatever becomes of this object.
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
    throw MediaUnavailableError(listening_on + ": " + error.code().message());
  }

  HttpServer* serving = httpd.get();
  state.thread = std::thread([serving] {
    ::pthread_setname_np(::pthread_self(), "media-server");
    try {
      serving->serve_forever();
    } catch (const std::exception&) {
      // An error escaping a thread would end the whole hub; the server stops answering instead, and says why.
      log().exception("agent.media_server_failed");
    }
  });
  state.httpd = std::move(httpd);

  const std::uint16_t port = state.httpd->port();
  const std::string shown = address->is_v6() ? "[" + *host + "]" : *host;
  state.base = "http://" + shown + ":" + std::to_string(port);
  log().info("agent.media_server_started", {{"address", *host}, {"port", port}});
  return *state.base;
}

}  // namespace

MediaServer::MediaServer(std::uint16_t port, std::optional<std::string> publish_ip)
    : state_(std::make_shared<State>()) {
  state_->port = port;
  state_->publish_ip = std::move(publish_ip);
  halvane::random_bytes(state_->key);
}

MediaServer::~MediaServer() { stop(); }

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
  std::thread thread;
  {
    const std::lock_guard guard(state_->lock);
    httpd = std::move(state_->httpd);
    thread = std::move(state_->thread);
    state_->base.reset();
  }
  // Outside the lock, so requests in flight can still look their names up while the server winds down. The
  // serving thread is joined before the server it runs is destroyed.
  if (httpd) httpd->shutdown();
  if (thread.joinable()) thread.join();
  httpd.reset();
}

std::optional<Published> MediaServer::published(const std::string& name) const {
  const std::lock_guard guard(state_->lock);
  const auto found = state_->published.find(name);
  if (found == state_->published.end()) return std::nullopt;
  return found->second;
}

}  // namespace halvane_agent::media_server
