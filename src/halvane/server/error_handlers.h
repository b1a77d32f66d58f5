// How the server answers a failure: the five exception handlers that turn whatever a request raised into the
// one error envelope, and the security headers that every server answer carries. The server's application
// installs the handlers once; nothing here runs in the hub.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "halvane/server/web.h"

namespace halvane::server {

// The value of "Strict-Transport-Security", sent only when the service is served over HTTPS.
inline constexpr std::string_view HSTS = "max-age=31536000; includeSubDomains";

// The six headers every answer carries, in their order.
extern const std::array<std::pair<std::string_view, std::string_view>, 6> SECURITY_HEADERS;

// A fresh copy of SECURITY_HEADERS, with "Strict-Transport-Security" last when `settings` says the service is
// served over HTTPS. The caller may change the copy freely.
HeaderList security_headers(const SettingsView* settings);

// The settings kept on the request's application state under SETTINGS_KEY, or null.
const SettingsView* settings_of(const Request& request);

// The request's id as the request middleware left it on the request's state, or a fresh one (which is not put
// on the request: an error raised before the middleware ran still answers with an id a reader can quote).
std::string request_id_of(const Request& request);

// Registers, in this order: HalvaneError, RequestValidationError and HttpException answered in the chain (their
// answers go back out through the middleware, which adds the security headers and "X-Request-Id"), then
// PoolTimeoutError (503 SERVICE_BUSY) and every other std::exception (500 INTERNAL_ERROR) answered outside it,
// with the security headers and "X-Request-Id" of their own. Cancellation is never answered.
void install_error_handlers(Application& app);

}  // namespace halvane::server
