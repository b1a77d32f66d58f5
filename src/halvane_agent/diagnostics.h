// What a support report says about the hub. The collector answers a report order with four sections: the hub
// (version, uptime, system, disk, memory, temperature, clock trust), the network (link, private addresses,
// gateway, how the server is reached), the speakers, and the ring of recent errors: the last warnings and errors
// the hub logged, each kept by its event name and service code alone, so that a report shows what went wrong
// without the words of the log lines, which may carry an address or a name. Every fact is read for the one value
// it needs, within a time limit, and is null when the system cannot give it in time: never a guess, never a
// token, hardware address, network name or public address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvane/async/async.h"
#include "halvane/delivery/records.h"
#include "halvane/json/json.h"
#include "halvane/logging.h"
#include "halvane_agent/config.h"
#include "halvane_agent/firing/speakers.h"
#include "halvane_agent/platform/platform.h"
#include "halvane_agent/store.h"

namespace halvane_agent::diagnostics {

// How many entries the ring holds.
inline constexpr std::size_t ERRORS_KEPT = 20;

// One recorded warning or error.
struct ErrorEntry {
  std::string event;                // a well-formed event name, or "other"
  std::optional<std::string> code;  // a well-formed service code, or none
  // {"event": ..., "code": ... or null}, in that order.
  halvane::json::Json to_json() const;
  friend bool operator==(const ErrorEntry&, const ErrorEntry&) = default;
};

// The last `keep` warnings and errors, oldest first. Safe to record into from any thread.
class RecentErrors {
 public:
  explicit RecentErrors(std::size_t keep = ERRORS_KEPT);
  RecentErrors(const RecentErrors&) = delete;
  RecentErrors& operator=(const RecentErrors&) = delete;

  // Keeps one entry: `event` when it is text of 1 to 64 characters from [a-z0-9_.], else "other"; `code` when it
  // is text of an upper-case letter and 1 to 63 more from [A-Z0-9_], else none. The oldest goes first when full.
  void record(const halvane::json::Json& event, const halvane::json::Json& code = nullptr);
  // A copy of the ring, oldest first.
  std::vector<ErrorEntry> entries() const;

  // The ring as a step of the logging pipeline: events of the warning and error methods are recorded by their
  // `event` and `code` fields; the record itself is never changed.
  void step(std::string_view method, const halvane::logging::EventRecord& record);
  // Puts this ring first in the live logging pipeline, so that every program logger feeds it from now on; a
  // second call changes nothing. Logging configured again afterwards removes it.
  void install();

 private:
  std::string step_name() const;

