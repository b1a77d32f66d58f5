#include "halvane/net/address.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "halvane/text/hex.h"
#include "halvane/text/number.h"

namespace halvane::net {
namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Four decimal parts, each 0..255 in one to three ASCII digits with no leading zero: no shorthand (127.1), no
// octal (010) or hex (0x7f) parts, which some resolvers would read as other addresses.
std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  auto parts = split(text, '.');
  if (parts.size() != 4) return std::nullopt;
  std::uint32_t value = 0;
  for (auto part : parts) {
    if (part.empty() || part.size() > 3) return std::nullopt;
    if (part.size() > 1 && part[0] == '0') return std::nullopt;
    const auto octet = text::parse_integer<std::uint8_t>(part);
    if (!octet) return std::nullopt;
    value = (value << 8) | *octet;
  }
  return value;
}

// The address part of an IPv6 literal (zone already taken off) as eight 16-bit groups. A dotted IPv4 tail
// stands for the last two groups.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6_groups(std::string_view text) {
  std::vector<std::string> parts;
  for (auto part : split(text, ':')) parts.emplace_back(part);
  if (parts.size() < 3) return std::nullopt;  // the shortest literal, "::", has three parts
  if (parts.back().find('.') != std::string::npos) {
    auto v4 = parse_ipv4(parts.back());
    if (!v4) return std::nullopt;
    parts.pop_back();
    for (std::uint32_t half : {*v4 >> 16, *v4 & 0xffffU}) {
      std::string group;
      text::hex::append(group, half, 4);
      parts.push_back(group);
    }
  }
  if (parts.size() > 9) return std::nullopt;

  // At most one empty part between the first and the last: that is the "::".
  std::optional<std::size_t> skip;
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    if (!parts[i].empty()) continue;
    if (skip) return std::nullopt;
    skip = i;
  }

  std::size_t lead = parts.size();
  std::size_t trail = 0;
  if (skip) {
    lead = *skip;
    trail = parts.size() - *skip - 1;
    if (parts.front().empty() && --lead != 0) return std::nullopt;  // a leading ":" only as part of "::"
    if (parts.back().empty() && --trail != 0) return std::nullopt;  // a trailing ":" only as part of "::"
    if (lead + trail > 7) return std::nullopt;                      // "::" stands for at least one group
  } else if (parts.size() != 8 || parts.front().empty() || parts.back().empty()) {
    return std::nullopt;
  }

  auto group_of = [](const std::string& part) -> std::optional<std::uint16_t> {
    if (part.size() > 4) return std::nullopt;
    return text::parse_integer<std::uint16_t>(part, 16);
  };

  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < lead; ++i) {
    auto g = group_of(parts[i]);
    if (!g) return std::nullopt;
    groups[i] = *g;
  }
  for (std::size_t i = 0; i < trail; ++i) {
    auto g = group_of(parts[parts.size() - trail + i]);
    if (!g) return std::nullopt;
    groups[8 - trail + i] = *g;
  }
  return groups;
}

void put_decimal(std::string& out, unsigned value) { out += std::to_string(value); }

std::string ipv4_text(std::uint32_t value) {
  std::string out;
  out.reserve(15);
  for (int shift = 24; shift >= 0; shift -= 8) {
    put_decimal(out, (value >> shift) & 0xff);
    if (shift) out += '.';
  }
  return out;
}

struct Mask {
  std::uint64_t high;
  std::uint64_t low;
};

// The prefix mask over the 128-bit representation (an IPv4 mask sits in the low 32 bits).
Mask prefix_mask(Family family, int prefix) {
  if (family == Family::v4) {
    std::uint64_t m = prefix == 0 ? 0 : (0xffffffffULL << (32 - prefix)) & 0xffffffffULL;
    return {0, m};
  }
  if (prefix == 0) return {0, 0};
  if (prefix <= 64) return {~0ULL << (64 - prefix), 0};
  if (prefix == 128) return {~0ULL, ~0ULL};
  return {~0ULL, ~0ULL << (128 - prefix)};
}

Mask host_mask(Family family, int prefix) {
  Mask m = prefix_mask(family, prefix);
  if (family == Family::v4) return {0, ~m.low & 0xffffffffULL};
  return {~m.high, ~m.low};
}

