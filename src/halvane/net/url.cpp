#include "halvane/net/url.h"

#include <algorithm>
#include <iterator>

#include "halvane/net/address.h"
#include "halvane/text/ascii.h"
#include "halvane/text/number.h"
#include "halvane/text/text.h"

namespace halvane::net {
namespace {

using text::ascii::is_digit;
using text::ascii::is_hex_digit;
using text::ascii::is_letter;

// Code points whose compatibility (NFKC) form holds "/", "?", "#", "@" or ":" (fullwidth and small forms,
// "a/c", "c/o" and their kin, "::=", "??" and the like), in ascending order.
constexpr char32_t kHidesDelimiter[] = {0x2047, 0x2048, 0x2049, 0x2100, 0x2101, 0x2105, 0x2106, 0x2a74, 0xfe13, 0xfe16,
                                        0xfe55, 0xfe56, 0xfe5f, 0xfe6b, 0xff03, 0xff0f, 0xff1a, 0xff1f, 0xff20};

// True when some code point of the UTF-8 text would turn into a delimiter under compatibility normalisation.
bool hides_delimiter(std::string_view location) {
  for (std::size_t at = 0; at < location.size();) {
    const text::Utf8Step step = text::decode_step(location, at);
    if (step.valid && std::binary_search(std::begin(kHidesDelimiter), std::end(kHidesDelimiter), step.code_point)) {
      return true;
    }
    at += step.length;
  }
  return false;
}

// What may stand between brackets: an IPv6 address (a zone allowed) or "v", hex digits, "." and more.
bool bracketable_host(std::string_view host) {
  if (!host.empty() && host[0] == 'v') {
    std::size_t i = 1;
    while (i < host.size() && is_hex_digit(host[i])) ++i;
    return i > 1 && i < host.size() && host[i] == '.' && i + 1 < host.size();
  }
  auto address = Address::parse(host);
  return address && address->is_v6();
}

std::string_view after_last_at(std::string_view location) {
  std::size_t at = location.rfind('@');
  return at == std::string_view::npos ? location : location.substr(at + 1);
}

bool brackets_ok(std::string_view location) {
  bool open = location.find('[') != std::string_view::npos;
  bool close = location.find(']') != std::string_view::npos;
  if (open != close) return false;
  if (!open) return true;
  std::string_view host_and_port = after_last_at(location);
  std::size_t bracket = host_and_port.find('[');
  std::string_view host;
  if (bracket != std::string_view::npos) {
    if (bracket != 0) return false;  // nothing may stand before the bracket
    std::string_view inside = host_and_port.substr(1);
    std::size_t end = inside.find(']');
    host = inside.substr(0, end);
    std::string_view after = end == std::string_view::npos ? std::string_view() : inside.substr(end + 1);
    if (!after.empty() && after[0] != ':') return false;
  } else {
    host = host_and_port.substr(0, host_and_port.find(':'));
  }
  return bracketable_host(host);
}

std::optional<int> parse_port(std::string_view text, bool& ok) {
  ok = true;
  if (text.empty()) return std::nullopt;
  // No sign, and nothing beyond 65535: from_chars reads neither into this type.
  const auto value = text::parse_integer<std::uint16_t>(text);
  ok = value.has_value();
  if (!value) return std::nullopt;
  return static_cast<int>(*value);
}

// The text as it is split: tabs and line ends dropped wherever they are, and what leads up to the first character
// above a space.
std::string cleaned(std::string_view input) {
  std::string text;
  text.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\r' && c != '\n') text += c;
  }
  std::size_t lead = 0;
  while (lead < text.size() && static_cast<unsigned char>(text[lead]) <= 0x20) ++lead;
  return text.substr(lead);
}

// Where the scheme of a cleaned text ends (its ":"), or npos when the text does not start with one.
std::size_t scheme_end(std::string_view rest) {
  std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 && is_letter(rest[0]) &&
      std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon),
                  [](char c) { return is_letter(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; })) {
    return colon;
  }
  return std::string_view::npos;
}

}  // namespace

std::string url_scheme(std::string_view input) {
  const std::string text = cleaned(input);
  const std::size_t colon = scheme_end(text);
  return colon == std::string_view::npos ? std::string() : text::ascii::lower(std::string_view(text).substr(0, colon));
}

namespace {

// The scheme, the location after "//", the fragment after "#", the query after "?" and the path between them.
UrlParts components_of(std::string_view rest) {
  UrlParts parts;
  if (std::size_t colon = scheme_end(rest); colon != std::string_view::npos) {
    parts.scheme = text::ascii::lower(rest.substr(0, colon));
    rest = rest.substr(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    std::string_view after = rest.substr(2);
    std::size_t end = after.find_first_of("/?#");
    parts.location = std::string(after.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  }
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  parts.path = std::string(rest);
  return parts;
}

// The user and password before the location's last "@", the first ":" between them.
void read_userinfo(std::string_view location, UrlParts& parts) {
  if (std::size_t at = location.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = location.substr(0, at);
    std::size_t c = userinfo.find(':');
    parts.user = std::string(userinfo.substr(0, c));
    if (c != std::string_view::npos) parts.password = std::string(userinfo.substr(c + 1));
  }
}

struct HostAndPort {
  std::string_view host;
  std::string_view port;
};

// The host (inside its brackets, when it has them) and the port after its ":", as written.
HostAndPort host_and_port_of(std::string_view host_and_port) {
  HostAndPort split;
  if (std::size_t bracket = host_and_port.find('['); bracket != std::string_view::npos) {
    std::string_view inside = host_and_port.substr(bracket + 1);
    std::size_t end = inside.find(']');
    split.host = inside.substr(0, end);
    if (end != std::string_view::npos) {
      std::string_view after = inside.substr(end + 1);
      std::size_t c = after.find(':');
      if (c != std::string_view::npos) split.port = after.substr(c + 1);
    }
  } else {
    std::size_t c = host_and_port.find(':');
    split.host = host_and_port.substr(0, c);
    if (c != std::string_view::npos) split.port = host_and_port.substr(c + 1);
  }
  return split;
}

}  // namespace

std::optional<UrlParts> split_url(std::string_view input) {
  const std::string text = cleaned(input);
  UrlParts parts = components_of(text);
  if (!parts.location) return parts;
  std::string_view location = *parts.location;
  if (!brackets_ok(location)) return std::nullopt;
  if (hides_delimiter(location)) return std::nullopt;

  read_userinfo(location, parts);
  const HostAndPort split = host_and_port_of(after_last_at(location));
  if (!split.host.empty()) {
    std::size_t percent = split.host.find('%');
    parts.host = text::ascii::lower(split.host.substr(0, percent));
    if (percent != std::string_view::npos) *parts.host += std::string(split.host.substr(percent));
  }
  bool port_ok = true;
  parts.port = parse_port(split.port, port_ok);
  if (!port_ok) return std::nullopt;
  return parts;
}

}  // namespace halvane::net
