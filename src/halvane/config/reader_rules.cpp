#include "halvane/config/reader_rules.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <vector>

#include "halvane/error_types.h"
#include "halvane/fs/durable.h"
#include "halvane/fs/files.h"
#include "halvane/net/reach.h"
#include "halvane/text/text.h"

namespace halvane::config::reading {
namespace {

// The zero of every run of ten decimal digits (general category Nd, Unicode 14).
constexpr char32_t DECIMAL_ZEROS[] = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,
    0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,
    0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,
    0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0,
    0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60,
    0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0,
};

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

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

int decimal_value(char32_t point) {
  auto after = std::upper_bound(std::begin(DECIMAL_ZEROS), std::end(DECIMAL_ZEROS), point);
  if (after == std::begin(DECIMAL_ZEROS)) return -1;
  char32_t zero = *std::prev(after);
  return point - zero < 10 ? static_cast<int>(point - zero) : -1;
}

std::optional<std::int64_t> general_integer(std::string_view text) {
  std::vector<char32_t> points;
  for (std::size_t at = 0; at < text.size();) {
    auto step = text::decode_step(text, at);
    points.push_back(step.valid ? step.code_point : U'\uFFFD');
    at += step.length;
  }
  std::size_t at = 0;
  bool negative = false;
  if (at < points.size() && (points[at] == '+' || points[at] == '-')) negative = points[at++] == '-';
  if (at == points.size()) return std::nullopt;
  // Far beyond any bound a setting has; a longer number stays there instead of wrapping.
  constexpr std::int64_t LIMIT = 1'000'000'000'000'000;
  std::int64_t number = 0;
  bool digit_before = false;
  for (; at < points.size(); ++at) {
    if (points[at] == '_') {
      if (!digit_before || at + 1 == points.size()) return std::nullopt;
      digit_before = false;
      continue;
    }
    int digit = decimal_value(points[at]);
    if (digit < 0) return std::nullopt;
    number = std::min(number * 10 + digit, LIMIT);
    digit_before = true;
  }
  return negative ? -number : number;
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
