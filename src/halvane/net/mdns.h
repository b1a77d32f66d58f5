// The DNS message codec of multicast DNS, shared by discovery (the querier) and by our own announcements: names
// with compression, questions with the unicast-response bit, and the records mDNS service discovery uses
// (PTR, SRV, TXT, A, AAAA, NSEC; anything else kept as opaque data) with the cache-flush bit. Packets come from
// anyone on the LAN, so decoding trusts nothing: packet, label and name sizes are capped, a compression pointer
// must point backwards and the pointers followed for one name are counted and capped. Pure: no sockets here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "halvane/error_types.h"
#include "halvane/net/address.h"

namespace halvane::net::mdns {

inline constexpr std::uint16_t PORT = 5353;
inline constexpr std::string_view GROUP_V4 = "224.0.0.251";
inline constexpr std::size_t MAX_PACKET_BYTES = 9000;  // the largest mDNS message, headers included
inline constexpr std::size_t MAX_LABEL_BYTES = 63;
inline constexpr std::size_t MAX_NAME_BYTES = 255;     // in wire form
inline constexpr int MAX_POINTER_HOPS = 16;            // compression pointers followed for one name

namespace type {
inline constexpr std::uint16_t A = 1;
inline constexpr std::uint16_t PTR = 12;
inline constexpr std::uint16_t TXT = 16;
inline constexpr std::uint16_t AAAA = 28;
inline constexpr std::uint16_t SRV = 33;
inline constexpr std::uint16_t NSEC = 47;
inline constexpr std::uint16_t ANY = 255;
}  // namespace type
inline constexpr std::uint16_t CLASS_IN = 1;
inline constexpr std::uint16_t FLAG_RESPONSE = 0x8000;
inline constexpr std::uint16_t FLAG_AUTHORITATIVE = 0x0400;

// Why a packet is not a DNS message this codec reads (or a message it will not write).
HALVANE_ERROR_KIND(MdnsError, ValueError);

// A domain name as its labels, without the root; labels are raw bytes (an instance label may hold dots).
// Compared ignoring ASCII case, as DNS compares names.
struct Name {
  std::vector<std::string> labels;

  // Splits dotted text at every dot ("_airplay._tcp.local"); a trailing dot is ignored.
  static Name parse(std::string_view dotted);
  // The labels joined by dots, as they are.
  std::string text() const;
  // This name with one more label at its front (an instance name from its service's).
  Name prefixed(std::string label) const;
  bool operator==(const Name& other) const;
};

struct Question {
  Name name;
  std::uint16_t type = type::PTR;
  bool unicast_response = false;  // the QU bit: ask for the answer by unicast
  bool operator==(const Question&) const = default;
};

struct Ptr {
  Name target;
  bool operator==(const Ptr&) const = default;
};
struct Srv {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  Name target;
  bool operator==(const Srv&) const = default;
};
// The character-strings of a TXT record, raw.
struct Txt {
  std::vector<std::string> strings;
  bool operator==(const Txt&) const = default;
};
// An A record (IPv4) or an AAAA record (IPv6), by the address's family.
struct Host {
  Address address;
  bool operator==(const Host&) const = default;
};
struct Nsec {
  Name next;
  std::vector<std::uint16_t> types;  // ascending, each type below 256 (mDNS uses the first window only)
  bool operator==(const Nsec&) const = default;
};
// The record data of any other type, as it came.
struct Opaque {
  std::string bytes;
  bool operator==(const Opaque&) const = default;
};
using RecordData = std::variant<Ptr, Srv, Txt, Host, Nsec, Opaque>;

struct Record {
  Name name;
  std::uint16_t type = type::PTR;  // for Host: A or AAAA by the family
  bool cache_flush = false;        // the top bit of the class: this record replaces what a cache holds
  std::uint32_t ttl = 120;
  RecordData data;
  bool operator==(const Record&) const = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;
  bool is_response() const { return (flags & FLAG_RESPONSE) != 0; }
  bool operator==(const Message&) const = default;
};

// The wire form, names compressed against every earlier name of the message. Throws MdnsError for a label
// that is empty or too long, a name or a message that is too long, or record data that does not fit its type.
std::string encode(const Message& message);

// Reads one packet. Throws MdnsError for anything malformed or past the limits above; a record of a class other
// than IN is kept (the class is not checked beyond its top bit).
Message decode(std::string_view packet);

// "key=value" strings of a TXT record split at their first "="; a string without one gives the key and an empty
// value; an empty string is passed over. A later repeat of a key is passed over (the first one counts).
std::vector<std::pair<std::string, std::string>> txt_pairs(const Txt& txt);

}  // namespace halvane::net::mdns
