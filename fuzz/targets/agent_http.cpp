// The agent server's answers as the hub reads them: any bytes that come back on a call's connection, read by the
// HTTP client's own answer reading (the head, the framing, the content codings, the limits) and then by a route of
// the agent client. Each call ends either with its route's record or with one of the client's three failures; a
// sound's download, with its answer or the transport's failure. Anything else escaping is a finding.
//
// The input: one byte naming the route (modulo their number), three bytes of a cut (little-endian, modulo one more
// than the answer's length), then the whole answer as a server would write it before closing the connection. The
// answer's bytes arrive in the reads a pooled connection makes, with the cut between two arrivals, so that every
// way the answer can be cut is tried. One route reads each input, so that an input costs one route's reading
// rather than every route's; the fuzzer finds each route's answers by the byte. A sound is fetched as the audio
// cache fetches one (codings undone, only a 200's body read) under SOUND_LIMIT, which inputs of this target's
// length reach both plainly and by inflation; the client's own calls keep its 16 MiB limit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "halvane/async/async.h"
#include "halvane/http/http.h"
#include "halvane/http/wire.h"
#include "halvane/json/json.h"
#include "halvane/time/instant.h"
#include "halvane/time/uuid.h"
#include "halvane_agent/client.h"
#include "halvane_agent/credential.h"

#include "halvane/async/coroutine_warning.h"

namespace {

namespace async = halvane::async;
namespace http = halvane::http;
namespace client = halvane_agent::client;
using halvane::json::Json;

constexpr std::size_t SOUND_LIMIT = 64 * 1024;
constexpr std::string_view TOKEN = "hv_ag_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view HOME_ID = "5f0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b";

// Answers every call with the held bytes, read as the client's own pool reads a connection's.
class HeldAnswer final : public http::Transport {
 public:
  HeldAnswer(std::string_view bytes, std::size_t cut) : bytes_(bytes), cut_(cut) {}
  async::Awaitable<http::Response> send(http::Request request) override {
    co_return http::wire::read_answer(bytes_, cut_, request, client::MAX_ANSWER_BYTES);
  }
  async::Awaitable<void> close() override { co_return; }

 private:
  std::string_view bytes_;
  std::size_t cut_;
};

// One call: its record, or one of the client's failures (whose texts are read as a log line would read them).
template <class T>
async::Awaitable<void> read_or_failed(async::Awaitable<T> call) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(call);
    } else {
      (void)co_await std::move(call);
    }
  } catch (const client::AgentClientError& failure) {
    (void)std::string(failure.what());
    (void)failure.details().size();
  }
}

constexpr unsigned ROUTES = 13;

// The calls' arguments are named rather than made inside the co_await expressions (g++ 12 mishandles such
// temporaries).
async::Awaitable<void> one_route(client::Client& hub, unsigned route) {
  const halvane::time::Uuid id = *halvane::time::Uuid::parse(HOME_ID);
  const client::Facts facts = {{"platform", "linux"}, {"agent_version", "1.0"}};
  const Json beat = Json{{"capabilities", Json::object()}};
  const std::string code = "ABCD-EFGH";
  const std::string secret_hash = "secret-hash";
  const std::string secret = "polling-secret";
  const client::Persist persist = [](client::CredentialPtr) -> async::Awaitable<void> { co_return; };
  switch (route % ROUTES) {
    case 0:
      co_await read_or_failed(hub.wait(7));
      break;
    case 1:
      co_await read_or_failed(hub.plan());
      break;
    case 2:
      co_await read_or_failed(hub.ack(7, std::nullopt));
      break;
    case 3:
      co_await read_or_failed(hub.status(beat));
      break;
    case 4:
      co_await read_or_failed(hub.claim_order());
      break;
    case 5:
      co_await read_or_failed(hub.order_result(id, Json::object()));
      break;
    case 6:
      co_await read_or_failed(hub.outcomes(std::vector<Json>()));
      break;
    case 7:
      co_await read_or_failed(hub.homekit_scene(2));
      break;
    case 8:
      co_await read_or_failed(hub.homekit_quiet(true));
      break;
    case 9:
      co_await read_or_failed(hub.rotate(persist));
      break;
    case 10:
      co_await read_or_failed(hub.enrol(code, facts));
      break;
    case 11:
      co_await read_or_failed(hub.start_claim(id, secret_hash, facts));
      break;
    default:
      co_await read_or_failed(hub.poll_claim(id, secret));
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static halvane::async::Loop loop;
  static const client::CredentialPtr credential = std::make_shared<const halvane_agent::credential::Credential>(
      std::string(TOKEN), *halvane::time::Uuid::parse(HOME_ID), "Home",
      halvane::time::Instant(std::chrono::seconds(1'700'000'000)));
  if (size < 4) return 0;
  const unsigned route = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 4), size - 4);
  const std::size_t cut =
      (std::size_t{data[1]} | std::size_t{data[2]} << 8 | std::size_t{data[3]} << 16) % (bytes.size() + 1);

  // A sound's download.
  http::Request sound;
  sound.method = "GET";
  sound.target = "/sounds/a.mp3";
  sound.max_body_bytes = SOUND_LIMIT;
  sound.body_only_for = 200;
  sound.decode_content = true;
  try {
    const http::Response answer = http::wire::read_answer(bytes, cut, sound, http::MAX_BODY_BYTES);
    // The limit holds, and another status's page is never read.
    if (answer.body.size() > SOUND_LIMIT || (answer.status != 200 && !answer.body.empty())) std::abort();
  } catch (const http::TransportError&) {
  }

  // The route the input names.
  client::ClientOptions options;
  options.transport = std::make_shared<HeldAnswer>(bytes, cut);
  client::Client hub("https://agent.invalid", credential, std::move(options));
  async::run_until_complete(loop, one_route(hub, route));
  return 0;
}
