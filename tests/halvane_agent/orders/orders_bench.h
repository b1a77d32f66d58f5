// A bench for the orders slot: the fake agent server handing out orders one claim at a time and serving the
// sounds, the real client, store, audio cache and media server (on 127.0.0.1), the shared speaker registry, and
// fake speakers behind the play and stop hooks. A fake play lasts its script's length in real time, or until the
// stop hook reaches it.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "halvane/async/async.h"
#include "halvane/delivery/records.h"
#include "halvane/hash/sha256.h"
#include "halvane/time/instant.h"
#include "halvane_agent/orders.h"
#include "support/async_test.h"
#include "support/enrolment.h"
#include "support/fake_agent_server.h"
#include "support/fake_platform.h"
#include "support/hub_process.h"
#include "support/log_capture.h"
#include "support/speaker_entry.h"
#include "support/test_addresses.h"

namespace halvane_agent::orders::orders_bench {

namespace async = halvane::async;
namespace delivery = halvane::delivery;
using halvane::json::Json;
using halvane::test::Answer;
using halvane::test::FakeAgentServer;
using halvane::test::RecordedRequest;
using halvane::test::TOKEN;

inline const std::string CHIME = "ID3 a chime of a few bytes";

// Speaker ids of the form 0de7e700-0000-4000-8000-0000000000NN.
inline std::string speaker_id(int n) {
  std::string text = std::to_string(n);
  return "0de7e700-0000-4000-8000-" + std::string(12 - text.size(), '0') + text;
}

inline Json speaker(int n, std::string platform = "cast", Json address = halvane::test::RECORD_ADDRESSES.at(5)) {
  return halvane::test::speaker_entry(speaker_id(n), std::move(platform), "S" + std::to_string(n), std::move(address),
                                      "id-" + std::to_string(n));
}

class OrdersBench {
 public:
  struct Call {
    std::string name;
    std::string url;
    std::optional<int> volume;
    double timeout_s;
  };
  // An order the claim hands out once `ready` says so (always, when empty); claims before that answer none.
  struct Handout {
    Json order;
    std::function<bool()> ready{};
  };

  OrdersBench() {
    config.server = server.url();
    config.state_dir = dir.path() / "state";
    config.platform_name = "linux";
    config.airplay = true;
    store = std::make_unique<store::Store>(run(store::Store::open(dir.path() / "agent.sqlite3")));
    client = std::make_unique<client::Client>(
        server.url(), std::make_shared<const credential::Credential>(
                          TOKEN, *halvane::time::Uuid::parse("123e4567-e89b-12d3-a456-426614174000"), "Home",
                          halvane::time::parse_instant("2026-01-01T00:00:00Z")));
    audio = std::make_unique<audio::AudioCache>(config, platform, *store);
    server.on("GET", "/media/chime.mp3", Answer::text(200, CHIME, "audio/mpeg"));
    server.on("POST", "/agent/v1/orders/*", Answer::json(Json::object()));
    server.on("POST", "/agent/v1/orders/claim", [this](const RecordedRequest&) {
      const std::lock_guard lock(mutex);
      if (handouts.empty() || (handouts.front().ready && !handouts.front().ready())) {
        return Answer::json(Json{{"order", nullptr}});
      }
      Json order = handouts.front().order;
      handouts.pop_front();
      return Answer::json(Json{{"order", std::move(order)}});
    });
    options.play = player();
    options.stop = stop_hook();
  }

  ~OrdersBench() {
    if (orders) run(orders->close());
    run(audio->aclose());
    run(client->aclose());
    media.stop();
    run(store->close());
    // An order's sound comes by a signed URL: nothing of it may reach a log line.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  }

  void hand_out(std::vector<Handout> more) {
    const std::lock_guard lock(mutex);
    for (auto& handout : more) handouts.push_back(std::move(handout));
  }
  Orders& make() {
    orders = std::make_unique<Orders>(config, *client, *audio, media, speakers, options);
    return *orders;
  }
  // Claims and carries out every order handed out; returns when run() does.
  void run_orders() {
    Orders& slot = orders ? *orders : make();
    run(slot.run());
  }

  // The media block of the chime, its URL signed.
  Json media_block(Json duration_s = 1.5) const {
    return Json{{"url", server.url() + "/media/chime.mp3?sig=SECRET"},
                {"sha256", halvane::hash::sha256_hex(CHIME)},
                {"bytes", CHIME.size()},
                {"duration_s", std::move(duration_s)}};
  }
  // The results posted so far, as (route, body).
  std::vector<std::pair<std::string, Json>> results() const {
    std::vector<std::pair<std::string, Json>> posted;
    for (const auto& request : server.requests()) {
      if (request.method == "POST" && request.path.ends_with("/result"))
        posted.emplace_back(request.path, request.json());
    }
    return posted;
  }
  std::size_t claims() const { return server.requests("POST", "/agent/v1/orders/claim").size(); }

  // The fake speakers: each play lasts `length_s[name]` (0.05 s by default) unless a stop reaches it.
  firing::Player player() {
    return [this](delivery::PlayRequest request) -> async::Awaitable<firing::PlayAnswer> {
      const delivery::SpeakerTarget target = request.target;
      calls.push_back({target.name, request.media_url, request.volume, request.timeout_s});
      auto stop = told_to_stop[target.name] = std::make_shared<async::Event>();
      ++started;
      const delivery::Stopwatch stopwatch;
      const auto length = length_s.find(target.name);
      co_await stop->wait_for(length == length_s.end() ? 0.05 : length->second);
      co_return firing::PlayAnswer{delivery::played(target, stopwatch), std::nullopt};
    };
  }
  firing::Stop stop_hook() {
    return [this](delivery::SpeakerTarget target) -> async::Awaitable<delivery::StopOutcome> {
      stops.push_back(target.name);
      co_await async::sleep(0);
      const auto playing = told_to_stop.find(target.name);
      if (playing == told_to_stop.end()) co_return delivery::StopOutcome::NOT_PLAYING;
      playing->second->set();
      co_return delivery::StopOutcome::STOPPED;
    };
  }

  halvane::test::LogCapture logs{"info"};
  FakeAgentServer server;
  halvane::test::TempDir dir;
  halvane::async::Loop loop;
  halvane::test::RunOn run{loop};
  config::AgentConfig config;
  halvane::test::FakePlatform platform;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<client::Client> client;
  std::unique_ptr<audio::AudioCache> audio;
  media_server::MediaServer media{0, std::string("127.0.0.1")};
  // A speaker another play holds is given up as busy after 0.1 s rather than 60 s.
  firing::Speakers speakers{[](double seconds) -> async::Awaitable<void> { co_await async::sleep(seconds / 600); }};
  OrdersOptions options;
  std::unique_ptr<Orders> orders;

  std::mutex mutex;
  std::deque<Handout> handouts;
  std::vector<Call> calls;
  std::map<std::string, double> length_s;
  std::map<std::string, std::shared_ptr<async::Event>> told_to_stop;
  std::vector<std::string> stops;
  std::atomic<int> started{0};
};

}  // namespace halvane_agent::orders::orders_bench
