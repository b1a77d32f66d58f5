// The report's single facts and texts: reaching the server, the host name's addresses, the private-address rule
// through which every address of this machine passes before it is reported, the version's parts and the system's
// words.
#include <chrono>

#include "halvane/json/json.h"
#include "halvane/net/address.h"
#include "halvane/net/blocking_socket.h"
#include "halvane/net/sockets.h"
#include "halvane/text/ascii.h"
#include "halvane/text/number.h"
#include "halvane/text/text.h"
#include "halvane_agent/diagnostics.h"

namespace halvane_agent::diagnostics {

namespace {

using halvane::net::Address;
using halvane::net::Network;

// The resolver takes ASCII names only here: a name that would need encoding first is taken as not resolving.
bool resolvable(const std::string& name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\0') return false;
  }
  return true;
}

// One attempt on one resolved address: the local address of a connection made within the limit, else none.
std::optional<std::string> connect_once(const halvane::net::Resolved& peer) {
  halvane::net::BlockingSocket socket(CONNECT_WITHIN_S);
  try {
    socket.connect(peer);
    return socket.local_address();
  } catch (const halvane::net::SocketError&) {
    return std::nullopt;
  }
}

struct Kept {
  Network range;
  std::vector<Network> except;
};

Network network(std::string_view text) { return *Network::parse(text, true); }

// The private, documentation and benchmarking ranges, less the globally reachable exceptions among them.
const std::vector<Kept>& kept_ranges() {
  static const std::vector<Kept> ranges = {
      {network("10.0.0.0/8"), {}},
      {network("172.16.0.0/12"), {}},
      {network("192.168.0.0/16"), {}},
      {network("0.0.0.0/8"), {network("0.0.0.0/32")}},
      {network("192.0.0.0/24"), {network("192.0.0.9/32"), network("192.0.0.10/32")}},
      {network("192.0.2.0/24"), {}},
      {network("198.51.100.0/24"), {}},
      {network("203.0.113.0/24"), {}},
      {network("198.18.0.0/15"), {}},
      {network("fc00::/7"), {}},
      {network("2001::/23"),
       {network("2001:1::1/128"), network("2001:1::2/128"), network("2001:3::/32"), network("2001:4:112::/48"),
        network("2001:20::/28"), network("2001:30::/28")}},
      {network("2001:db8::/32"), {}},
      {network("2002::/16"), {}},
      {network("3fff::/20"), {}},
  };
  return ranges;
}

bool digits(std::string_view text, std::size_t& at, std::size_t fewest, std::size_t most) {
  std::size_t count = 0;
  while (at < text.size() && count < most && halvane::text::ascii::is_digit(text[at])) {
    ++at;
    ++count;
  }
  return count >= fewest && !(at < text.size() && halvane::text::ascii::is_digit(text[at]));
}

}  // namespace

Reach reach_server(const std::string& host, int port) {
  Reach reach;
  if (!resolvable(host)) return reach;
  std::vector<halvane::net::Resolved> entries;
  try {
    entries = halvane::net::resolve_tcp(host, std::to_string(port));
  } catch (const halvane::net::ResolveError&) {
    return reach;
  }
  reach.resolves = true;
  for (std::size_t tried = 0; tried < entries.size() && tried < 2; ++tried) {
    const auto started = std::chrono::steady_clock::now();
    std::optional<std::string> local = connect_once(entries[tried]);
    if (!local) continue;
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
    reach.connect_ms = halvane::json::round_half_even(took.count());
    reach.local_address = std::move(local);
    break;
  }
  return reach;
}

std::vector<std::string> host_addresses() {
  std::vector<std::string> addresses;
  const std::string host = halvane::net::host_name();
  if (!resolvable(host)) return addresses;
  try {
    for (halvane::net::Resolved& entry : halvane::net::resolve_addresses(host)) {
      addresses.push_back(std::move(entry.address));
    }
  } catch (const halvane::net::ResolveError&) {
    // A host name the resolver does not know has no addresses to report.
  }
  return addresses;
}

std::optional<std::string> private_address(std::string_view value) {
  const std::optional<Address> address = Address::parse(value);
  if (!address) return std::nullopt;
  for (const Kept& kept : kept_ranges()) {
    if (!kept.range.contains(*address)) continue;
    for (const Network& except : kept.except) {
      if (except.contains(*address)) return std::nullopt;
    }
    return address->text();
  }
  return std::nullopt;
}

std::pair<std::optional<std::string>, std::optional<std::int64_t>> version_parts(std::string_view version) {
  const std::pair<std::optional<std::string>, std::optional<std::int64_t>> none;
  std::size_t at = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (at >= version.size() || version[at] != '.') return none;
      ++at;
    }
    if (!digits(version, at, 1, 4)) return none;
  }
  const std::string release(version.substr(0, at));
  if (at == version.size()) return {release, std::nullopt};
  if (version[at] == '-' || version[at] == '.') ++at;
  if (at >= version.size() || version[at] != 'b') return none;
  ++at;
  const std::size_t build_at = at;
  if (at >= version.size() || version[at] == '0' || !digits(version, at, 1, 5) || at != version.size()) return none;
  return {release, *halvane::text::parse_integer<long long>(version.substr(build_at))};
}

std::optional<std::string> word(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  // The printable code points, each as its own bytes; a byte that is not UTF-8 counts as a lone surrogate would
  // (not printable).
  std::vector<std::string_view> kept;
  const std::string_view text = *value;
  for (std::size_t at = 0; at < text.size();) {
    const halvane::text::Utf8Step step = halvane::text::decode_step(text, at);
    if (step.valid && halvane::text::is_printable(step.code_point)) kept.push_back(text.substr(at, step.length));
    at += step.length;
  }
  // Folded: the pieces between runs of spaces, joined by one space; then cut to WORD_MAX code points.
  std::vector<std::string_view> folded;
  bool space = true;  // at the start, and after a space: leading and repeated spaces go
  for (const std::string_view piece : kept) {
    const bool is_space = piece == " ";
    if (is_space && space) continue;
    folded.push_back(piece);
    space = is_space;
  }
  if (!folded.empty() && folded.back() == " ") folded.pop_back();
  if (folded.size() > WORD_MAX) folded.resize(WORD_MAX);
  if (folded.empty()) return std::nullopt;
  std::string out;
  for (const std::string_view piece : folded) out += piece;
  return out;
}

}  // namespace halvane_agent::diagnostics