  std::size_t keep_;
  mutable std::mutex mutex_;
  std::deque<ErrorEntry> ring_;
};

// The one ring of the program; serve() installs it as the first thing of a run.
extern RecentErrors RECENT_ERRORS;

// ---- Facts and their limits ----------------------------------------------------------------------------------
inline constexpr double FACT_WITHIN_S = 5.0;      // one fact of the hub or network section
inline constexpr double CONNECT_WITHIN_S = 5.0;   // every operation of one connection attempt to the server
inline constexpr double REACH_WITHIN_S = 12.0;    // the whole reach of the server
inline constexpr std::size_t ADDRESSES_MAX = 8;   // private addresses listed
inline constexpr std::size_t WORD_MAX = 100;      // code points a system word keeps

// One reach of the server: whether its name resolved, how long the connection that succeeded took, and the
// local address it left from (both null when none succeeded).
struct Reach {
  bool resolves = false;
  std::optional<std::int64_t> connect_ms;
  std::optional<std::string> local_address;
  friend bool operator==(const Reach&, const Reach&) = default;
};

// Resolves `host` and connects to `port` once, timing the connection: the first two addresses the resolver gives
// are tried in its order, each within CONNECT_WITHIN_S per operation; nothing is sent. A name that does not
// resolve (or is not ASCII) gives resolves false. Blocking, and the resolver has no limit of its own: call it in
// the abandonable offload.
Reach reach_server(const std::string& host, int port);
// The addresses this machine's own host name resolves to, one per resolver entry, in its order; empty when it
// does not resolve. Blocking, as reach_server.
std::vector<std::string> host_addresses();
// `value` in canonical form when it is an IPv4 or IPv6 literal inside the private, documentation and benchmarking
// ranges (less the globally reachable exceptions among them), else none. Loopback, link-local, shared, multicast
// and public addresses give none.
std::optional<std::string> private_address(std::string_view value);

// The installed version text split into the release (three numbers of one to four digits) and the build number
// after "-b", ".b" or "b" (1 to 5 digits, no leading 0); both none unless the whole text has that form.
std::pair<std::optional<std::string>, std::optional<std::int64_t>> version_parts(std::string_view version);
// A word the system gave, fit for a report: characters that are not printable dropped, runs of spaces folded to
// one and trimmed, cut to WORD_MAX code points (after folding); none when nothing is left.
std::optional<std::string> word(const std::optional<std::string>& value);

// ---- Speaker answers -------------------------------------------------------------------------------------------
inline constexpr double SPEAKER_WITHIN_S = 10.0;  // one speaker's ask
inline constexpr std::size_t SPEAKERS_MAX = 50;   // the most speakers asked and listed

// Whether the speaker answers at its address as itself: asks who answers there (the question the nightly probe
// asks, and nothing else); an AirPlay receiver that refuses to describe itself counts as there. A failure of the
// question passes to the caller.
halvane::async::Awaitable<bool> speaker_answers(halvane::delivery::SpeakerTarget target);

// ---- The collector --------------------------------------------------------------------------------------------
// The hooks a collector is built with; each may be replaced by anything of the same shape.
struct DiagnosticsOptions {
  RecentErrors* errors = nullptr;  // null: RECENT_ERRORS
  // Blocking reads, run in the abandonable offload: they must own what they use.
  std::function<Reach(std::string host, int port)> reach;  // empty: reach_server
  std::function<std::vector<std::string>()> addresses;      // empty: host_addresses
  // The speakers section (a JSON array) in place of the collector's own. Empty: with `registry`, each AirPlay and
  // Cast speaker of the newest plan held, asked whether it answers; without, an empty list.
  std::function<halvane::async::Awaitable<halvane::json::Json>()> speakers;
  // The speaker registry the firer and the orders share (outlives the collector): it gives each speaker the
  // address a re-find found it at. Null: no speakers section of the collector's own.
  const firing::Speakers* registry = nullptr;
  // Asks one speaker; empty: speaker_answers.
  std::function<halvane::async::Awaitable<bool>(halvane::delivery::SpeakerTarget)> answers;
  // The clock of the collection's own timestamps (outlives the collector); null: the system's.
  const halvane::async::Clock* clock = nullptr;
  // Measures the facts' limits; empty: the event loop's sleep.
  halvane::async::Sleep sleep;
  // The installed version text; none: the hub's own version().
  std::optional<std::string> version;
};

// Gathers a support report. It holds no state between collections, so two may run at once. The settings, the
// platform and the store must outlive it; the platform also every read of it abandoned at its limit.
class Diagnostics {
 public:
  Diagnostics(const config::AgentConfig& config, platform::Platform& platform, store::Store& store,
              DiagnosticsOptions options = {});

  // {"hub", "network", "speakers", "errors"}: the three sections gathered at once, then the ring's entries as
  // they are once the sections are done. Fails only when a section fails outside its facts (the store's read
  // of the last clock comparison, the speakers section's own failure).
  halvane::async::Awaitable<halvane::json::Json> collect() const;
  // The hub section: its twelve keys in order.
  halvane::async::Awaitable<halvane::json::Json> hub() const;
  // The network section: link, signal_percent, addresses, gateway, server_resolves, connect_ms.
  halvane::async::Awaitable<halvane::json::Json> network() const;
  // The speakers section: {"speaker_id", "platform", "answered"} for each AirPlay and Cast speaker of the newest
  // plan held (at most SPEAKERS_MAX, in the plan's order; entries that do not read as a speaker left out), all
  // asked at once, each within SPEAKER_WITHIN_S: true or false as it answered in time, null when asking it
  // failed. Needs `registry`. A failure of the store passes on.
  halvane::async::Awaitable<halvane::json::Json> speakers() const;

 private:
  halvane::async::Awaitable<std::optional<bool>> answered(halvane::delivery::SpeakerTarget target) const;

  const config::AgentConfig& config_;
  platform::Platform& platform_;
  store::Store& store_;
  DiagnosticsOptions options_;
};

}  // namespace halvane_agent::diagnostics
