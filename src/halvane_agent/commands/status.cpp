// `halvane-hub status`: what the hub knows, never its token. Enrolled, it reads the facts the service keeps in the
// store; without a credential, it shows the claim code a running service shows, or how to enrol.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "halvane/async/async.h"
#include "halvane/text/ascii.h"
#include "halvane/time/instant.h"
#include "halvane_agent/capabilities.h"
#include "halvane_agent/claim.h"
#include "halvane_agent/cli.h"
#include "halvane_agent/commands.h"
#include "halvane_agent/store.h"
#include "halvane_agent/version.h"

namespace halvane_agent::commands {

namespace {

using halvane::json::Json;
using halvane::time::Instant;

// Facts the service keeps, by their keys in the store.
constexpr std::string_view LAST_CONTACT = "last_contact";
constexpr std::string_view CACHED_UNTIL = "cached_until";
constexpr std::string_view SERVING_SINCE = "serving_since";
constexpr std::string_view REVOKED = "revoked";
constexpr std::string_view LATEST_VERSION = "latest_version";

// A kept fact as it is shown: a text unchanged, anything else but null in its JSON form; none when absent or "".
std::optional<std::string> shown(const Json& fact) {
  if (fact.is_null()) return std::nullopt;
  std::string text = fact.is_string() ? fact.get<std::string>() : fact.dump();
  if (text.empty()) return std::nullopt;
  return text;
}

std::string to_second(Instant moment) {
  return halvane::time::isoformat(std::chrono::floor<std::chrono::seconds>(moment));
}

// Three numbers and an optional build: "X.Y.Z" or "X.Y.Z-bN", in ASCII digits, nothing around them.
std::optional<std::vector<std::string>> release_parts(const std::string& text) {
  std::vector<std::string> parts(1);
  std::size_t i = 0;
  for (; i < text.size() && parts.size() <= 3; ++i) {
    const char c = text[i];
    if (halvane::text::ascii::is_digit(c)) {
      parts.back() += c;
    } else if (c == '.' && parts.size() < 3 && !parts.back().empty()) {
      parts.emplace_back();
    } else {
      break;
    }
  }
  if (parts.size() != 3 || parts.back().empty()) return std::nullopt;
  if (i == text.size()) return parts;
  if (text.compare(i, 2, "-b") != 0 || i + 2 == text.size()) return std::nullopt;
  for (std::size_t k = i + 2; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
  }
  return parts;
}

// Compares two runs of decimal digits as the numbers they write, however long.
int compare_numbers(std::string a, std::string b) {
  a.erase(0, std::min(a.find_first_not_of('0'), a.size()));
  b.erase(0, std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

void print_lines(const std::vector<Line>& lines) {
  std::string text;
  for (const auto& [label, value] : lines) text += cli::status_line(label, value) + "\n";
  cli::write_out(text);
}

}  // namespace

std::optional<credential::Credential> enrolled(const config::AgentConfig& config) {
  auto held = credential::read_credential(config.state_dir);
  if (!held) cli::write_err(std::string(cli::messages::NOT_ENROLLED).append("\n"));
  return held;
}

int status_unenrolled(const config::AgentConfig& config, const platform::Platform& platform) {
  const Instant now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  if (const auto shown = claim::shown_claim(config.state_dir, now)) {
    cli::write_out(claim::claim_block(shown->code) + "\n");
    print_lines({{"Code valid until", to_second(shown->expires_at)}, {"Server", config.server}});
  } else {
    enrolled(config);
  }
  std::vector<Line> measured;
  for (auto& line : capabilities::lines(capabilities::measure(config, platform))) measured.push_back(std::move(line));
  print_lines(measured);
  return 1;
}

bool newer_release(const Json& offered, std::string_view mine) {
  if (!offered.is_string()) return false;
  const auto theirs = release_parts(offered.get<std::string>());
  const auto ours = release_parts(std::string(mine));
  if (!theirs || !ours) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    const int order = compare_numbers((*theirs)[i], (*ours)[i]);
    if (order != 0) return order > 0;
  }
  return false;
}

std::vector<Line> status_lines(const config::AgentConfig& config, const credential::Credential& credential,
                               const StatusFacts& facts, Instant now, std::string_view service_hint,
                               const capabilities::Capabilities& measured, std::string_view version) {
  const auto last_contact = shown(facts.last_contact);
  std::string state;
  if (facts.revoked.is_string() && facts.revoked.get<std::string>() == credential.prefix()) {
    state = "revoked: the server no longer knows this hub; enrol it again";
  } else if (last_contact) {
    const Instant contact = halvane::time::parse_instant(facts.last_contact);
    state = now - contact <= std::chrono::seconds(300) ? "online" : "offline";
  } else {
    state = "never in touch";
  }

  std::string sync = "never";
  if (facts.last_sync) {
    char skew[64];
    std::snprintf(skew, sizeof skew, "%+.1f", facts.last_sync->skew_s);
    sync = to_second(facts.last_sync->wall) + " (skew " + skew + " s)";
  }

  const auto issued = std::chrono::floor<std::chrono::days>(credential.issued_at());
  const std::string issued_day = halvane::time::utc_text(issued).substr(0, 10);

  std::vector<Line> lines = {
      {"Home", credential.home_name() + " (" + credential.home_id().text() + ")"},
      {"Credential", credential.prefix() + "\u2026 issued " + issued_day},
      {"Server", config.server},
      {"State", state},
      {"Last contact", last_contact.value_or("never")},
      {"Last clock sync", sync},
      {"Serving since", shown(facts.serving_since).value_or("not yet: the server still fires every moment")},
      {"Cached until", shown(facts.cached_until).value_or("nothing cached")},
      {"Service", std::string(service_hint)},
  };
  for (auto& line : capabilities::lines(measured)) lines.push_back(std::move(line));
  if (newer_release(facts.latest_version, version)) {
    lines.emplace_back("Update available", facts.latest_version.get<std::string>());
  }
  return lines;
}

halvane::async::Awaitable<int> status(const config::AgentConfig& config, const platform::Platform& platform,
                                      credential::Credential credential) {
  credential::ensure_state_dir(config.state_dir);
  // Only read: a look at the hub writes nothing to its store and never waits for the disk.
  store::Store store = co_await store::Store::open_to_read(config.state_dir / std::string(store::STORE_FILE));
  StatusFacts facts;
  // Every fact in one trip to the store's worker: a person waits for each trip.
  auto reads = [&]() -> halvane::async::Awaitable<void> {
    std::vector<std::string> keys = {std::string(LAST_CONTACT), std::string(store::LAST_SYNC_KEY),
                                     std::string(CACHED_UNTIL), std::string(SERVING_SINCE),
                                     std::string(REVOKED),      std::string(LATEST_VERSION)};
    std::vector<Json> values = co_await store.get_facts(std::move(keys));
    facts.last_contact = std::move(values[0]);
    facts.last_sync = store::last_sync_of(values[1]);
    facts.cached_until = std::move(values[2]);
    facts.serving_since = std::move(values[3]);
    facts.revoked = std::move(values[4]);
    facts.latest_version = std::move(values[5]);
  };
  // Named first: a capturing lambda made inside a co_await expression is destroyed twice by g++ 12.
  halvane::async::Cleanup close_store = [&store] { return store.close(); };
  co_await halvane::async::co_finally(reads(), std::move(close_store));
  const Instant now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  auto job = [&config, &platform] { return capabilities::measure(config, platform); };
  // A person waits for this too.
  const capabilities::Capabilities measured =
      co_await halvane::async::offload(std::move(job), halvane::async::WorkerPool::at_hand);
  const auto lines = status_lines(config, credential, facts, now, platform.service_hint(), measured, version());
  print_lines(lines);
  co_return 0;
}

}  // namespace halvane_agent::commands
