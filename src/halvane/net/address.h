// IP addresses and networks of either family as the hub reads them from settings and judges them: strict
// literals only (no shorthand IPv4, no octal or hex parts, no brackets), one canonical text for each (dotted
// decimal; RFC 5952 for IPv6 with mapped IPv4 addresses written dotted), and the prefix arithmetic that the
// address rules and the subnet sweep need. Plain values: no name resolution, no I/O.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::net {

enum class Family { v4, v6 };

class Address {
 public:
  Address() = default;  // 0.0.0.0

  // From numbers: an IPv4 address from its 32 bits, an IPv6 address from its 16 bytes (network order).
  static Address v4(std::uint32_t value);
  static Address v6(const std::array<std::uint8_t, 16>& bytes, std::string zone = {});
  // An IPv6 address from its top and bottom 64 bits.
  static Address v6(std::uint64_t high, std::uint64_t low, std::string zone = {});

  // Reads an address literal: IPv4 as exactly four decimal parts of one to three digits, no leading zero, each
  // at most 255; IPv6 in any text form of RFC 4291 (a dotted IPv4 tail included), optionally with "%" and a
  // non-empty zone holding no further "%". Nullopt for anything else, brackets and "/" included.
  static std::optional<Address> parse(std::string_view text);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::v4; }
  bool is_v6() const { return family_ == Family::v6; }
  int bit_length() const { return is_v4() ? 32 : 128; }

  // The IPv4 value (for an IPv6 address: its low 32 bits).
  std::uint32_t v4_value() const { return static_cast<std::uint32_t>(low_); }
  // The address as 128 bits; an IPv4 address sits in the low 32 bits of `low`.
  std::uint64_t high() const { return high_; }
  std::uint64_t low() const { return low_; }
  // Network byte order: 4 bytes for IPv4, 16 for IPv6.
  std::array<std::uint8_t, 16> bytes16() const;

  // The zone of an IPv6 address ("" when none; always "" for IPv4).
  const std::string& zone() const { return zone_; }
  Address without_zone() const;

  // The IPv4 address of an IPv4-mapped IPv6 address (::ffff:a.b.c.d), else nullopt.
  std::optional<Address> ipv4_mapped() const;

  // Canonical text: dotted decimal, or RFC 5952 (lower case, longest run of two or more zero groups as "::",
  // the leftmost on a tie; ::ffff:0:0/96 as ::ffff:a.b.c.d), then "%" and the zone when there is one.
  std::string text() const;

  // Family first (IPv4 before IPv6), then the value, then the zone. Tests that must ignore the zone compare
  // without_zone() values.
  friend bool operator==(const Address&, const Address&) = default;
  friend std::strong_ordering operator<=>(const Address& a, const Address& b);

 private:
  Family family_ = Family::v4;
  std::uint64_t high_ = 0;
  std::uint64_t low_ = 0;
  std::string zone_;
};

class Network {
 public:
  Network() = default;  // 0.0.0.0/32

  // The network of `address` with `prefix` bits (0..32 or 0..128). With strict, an address with host bits set
  // is refused; otherwise they are cleared. Nullopt for a prefix out of range.
  static std::optional<Network> of(const Address& address, int prefix, bool strict = false);

  // Reads a network text: an address literal, optionally "/" and a prefix of ASCII digits (leading zeros
  // allowed) or, for IPv4, a netmask (255.255.255.0) or host mask (0.0.0.255). Without "/" it is the one
  // address. Host bits set are cleared, or with strict refused. Nullopt for anything else.
  static std::optional<Network> parse(std::string_view text, bool strict = false);

  Family family() const { return address_.family(); }
  const Address& address() const { return address_; }  // the network address (host bits zero)
  int prefix() const { return prefix_; }
  int host_bits() const { return address_.bit_length() - prefix_; }

  Address netmask() const;
  Address hostmask() const;
  Address first() const { return address_; }
  Address last() const;  // the broadcast address for IPv4
  // The address `offset` places after the network address; offsets past the end wrap within the network.
  Address at(std::uint64_t offset) const;

  // Zones play no part in these tests; an address or network of the other family is never inside.
  bool contains(const Address& address) const;
  bool contains(const Network& other) const;
  bool overlaps(const Network& other) const;

  // Canonical CIDR text: the network address's canonical text, "/", the prefix length in decimal.
  std::string text() const;

  friend bool operator==(const Network&, const Network&) = default;
  friend std::strong_ordering operator<=>(const Network& a, const Network& b);

 private:
  Address address_;
  int prefix_ = 32;
};

}  // namespace halvane::net