// A prefix as one or more ASCII digits (leading zeros allowed); -1 when it is none or beyond `longest`.
int parse_prefix_digits(std::string_view text, int longest) {
  const auto value = text::parse_integer<unsigned>(text);
  if (!value || *value > static_cast<unsigned>(longest)) return -1;
  return static_cast<int>(*value);
}

// Length of the run of ones from the top of a 32-bit mask, or -1 when the ones are not contiguous from there.
int leading_ones_prefix(std::uint32_t mask) {
  int ones = 0;
  while (ones < 32 && (mask & (0x80000000U >> ones))) ++ones;
  std::uint32_t expected = ones == 0 ? 0 : ~0U << (32 - ones);
  return mask == expected ? ones : -1;
}

}  // namespace

Address Address::v4(std::uint32_t value) {
  Address a;
  a.family_ = Family::v4;
  a.low_ = value;
  return a;
}

Address Address::v6(std::uint64_t high, std::uint64_t low, std::string zone) {
  Address a;
  a.family_ = Family::v6;
  a.high_ = high;
  a.low_ = low;
  a.zone_ = std::move(zone);
  return a;
}

Address Address::v6(const std::array<std::uint8_t, 16>& bytes, std::string zone) {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  for (int i = 0; i < 8; ++i) high = (high << 8) | bytes[static_cast<std::size_t>(i)];
  for (int i = 8; i < 16; ++i) low = (low << 8) | bytes[static_cast<std::size_t>(i)];
  return v6(high, low, std::move(zone));
}

std::optional<Address> Address::parse(std::string_view text) {
  if (text.find('/') != std::string_view::npos) return std::nullopt;
  if (text.find(':') == std::string_view::npos) {
    auto value = parse_ipv4(text);
    if (!value) return std::nullopt;
    return v4(*value);
  }
  std::string zone;
  std::size_t percent = text.find('%');
  if (percent != std::string_view::npos) {
    std::string_view z = text.substr(percent + 1);
    if (z.empty() || z.find('%') != std::string_view::npos) return std::nullopt;
    zone.assign(z);
    text = text.substr(0, percent);
  }
  auto groups = parse_ipv6_groups(text);
  if (!groups) return std::nullopt;
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  for (int i = 0; i < 4; ++i) high = (high << 16) | (*groups)[static_cast<std::size_t>(i)];
  for (int i = 4; i < 8; ++i) low = (low << 16) | (*groups)[static_cast<std::size_t>(i)];
  return v6(high, low, std::move(zone));
}

std::array<std::uint8_t, 16> Address::bytes16() const {
  std::array<std::uint8_t, 16> out{};
  if (is_v4()) {
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(low_ >> (24 - 8 * i));
    return out;
  }
  for (int i = 0; i < 8; ++i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(high_ >> (56 - 8 * i));
    out[static_cast<std::size_t>(i + 8)] = static_cast<std::uint8_t>(low_ >> (56 - 8 * i));
  }
  return out;
}

Address Address::without_zone() const {
  Address a = *this;
  a.zone_.clear();
  return a;
}

std::optional<Address> Address::ipv4_mapped() const {
  if (is_v6() && high_ == 0 && (low_ >> 32) == 0xffff) return v4(v4_value());
  return std::nullopt;
}

