#include "halvane_agent/trust.h"

#include <string>

namespace halvane_agent::trust {

bool has_key(std::string_view server_key) { return !server_key.empty(); }

bool trusted(std::string_view server_key, const halvane::json::Json& payload, std::optional<std::string_view> signature,
             const halvane::signing::Purpose& purpose) {
  if (!has_key(server_key)) return false;
  // Nothing to decode: an unsigned answer is simply not trusted.
  if (!signature || signature->empty()) return false;
  return halvane::signing::verify(server_key, payload, halvane::json::Json(std::string(*signature)), purpose);
}

bool has_key() { return has_key(SERVER_PUBLIC_KEY); }

bool trusted(const halvane::json::Json& payload, std::optional<std::string_view> signature,
             const halvane::signing::Purpose& purpose) {
  return trusted(SERVER_PUBLIC_KEY, payload, signature, purpose);
}

}  // namespace halvane_agent::trust
