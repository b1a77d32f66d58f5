// The small rules every reader of the server's environment shares: taking a value stripped, recording a
// problem, counting characters, the lexical form of a path and the time-zone lookup. The hub's own reader takes
// the speaker subnet rule from here, so this unit is shared code and sees none of the server's settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvane/config/constants.h"
#include "halvane/net/address.h"
#include "halvane/net/url.h"

namespace halvane::config::reading {

// The variable's value with white space stripped at both ends; empty when it is unset.
std::string_view raw(const Environment& environ, std::string_view name);
// The value as it stands, not stripped; empty when it is unset.
std::string_view unstripped(const Environment& environ, std::string_view name);

void add(std::vector<ConfigProblem>& problems, std::string_view name, std::string problem, std::string_view status,
         const std::string& fix);

// Characters (code points; a byte that is not UTF-8 counts as one).
std::size_t length(std::string_view text);
// Any white-space character anywhere in it.
bool has_space(std::string_view text);
// Every character from "!" to "~".
bool printable_ascii(std::string_view text);

// Repeated "/" merged (exactly two leading "/" kept), "." segments and a trailing "/" dropped, ".." kept.
std::string lexical_path(std::string_view path);

// The address split by the generic URL syntax, its port left unexamined (no reader here uses it, and a port
// that is no number does not make an address unreadable). None when the splitter refuses it.
std::optional<net::UrlParts> split_address(std::string_view text);

// Why a speaker sweep would not ask the whole network, or none when it would: a sweep asks only private and
// unique-local addresses (a home's speakers are never on the public internet), so a network holding a public
// address is named with that reason. The network is at most a speaker subnet's width; each address is looked at.
std::optional<std::string> public_subnet_problem(const net::Network& network);

// Why `entry` cannot be swept for speakers, or none when it can: not a subnet in CIDR form, wider than
// SPEAKER_SUBNET_MAX_ADDRESSES, overlapping an internal network ("<network> overlaps <internal>" and then
// `overlap_reason`, which the service and the hub word apart), or holding public addresses. IPv4-mapped networks
// are judged as the IPv4 networks they map.
std::optional<std::string> speaker_subnet_problem(std::string_view entry, std::string_view overlap_reason);

// Whether the system's time-zone database holds a zone of exactly this name.
bool zone_known(std::string_view name);

}  // namespace halvane::config::reading
