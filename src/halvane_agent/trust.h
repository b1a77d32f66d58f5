// The one key the hub trusts: the public half of the key the server signs its schedules with, built in so that a
// schedule kept on disk can be checked offline. The module only answers whether the server signed something;
// what an unsigned answer means is its caller's decision.
#pragma once

#include <optional>
#include <string_view>

#include "halvane/json/json.h"
#include "halvane/signing.h"
#include "halvane_build/builtin_key.h"

namespace halvane_agent::trust {

// The server's Ed25519 public key as one-line base64 text, or empty when this build carries no key. Its form is
// not checked: a malformed key still counts as a key, and then nothing is trusted.
inline constexpr std::string_view SERVER_PUBLIC_KEY = halvane_build::BUILTIN_SERVER_PUBLIC_KEY;

// Whether this build carries a key at all.
bool has_key();

// Whether `signature` (base64 text, or absent) is the server's signature of `payload` for `purpose`. Never throws
// for a bad signature, payload or purpose: each answers false, as does everything when the build has no key.
bool trusted(const halvane::json::Json& payload, std::optional<std::string_view> signature,
             const halvane::signing::Purpose& purpose);

// The same two answers for a build whose key text is `server_key`; the two above use SERVER_PUBLIC_KEY. They let
// a build with no key, or a malformed one, be examined without being built.
bool has_key(std::string_view server_key);
bool trusted(std::string_view server_key, const halvane::json::Json& payload, std::optional<std::string_view> signature,
             const halvane::signing::Purpose& purpose);

}  // namespace halvane_agent::trust
