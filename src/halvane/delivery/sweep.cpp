#include "halvane/delivery/sweep.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>
#include <unordered_set>
#include <utility>

#include "halvane/delivery/airplay/info.h"
#include "halvane/delivery/cast/sender.h"
#include "halvane/logging.h"
#include "halvane/net/reach.h"
#include "halvane/redact.h"
#include "halvane/text/ascii.h"
#include "halvane/text/text.h"

namespace halvane::delivery {
namespace {

using log = logging::ModuleLogger<"halvane.delivery.sweep">;

std::uint64_t address_count(const net::Network& network) { return std::uint64_t{1} << network.host_bits(); }

// The host addresses of the networks in order, each once at its first place, leaving out what a sweep must
// never ask: the service's own reach, and the public internet (a home's speakers are never there).
std::vector<std::string> host_addresses(const std::vector<net::Network>& subnets) {
  std::vector<std::string> addresses;
  std::unordered_set<std::string> seen;
  for (const net::Network& network : subnets) {
    const std::uint64_t count = address_count(network);
    // IPv4 leaves out the network and broadcast addresses, IPv6 the subnet-router anycast address; the two
    // smallest networks of each family are all hosts.
    std::uint64_t first = 1;
    std::uint64_t end = network.family() == net::Family::v4 ? count - 1 : count;
    if (count <= 2) {
      first = 0;
      end = count;
    }
    for (std::uint64_t offset = first; offset < end; ++offset) {
      const net::Address address = network.at(offset);
      if (is_internal(address) || is_public(address)) continue;
      std::string text = address.text();
      if (seen.insert(text).second) addresses.push_back(std::move(text));
    }
  }
  return addresses;
}

async::Awaitable<std::optional<Candidate>> ask_airplay(const std::string& address) {
  try {
    co_return co_await airplay::candidate(address, {.timeout_s = AIRPLAY_TIMEOUT_S});
  } catch (const airplay::InfoRefusedError&) {
    // A receiver that will not say who it is cannot be told from any other; adding it by its address says why.
    co_return std::nullopt;
  }
}

async::Awaitable<std::optional<Candidate>> ask_cast(const std::string& address) {
  try {
    co_return co_await cast::describe(address, CAST_TIMEOUT_S);
  } catch (const std::exception& error) {  // Cancelled is no std::exception and passes
    log().debug("delivery.sweep.cast_failed", {{"address", address}, {"error", logging::failure_text(error)}});
    co_return std::nullopt;
  }
}

using Ask = async::Awaitable<std::optional<Candidate>> (*)(const std::string&);

// One platform's questions: SWEEP_CONCURRENCY askers, each taking the next address not asked yet, so that the
// addresses are asked in the order of the list and only the questions under way are made (a question made ahead of
// its turn holds its frame and its buffers while it waits). Only the answers found are kept, each with the place of
// its address: most addresses of a network answer nothing, and a place held for each would cost a sweep of a /24 a
// candidate's room 254 times over.
using Found = std::vector<std::pair<std::size_t, Candidate>>;

async::Awaitable<Found> ask_all(const std::vector<std::string>& addresses, Ask ask) {
  Found found;
  std::size_t next = 0;  // the askers share the loop's thread
  auto asker = [&]() -> async::Awaitable<void> {
    while (next < addresses.size()) {
      const std::size_t index = next++;
      if (auto answer = co_await ask(addresses[index])) found.emplace_back(index, std::move(*answer));
    }
  };
  std::vector<async::Awaitable<void>> askers;
  for (std::size_t i = 0; i < std::min(SWEEP_CONCURRENCY, addresses.size()); ++i) askers.push_back(asker());
  co_await async::when_all(std::move(askers));
  co_return found;  // in the order answers came
}

bool shares_identity(const Candidate& a, const Candidate& b) {
  if (a.platform != b.platform) return false;
  const auto names = identities(a);
  for (const std::string& name : identities(b)) {
    if (names.contains(name)) return true;
  }
  return false;
}

}  // namespace

std::vector<net::Network> networks(const std::vector<std::string>& subnets) {
  std::vector<net::Network> out;
  out.reserve(subnets.size());
  for (const std::string& text : subnets) {
    auto network = net::Network::parse(text);
    if (!network) throw ValueError(text::repr(text) + " does not appear to be an IPv4 or IPv6 network");
    out.push_back(*network);
  }
  return out;
}

async::Awaitable<SweepResult> sweep(std::vector<net::Network> subnets, std::vector<std::string> platforms) {
  for (const net::Network& network : subnets) {
    if (network.host_bits() > 10) {
      throw ValueError("a sweep covers at most " + std::to_string(SWEEP_MAX_NETWORK_ADDRESSES) +
                       " addresses of one network; " + network.text() + " has more");
    }
  }
  const std::vector<std::string> addresses = host_addresses(subnets);
  const bool airplay = std::ranges::find(platforms, "airplay") != platforms.end();
  const bool cast = std::ranges::find(platforms, "cast") != platforms.end();

  // The two platforms are asked side by side, at most SWEEP_CONCURRENCY questions of each under way at once.
  std::vector<async::Awaitable<Found>> platforms_asked;
  if (airplay) platforms_asked.push_back(ask_all(addresses, ask_airplay));
  if (cast) platforms_asked.push_back(ask_all(addresses, ask_cast));
  std::vector<Found> answers = co_await async::when_all(std::move(platforms_asked));

  // Address by address, AirPlay's answer before Cast's: a stable sort of AirPlay's answers followed by Cast's.
  Found all;
  for (Found& platform : answers) std::ranges::move(platform, std::back_inserter(all));
  std::ranges::stable_sort(all, {}, &Found::value_type::first);
  SweepResult result{.candidates = {}, .probed = addresses};
  for (auto& entry : all) result.candidates.push_back(std::move(entry.second));
  json::Json swept = json::Json::array();
  for (const net::Network& network : subnets) swept.push_back(network.text());
  log().info("delivery.sweep.done",
             {{"subnets", std::move(swept)}, {"asked", addresses.size()}, {"found", result.candidates.size()}});
  co_return result;
}

async::Awaitable<SweepResult> sweep(std::vector<net::Network> subnets) {
  std::vector<std::string> both{"airplay", "cast"};
  return sweep(std::move(subnets), std::move(both));
}

std::set<std::string> identities(const Candidate& candidate) {
  std::vector<std::string> raw{candidate.identifier};
  for (const char* key : {"deviceid", "pi"}) {
    if (const std::string* value = candidate.capabilities.txt(key)) raw.push_back(*value);
  }
  std::set<std::string> names;
  for (const std::string& name : raw) {
    // The address is compared before trimming: an identifier that is only the address says nothing.
    if (name.empty() || name == candidate.address) continue;
    std::string name_form = text::ascii::lower(text::strip(name));
    if (!name_form.empty()) names.insert(std::move(name_form));
  }
  return names;
}

bool same_device(std::string_view platform, std::string_view identifier, const Candidate& candidate) {
  if (candidate.platform != platform) return false;
  return identities(candidate).contains(text::ascii::lower(text::strip(identifier)));
}

std::vector<Candidate> merged(const std::vector<Candidate>& heard, const std::vector<Candidate>& swept) {
  std::vector<const Candidate*> remaining;
  for (const Candidate& entry : swept) remaining.push_back(&entry);
  std::vector<Candidate> result;
  for (const Candidate& entry : heard) {
    auto match =
        std::ranges::find_if(remaining, [&](const Candidate* other) { return shares_identity(entry, *other); });
    if (match == remaining.end()) {
      result.push_back(entry);
    } else {
      result.push_back(**match);
      remaining.erase(match);
    }
  }
  for (const Candidate* entry : remaining) {
    const bool listed =
        std::ranges::any_of(result, [&](const Candidate& kept) { return shares_identity(kept, *entry); });
    if (!listed) result.push_back(*entry);
  }
  return result;
}

}  // namespace halvane::delivery
