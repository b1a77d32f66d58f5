// Splitting an address of the server into scheme, user, password, host, port, path, query and fragment, by the
// generic URL syntax with the checks the settings reader relies on: brackets only around an IPv6 (or future)
// host, ports of ASCII digits up to 65535, and no location whose compatibility form would hide a delimiter.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvane::net {

struct UrlParts {
  std::string scheme;                     // lower case; "" when there is none
  std::optional<std::string> location;    // what follows "//", when the text has one
  std::optional<std::string> user;        // before the first ":" of the part before the last "@"
  std::optional<std::string> password;    // after that ":", when there is one
  std::optional<std::string> host;        // lower case without brackets, a zone keeping its case; none if empty
  std::optional<int> port;                // none when absent or empty
  std::string path;
  std::optional<std::string> query;       // present (perhaps empty) exactly when the text has a "?"
  std::optional<std::string> fragment;    // present (perhaps empty) exactly when the text has a "#"
  friend bool operator==(const UrlParts&, const UrlParts&) = default;
};

// Nullopt when the text cannot be split: unbalanced or misplaced brackets, a bracketed host that is neither an
// IPv6 address nor "v<hex>.<something>", an IPv4 address in brackets, a location that compatibility
// normalisation would give a "/", "?", "#", "@" or ":", or a port that is not ASCII digits up to 65535.
std::optional<UrlParts> split_url(std::string_view text);

// The scheme split_url would give `text` (lower case; "" when there is none), even for a text it cannot split.
std::string url_scheme(std::string_view text);

}  // namespace halvane::net