std::string Address::text() const {
  if (is_v4()) return ipv4_text(v4_value());
  std::string out;
  if (auto mapped = ipv4_mapped()) {
    out = "::ffff:" + ipv4_text(mapped->v4_value());
  } else {
    std::array<std::uint16_t, 8> groups{};
    for (int i = 0; i < 4; ++i) {
      groups[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(high_ >> (48 - 16 * i));
      groups[static_cast<std::size_t>(i + 4)] = static_cast<std::uint16_t>(low_ >> (48 - 16 * i));
    }
    // The longest run of two or more zero groups, the leftmost on a tie.
    int best_start = -1;
    int best_length = 1;
    for (int i = 0; i < 8;) {
      if (groups[static_cast<std::size_t>(i)] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && groups[static_cast<std::size_t>(j)] == 0) ++j;
      if (j - i > best_length) {
        best_start = i;
        best_length = j - i;
      }
      i = j;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == best_start) {
        out += "::";
        i += best_length - 1;
        continue;
      }
      if (!out.empty() && out.back() != ':') out += ':';
      out += text::hex::number(groups[static_cast<std::size_t>(i)]);
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

std::strong_ordering operator<=>(const Address& a, const Address& b) {
  if (auto c = a.family_ <=> b.family_; c != 0) return c;
  if (auto c = a.high_ <=> b.high_; c != 0) return c;
  if (auto c = a.low_ <=> b.low_; c != 0) return c;
  return a.zone_ <=> b.zone_;
}

std::optional<Network> Network::of(const Address& address, int prefix, bool strict) {
  if (prefix < 0 || prefix > address.bit_length()) return std::nullopt;
  Mask m = prefix_mask(address.family(), prefix);
  std::uint64_t high = address.high() & m.high;
  std::uint64_t low = address.low() & m.low;
  if (strict && (high != address.high() || low != address.low())) return std::nullopt;
  Network n;
  n.address_ = address.is_v4() ? Address::v4(static_cast<std::uint32_t>(low)) : Address::v6(high, low, address.zone());
  n.prefix_ = prefix;
  return n;
}

std::optional<Network> Network::parse(std::string_view text, bool strict) {
  std::size_t slash = text.find('/');
  std::string_view address_text = text.substr(0, slash);
  auto address = Address::parse(address_text);
  if (!address) return std::nullopt;
  int prefix = address->bit_length();
  if (slash != std::string_view::npos) {
    std::string_view prefix_text = text.substr(slash + 1);
    if (prefix_text.find('/') != std::string_view::npos) return std::nullopt;
    prefix = parse_prefix_digits(prefix_text, address->bit_length());
    if (prefix < 0 && address->is_v4()) {
      // An IPv4 prefix may also be written as a netmask (ones from the top) or a host mask (ones from the
      // bottom); a netmask reading wins, so 0.0.0.0 is /0 and 255.255.255.255 is /32.
      if (auto mask = parse_ipv4(prefix_text)) {
        prefix = leading_ones_prefix(*mask);
        if (prefix < 0) prefix = leading_ones_prefix(~*mask);
      }
    }
    if (prefix < 0) return std::nullopt;
  }
  return of(*address, prefix, strict);
}

Address Network::netmask() const {
  Mask m = prefix_mask(family(), prefix_);
  return family() == Family::v4 ? Address::v4(static_cast<std::uint32_t>(m.low)) : Address::v6(m.high, m.low);
}

Address Network::hostmask() const {
  Mask m = host_mask(family(), prefix_);
  return family() == Family::v4 ? Address::v4(static_cast<std::uint32_t>(m.low)) : Address::v6(m.high, m.low);
}

Address Network::last() const {
  Mask h = host_mask(family(), prefix_);
  if (family() == Family::v4) return Address::v4(static_cast<std::uint32_t>(address_.low() | h.low));
  return Address::v6(address_.high() | h.high, address_.low() | h.low, address_.zone());
}

Address Network::at(std::uint64_t offset) const {
  Mask h = host_mask(family(), prefix_);
  std::uint64_t low = address_.low() | (offset & h.low);
  if (family() == Family::v4) return Address::v4(static_cast<std::uint32_t>(low));
  return Address::v6(address_.high(), low, address_.zone());
}

bool Network::contains(const Address& address) const {
  if (address.family() != family()) return false;
  Mask m = prefix_mask(family(), prefix_);
  return (address.high() & m.high) == address_.high() && (address.low() & m.low) == address_.low();
}

bool Network::contains(const Network& other) const {
  return other.family() == family() && other.prefix_ >= prefix_ && contains(other.address_);
}

bool Network::overlaps(const Network& other) const {
  if (other.family() != family()) return false;
  return other.contains(first()) || other.contains(last()) || contains(other.first()) || contains(other.last());
}

std::string Network::text() const { return address_.text() + "/" + std::to_string(prefix_); }

std::strong_ordering operator<=>(const Network& a, const Network& b) {
  if (auto c = a.address_ <=> b.address_; c != 0) return c;
  return a.prefix_ <=> b.prefix_;
}

}  // namespace halvane::net
