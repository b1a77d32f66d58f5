#include "halvane/config/reader_rules.h"

#include <algorithm>
#include <vector>

#include "halvane/error_types.h"
#include "halvane/fs/durable.h"
#include "halvane/fs/files.h"
#include "halvane/net/reach.h"
#include "halvane/text/text.h"

namespace halvane::config::reading {
namespace {

constexpr const char* ZONE_DIRECTORY = "/usr/share/zoneinfo/";

}  // namespace

std::string_view unstripped(const Environment& environ, std::string_view name) {
  auto found = environ.find(name);
  return found == environ.end() ? std::string_view() : std::string_view(found->second);
}

std::string_view raw(const Environment& environ, std::string_view name) {
  return text::strip(unstripped(environ, name));
}

std::optional<std::string> public_subnet_problem(const net::Network& network) {
  const std::uint64_t count = std::uint64_t{1} << std::min(network.host_bits(), 63);
  for (std::uint64_t offset = 0; offset < count; ++offset) {
    if (net::is_public(network.at(offset))) {
      return network.text() +
             " holds public addresses; only private and unique-local networks are swept for "
             "speakers";
    }
  }
  return std::nullopt;
}

std::optional<std::string> speaker_subnet_problem(std::string_view entry, std::string_view overlap_reason) {
  auto network = net::Network::parse(entry);
  if (!network) return text::repr(entry) + " is not a subnet in CIDR form, such as 192.168.20.0/24";
  if (network->host_bits() > 62 || (std::int64_t{1} << network->host_bits()) > SPEAKER_SUBNET_MAX_ADDRESSES) {
    return network->text() + " is wider than /22; name the speakers' own subnet, such as a /24";
  }
  if (auto internal = net::internal_overlap(*network)) {
    return network->text() + " overlaps " + internal->text() + std::string(overlap_reason);
  }
  return public_subnet_problem(*network);
}

void add(std::vector<ConfigProblem>& problems, std::string_view name, std::string problem, std::string_view status,
         const std::string& fix) {
  problems.push_back(ConfigProblem{std::string(name), std::move(problem), std::string(status), fix});
}

std::size_t length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); at += text::decode_step(text, at).length) ++count;
  return count;
}

bool has_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto step = text::decode_step(text, at);
    if (step.valid && text::is_space(step.code_point)) return true;
    at += step.length;
  }
  return false;
}

bool printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '!' && c <= '~'; });
}

std::string lexical_path(std::string_view path) {
  std::string head;
  if (path.substr(0, 2) == "//" && path.substr(0, 3) != "///") {
    head = "//";
  } else if (!path.empty() && path[0] == '/') {
    head = "/";
  }
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out = head;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::optional<net::UrlParts> split_address(std::string_view text) {
  std::string address(text);
  // A scheme ends at the first ":", whatever the splitter leaves out of the text before it.
  const std::size_t rest = net::url_scheme(address).empty() ? 0 : address.find(':') + 1;
  if (address.compare(rest, 2, "//") == 0) {
    std::size_t begin = rest + 2;
    std::size_t end = std::min(address.find_first_of("/?#", begin), address.size());
    std::size_t host = address.rfind('@', end == begin ? begin : end - 1);
    host = host == std::string::npos || host < begin ? begin : host + 1;
    std::size_t port = address[host] == '[' ? address.find(']', host) : host;
    if (port != std::string::npos && port < end) {
      port = address.find(':', port);
      if (port < end) address.erase(port, end - port);
    }
  }
  return net::split_url(address);
}

bool zone_known(std::string_view name) {
  // A plain relative name inside the database: no climbing out, no empty or "." segment.
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
  for (std::size_t start = 0;;) {
    std::size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // A time-zone file begins with its magic; a directory, a table or anything but a regular file is no zone,
  // and nothing standing there (a FIFO, say) can stall the start.
  try {
    auto start = fs::read_small_file(std::string(ZONE_DIRECTORY) + std::string(name), 4);
    // A zone is named exactly as the database spells it, also where the file system would find it in any case.
    return start && start->substr(0, 4) == "TZif" && fs::spelled_as_stored(ZONE_DIRECTORY, name);
  } catch (const OSError&) {
    return false;
  }
}

}  // namespace halvane::config::reading
