// The orders slot: the on-demand work the server hands the hub while it is in touch (a test chime, a scene's
// sentence or a rule's play now, a rule's short test play, stopping such a play, a speaker search, the nightly
// health probe, a support report). run() claims each waiting order, reads it once into a typed record
// (orders/order.h), carries it out on the home's own network and posts its result in the shape the server
// checks. Plays and report collections run as tasks beside the claims, so that the Stop a person presses while a
// sound plays is claimed meanwhile; everything else runs in line.
//
// Orders are never journalled and never retried here: an order of a kind this hub does not carry out, or one it
// cannot read, is logged and left for the server, which closes it when its lock on the order runs out. The
// object owns the tasks it starts beside the claims; close() cancels and joins them, and must be awaited before
// the parts they use (audio cache, media server, client, store) are released.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "halvane/async/async.h"
#include "halvane/delivery/records.h"
#include "halvane/json/json.h"
#include "halvane_agent/audio.h"
#include "halvane_agent/capabilities.h"
#include "halvane_agent/client.h"
#include "halvane_agent/config.h"
#include "halvane_agent/firing/play.h"
#include "halvane_agent/firing/speakers.h"
#include "halvane_agent/media_server.h"
#include "halvane_agent/orders/order.h"

namespace halvane_agent::orders {

// The longest run() waits for the tasks beside the claims before it asks the claim again.
inline constexpr double CLAIM_WHILE_PLAYING_S = 1.0;
// The most devices one speaker search answers.
inline constexpr std::size_t CANDIDATES_MAX = 200;

// What a speaker search found: every device mDNS heard (AirPlay, then Cast), and every device found once the
// sweep's finds are merged in.
struct Found {
  std::vector<halvane::delivery::Candidate> heard;
  std::vector<halvane::delivery::Candidate> found;
  friend bool operator==(const Found&, const Found&) = default;
};

// The speaker search, given the subnets to sweep (CIDR texts, possibly none).
using Search = std::function<halvane::async::Awaitable<Found>(std::vector<std::string> subnets)>;
// The support report's collection: the "hub.diagnostics" answer.
using Collect = std::function<halvane::async::Awaitable<halvane::json::Json>()>;

// Listens for AirPlay and Cast devices over mDNS (both at once, about 5 s) and, with subnets, sweeps them
// meanwhile; merges the two by device identity. A platform whose listening fails is logged
// ("agent.discover_failed") and contributes nothing; a failure of the sweep itself passes to the caller once the
// listening has ended.
halvane::async::Awaitable<Found> search(std::vector<std::string> subnets);

struct OrdersOptions {
  // Plays one target with its one re-find (required).
  firing::Player play{};
  // What every play reads of the settings.
  halvane::delivery::SenderSettings settings{};
  // The speaker search; empty: search().
  Search find{};
  // The measurement the plays go by (outlives the orders); null: only the settings say whether AirPlay plays.
  const capabilities::CapabilityWatch* capabilities = nullptr;
  // Stops one target, for the Stop order and the cut of a rule's test; empty: delivery's stop.
  firing::Stop stop{};
  // The support report; empty: "hub.diagnostics" orders are left for the server.
  Collect diagnostics{};
  // Measures the wait between claims while tasks run, and a test play's cut; empty: the event loop's sleep.
  halvane::async::Sleep sleep{};
};

class Orders {
 public:
  // Keeps its arguments, which must outlive it; starts nothing.
  Orders(const config::AgentConfig& config, client::Client& client, audio::AudioCache& audio,
         media_server::MediaServer& media, firing::Speakers& speakers, OrdersOptions options = {});
  ~Orders();
  Orders(const Orders&) = delete;
  Orders& operator=(const Orders&) = delete;

  // Claims and carries out orders until a claim answers that none waits and no task started beside the claims
  // still runs. The client's failures of a claim, and the revoked and unreachable failures of posting an
  // in-line order's result, pass out unchanged; the tasks beside the claims then run on, and a later call reaps
  // them. Fits the supervisor's orders slot.
  halvane::async::Awaitable<void> run();
  // Carries one order out and gives its result, or none for a kind this hub does not carry out. KeyError,
  // TypeError or ValueError when the order does not read; their texts never quote the order's values.
  halvane::async::Awaitable<std::optional<halvane::json::Json>> carry_out(halvane::json::Json order);
  // Cancels the tasks beside the claims and waits for their end. Await it after the supervisor's run has
  // returned and before the audio cache, the media server or the client is closed.
  halvane::async::Awaitable<void> close();

 private:
  // An order is read once, when it is claimed; these carry the record out.
  halvane::async::Awaitable<std::optional<halvane::json::Json>> by_kind(const Order& order);
  halvane::async::Awaitable<void> carry_out_and_answer(const Order& order);
  // Carries the order out and answers it, in line with the claims or `beside` them, and says what kept it from
  // being answered; a failure of the work in line leaves the order to the server while the claims go on.
  halvane::async::Awaitable<void> answered(Order order, bool beside);
  std::optional<capabilities::Capabilities> measured() const;

  halvane::async::Awaitable<halvane::json::Json> test_play(const Order& order);
  halvane::async::Awaitable<halvane::json::Json> scene(const Order& order, std::optional<double> play_for_s);
  halvane::async::Awaitable<halvane::json::Json> stop(const Order& order);
  halvane::async::Awaitable<halvane::json::Json> discover();
  halvane::async::Awaitable<halvane::json::Json> health(const Order& order);

  // The sound fetched into the cache and served to the targets: its URL, or why it cannot be had.
  struct Served {
    std::string url{};
    std::optional<std::string> unserved{};
  };
  halvane::async::Awaitable<Served> served(const Media& media,
                                           const std::vector<halvane::delivery::SpeakerTarget>& targets);
  firing::PlayOptions play_options(std::optional<int> volume, double duration_s) const;

  const config::AgentConfig& config_;
  client::Client& client_;
  audio::AudioCache& audio_;
  media_server::MediaServer& media_;
  firing::Speakers& speakers_;
  OrdersOptions options_;
  std::optional<halvane::async::TaskSet> plays_;  // tasks beside the claims; made by the first run()
  std::set<std::string> running_;                 // owners (job ids as sent) of the scene plays under way
  bool closed_ = false;
};

}  // namespace halvane_agent::orders
