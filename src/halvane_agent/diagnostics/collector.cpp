// The support report's collector: the frame of the answer, the hub section, the network section, and the reader
// through which every fact of those two goes (a worker thread of the abandonable pool, a limit, null on failure).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <memory>
#include <type_traits>

#include "halvane/errors.h"
#include "halvane/fs/durable.h"
#include "halvane/net/url.h"
#include "halvane/text/text.h"
#include "halvane_agent/diagnostics.h"
#include "halvane_agent/version.h"

namespace halvane_agent::diagnostics {

namespace async = halvane::async;
using halvane::json::Json;
using halvane::json::round_half_even;

namespace {

using log = halvane::logging::ModuleLogger<"halvane_agent.diagnostics">;

// What a read gave on its worker thread: its value, or the kind of its failure. Failures are carried as values
// so that the reader's own limit (TimeoutError) is never taken for a read that failed with the same kind.
template <class T>
struct ReadOutcome {
  std::optional<T> value;
  std::optional<std::string> failed;
};

// One fact: `read` on the abandonable pool, given at most `within_s`. Null when the limit passed first (nothing
// logged: the read runs on and its answer is dropped) or when the read failed (logged with the failure's kind,
// never its message, which may carry a path or an address). `read` must own everything it uses.
template <class F>
async::Awaitable<std::optional<std::invoke_result_t<F&>>> fact(F read, double within_s, const async::Sleep& sleep) {
  using T = std::invoke_result_t<F&>;
  auto guarded = [read = std::move(read)]() mutable {
    ReadOutcome<T> outcome;
    try {
      outcome.value.emplace(read());
    } catch (const std::exception& error) {
      outcome.failed = halvane::kind_of(error);
    } catch (...) {  // a read throws nothing else; should one, it is still only a missing fact
      outcome.failed = "Exception";
    }
    return outcome;
  };
  ReadOutcome<T> outcome;
  try {
    outcome = co_await async::offload(std::move(guarded), async::WorkerPool::abandonable, within_s, sleep);
  } catch (const halvane::TimeoutError&) {
    co_return std::nullopt;
  }
  if (outcome.failed) {
    log().info("agent.diagnostics_fact_unknown", {{"error", *outcome.failed}});
    co_return std::nullopt;
  }
  co_return std::move(outcome.value);
}

// A fact read into `into`, for running several at once with when_all (`into` outlives the wait).
template <class T, class F>
async::Awaitable<void> read_into(std::optional<T>& into, F read, double within_s, async::Sleep sleep) {
  into = co_await fact(std::move(read), within_s, sleep);
}

// A fact whose read itself may answer none: null either way.
template <class T>
std::optional<T> flat(const std::optional<std::optional<T>>& value) {
  return value ? *value : std::nullopt;
}

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

struct DiskUsage {
  std::uint64_t free = 0;  // available to an unprivileged process
  std::uint64_t total = 0;
};

DiskUsage disk_usage(const std::filesystem::path& directory) {
  std::error_code failed;
  const std::filesystem::space_info space = std::filesystem::space(directory, failed);
  if (failed) halvane::fs::raise_system_error(failed.default_error_condition().value(), directory);
  return DiskUsage{space.available, space.capacity};
}

// The server's host (lower case, no brackets) and port: the one the address names, else the scheme's own.
std::pair<std::string, int> server_endpoint(const std::string& server) {
  const auto parts = halvane::net::split_url(server);
  if (!parts) return {"", 443};
  const int default_port = parts->scheme == "http" ? 80 : 443;
  return {parts->host.value_or(""), parts->port.value_or(default_port)};
}

}  // namespace

Diagnostics::Diagnostics(const config::AgentConfig& config, platform::Platform& platform, store::Store& store,
                         DiagnosticsOptions options)
    : config_(config), platform_(platform), store_(store), options_(std::move(options)) {}

async::Awaitable<Json> Diagnostics::collect() const {
  const async::Clock& clock = options_.clock ? *options_.clock : async::system_clock();
  const double started = clock.monotonic();

  std::vector<async::Awaitable<Json>> sections;
  sections.push_back(hub());
  sections.push_back(network());
  if (options_.speakers) {
    sections.push_back(options_.speakers());
  } else if (options_.registry != nullptr) {
    sections.push_back(speakers());
  } else {
    sections.push_back([]() -> async::Awaitable<Json> { co_return Json::array(); }());
  }
  // A section that fails fails the collection, but only once the others have ended: their reads use the platform
  // and the store, which the caller may release as soon as the collection is over.
  std::vector<async::Settled<Json>> settled = co_await async::when_all_settled(std::move(sections));
  std::vector<Json> gathered;
  for (async::Settled<Json>& section : settled) {
    if (section.error) std::rethrow_exception(section.error);
    gathered.push_back(std::move(*section.value));
  }

  log().info("agent.diagnostics_collected", {{"elapsed_s", round_half_even(clock.monotonic() - started, 1)}});

  // Read after the sections, so that a warning logged while they ran is in this answer.
  Json errors = Json::array();
  for (const ErrorEntry& entry : (options_.errors ? *options_.errors : RECENT_ERRORS).entries()) {
    errors.push_back(entry.to_json());
  }
  Json answer = Json::object();
  answer["hub"] = std::move(gathered[0]);
  answer["network"] = std::move(gathered[1]);
  answer["speakers"] = std::move(gathered[2]);
  answer["errors"] = std::move(errors);
  co_return answer;
}

async::Awaitable<Json> Diagnostics::hub() const {
  const std::optional<store::LastSync> last_sync = co_await store_.last_sync();

  // The reads may outlive this collection (a read past its limit runs on), so they hold copies, and the
  // platform, which outlives the process's every read.
  platform::Platform* platform = &platform_;
  std::optional<platform::SystemFacts> system;
  std::optional<std::optional<double>> uptime;
  std::optional<std::optional<platform::MemoryBytes>> memory;
  std::optional<std::optional<double>> temperature;
  std::optional<DiskUsage> disk;
  std::optional<bool> clock_trusted;
  std::vector<async::Awaitable<void>> reads;
  reads.push_back(read_into(
      system, [platform] { return platform->system_facts(); }, FACT_WITHIN_S, options_.sleep));
  reads.push_back(read_into(
      uptime, [platform] { return platform->uptime_s(); }, FACT_WITHIN_S, options_.sleep));
  reads.push_back(read_into(
      memory, [platform] { return platform->memory_bytes(); }, FACT_WITHIN_S, options_.sleep));
  reads.push_back(read_into(
      temperature, [platform] { return platform->temperature_c(); }, FACT_WITHIN_S, options_.sleep));
  reads.push_back(read_into(
      disk, [directory = config_.state_dir] { return disk_usage(directory); }, FACT_WITHIN_S, options_.sleep));
  reads.push_back(read_into(
      clock_trusted, [platform, last_sync] { return platform->clock_trusted(last_sync); }, FACT_WITHIN_S,
      options_.sleep));
  co_await async::when_all(std::move(reads));

  const auto [version, build] = version_parts(options_.version ? *options_.version : halvane_agent::version());
  const std::optional<double> seconds_up = flat(uptime);
  const std::optional<platform::MemoryBytes> memory_bytes = flat(memory);
  const std::optional<double> degrees = flat(temperature);

  Json section = Json::object();
  section["version"] = or_null(version);
  section["build"] = or_null(build);
  section["uptime_s"] = seconds_up && std::isfinite(*seconds_up)
                            ? Json(std::max<std::int64_t>(0, static_cast<std::int64_t>(std::trunc(*seconds_up))))
                            : Json(nullptr);
  section["system"] = or_null(system ? word(system->system) : std::nullopt);
  section["release"] = or_null(system ? word(system->release) : std::nullopt);
  section["machine"] = or_null(system ? word(system->machine) : std::nullopt);
  section["disk_free_bytes"] = disk ? Json(disk->free) : Json(nullptr);
  section["disk_total_bytes"] = disk ? Json(disk->total) : Json(nullptr);
  section["memory_free_bytes"] = memory_bytes ? Json(memory_bytes->available) : Json(nullptr);
  section["memory_total_bytes"] = memory_bytes ? Json(memory_bytes->total) : Json(nullptr);
  section["temperature_c"] = degrees && std::isfinite(*degrees) ? Json(round_half_even(*degrees, 1)) : Json(nullptr);
  section["clock_synchronised"] = or_null(clock_trusted);
  co_return section;
}

async::Awaitable<Json> Diagnostics::network() const {
  const std::pair<std::string, int> endpoint = server_endpoint(config_.server);
  const std::string host = endpoint.first;
  const int port = endpoint.second;
  auto reach = options_.reach ? options_.reach : std::function<Reach(std::string, int)>(&reach_server);
  auto addresses = options_.addresses ? options_.addresses : std::function<std::vector<std::string>()>(&host_addresses);

  platform::Platform* platform = &platform_;
  std::optional<platform::NetworkLink> link;
  std::optional<std::optional<std::string>> gateway;
  std::optional<Reach> reached;
  std::optional<std::vector<std::string>> own;
  std::vector<async::Awaitable<void>> reads;
  reads.push_back(read_into(
      link, [platform] { return platform->network_link(); }, FACT_WITHIN_S, options_.sleep));
  reads.push_back(read_into(
      gateway, [platform] { return platform->default_gateway(); }, FACT_WITHIN_S, options_.sleep));
  reads.push_back(read_into(
      reached, [reach, host, port] { return reach(host, port); }, REACH_WITHIN_S, options_.sleep));
  reads.push_back(read_into(
      own, [addresses] { return addresses(); }, FACT_WITHIN_S, options_.sleep));
  co_await async::when_all(std::move(reads));

  // The connection's own local address first, then the host name's: each private one once, first place wins.
  std::vector<std::string> candidates;
  if (reached && reached->local_address) candidates.push_back(*reached->local_address);
  if (own) candidates.insert(candidates.end(), own->begin(), own->end());
  Json listed = Json::array();
  std::vector<std::string> seen;
  for (const std::string& candidate : candidates) {
    const std::optional<std::string> kept = private_address(candidate);
    if (!kept || std::find(seen.begin(), seen.end(), *kept) != seen.end()) continue;
    seen.push_back(*kept);
    if (listed.size() < ADDRESSES_MAX) listed.push_back(*kept);
  }
  const std::optional<std::string> router = flat(gateway);

  Json section = Json::object();
  section["link"] = link ? or_null(link->kind) : Json(nullptr);
  section["signal_percent"] = link ? or_null(link->signal_percent) : Json(nullptr);
  section["addresses"] = std::move(listed);
  section["gateway"] = or_null(router ? private_address(*router) : std::nullopt);
  section["server_resolves"] = reached ? Json(reached->resolves) : Json(nullptr);
  section["connect_ms"] = reached ? or_null(reached->connect_ms) : Json(nullptr);
  co_return section;
}

}  // namespace halvane_agent::diagnostics
