/*
 * Turns an exception raised while serving a request into the HTTP answer the client sees.
 * install_error_handlers registers the five handlers, and the application then picks one by
 * exception type and placement. The in-chain handlers just build the error envelope, because
 * middleware still runs over their answer. The two outside it write a log line and attach the
 * security headers and request id themselves, since the middleware has unwound by then.
 */
#include "halvane/server/error_handlers.h"

#include <exception>
#include <memory>
#include <optional>

#include "halvane/errors.h"
#include "halvane/logging.h"
#include "halvane/redact.h"
#include "halvane/server/envelope.h"

namespace halvane::server {
namespace {

// The adjacent literals join into one value, so each piece but the last must end in "; ". Keep
// frame-ancestors in step with X-Frame-Options below.
constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: https://maps.googleapis.com; connect-src 'self'; worker-src 'self'; "
    "frame-ancestors 'none'; base-uri 'self'; form-action 'self'; object-src 'none'";

constexpr std::string_view BUSY_MESSAGE = "The service is busy; try again in a moment";
constexpr std::string_view VALIDATION_MESSAGE = "The request did not validate";
constexpr std::string_view UNEXPECTED_MESSAGE = "Internal error; quote request id ";
constexpr std::string_view POOL_BACKGROUND = " (Background on this error";

using log = logging::ModuleLogger<"halvane.server.error_handlers">;

// A retry delay is only advertised when it is one a client could honour: a finite number of seconds, not
// negative, and not a boolean (which JSON keeps apart from numbers).
HeaderList retry_after(const HalvaneError& error) {
  if (error.details && error.details->is_object()) {
    auto found = error.details->find("retry_after_s");
    // The negated >= also refuses NaN, which compares false: -0.5 and NaN give no header here,
    // while 0.0 goes on to retry_after_header.
    if (found != error.details->end() && found->is_number_float() && !(found->get<double>() >= 0.0)) return {};
  }
  auto seconds = retry_after_header(error.status, error.details);
  if (!seconds) return {};
  return {{"Retry-After", *seconds}};
}

Response handle_halvane_error(Request& request, const HalvaneError& error) {
  return error_response(error.code, error.message, error.status, request_id_of(request), error.field, error.details,
                        retry_after(error));
}

// The first record alone names the field, by the last element of its location: ["body", "email"]
// gives "email" and ["body", "items", 2] gives "2".
std::optional<std::string> field_of(const std::vector<json::Json>& records) {
  if (records.empty() || !records.front().is_object()) return std::nullopt;
  auto loc = records.front().find("loc");
  if (loc == records.front().end() || !loc->is_array() || loc->empty()) return std::nullopt;
  const json::Json& last = loc->back();
  if (last.is_string()) return last.get<std::string>();
  return json::dumps(last);  // a list index, written in decimal
}

Response handle_validation_error(Request& request, const RequestValidationError& error) {
  // "input" echoes what the client sent (a password, a token) and "ctx" may hold values that do not render.
  json::Json details = json::Json::array();
  for (const auto& record : error.errors) {
    if (!record.is_object()) {
      details.push_back(record);
      continue;
    }
    json::Json kept = json::Json::object();
    for (const auto& [key, value] : record.items()) {
      if (key != "ctx" && key != "input") kept[key] = value;
    }
    details.push_back(std::move(kept));
  }
  return error_response(ErrorCode::VALIDATION_FAILED, VALIDATION_MESSAGE, 422, request_id_of(request),
                        field_of(error.errors), details);
}

Response handle_http_exception(Request& request, const HttpException& error) {
  std::string message;
  // The type test comes first because get_ref throws on a non-string. An absent, empty or
  // structured detail gets the generic text, ending for example in "(HTTP 418)".
  if (error.detail && error.detail->is_string() && !error.detail->get_ref<const std::string&>().empty()) {
    message = error.detail->get<std::string>();
  } else {
    message = "The request could not be served (HTTP " + std::to_string(error.status_code) + ")";
  }
  return error_response(code_for_status(error.status_code), message, error.status_code, request_id_of(request),
                        std::nullopt, std::nullopt, error.headers);
}

Response handle_pool_exhausted(Request& request, const PoolTimeoutError& error) {
  // Fetched once and reused: without a stored id, request_id_of makes a new one on each call, and
  // the log line, header and envelope would disagree.
  const std::string id = request_id_of(request);
  std::string_view detail = error.what();
  // Text such as "limit reached (Background on this error ...)" is logged as "limit reached";
  // without the marker, find gives npos and the whole text stays.
  detail = detail.substr(0, detail.find(POOL_BACKGROUND));
  log().warning("db.pool_exhausted",
                {{"request_id", id},
                 {"method", request.method},
                 {"path", logging::loggable_path(request.path)},
                 {"detail", logging::redact(detail)},
                 {"effect", "answered SERVICE_BUSY; a write may have committed before the wait"},
                 {"fix", "look for requests holding connections for long (the request log's duration_ms)"}});
  HeaderList headers = security_headers(settings_of(request));
  headers.emplace_back("X-Request-Id", id);
  headers.emplace_back("Retry-After", std::to_string(SERVICE_BUSY_RETRY_AFTER_S));
  return error_response(ErrorCode::SERVICE_BUSY, BUSY_MESSAGE, 503, id, std::nullopt,
                        json::Json{{"retry_after_s", SERVICE_BUSY_RETRY_AFTER_S}}, std::move(headers));
}

Response handle_unexpected(Request& request, const std::exception& error) {
  const std::string id = request_id_of(request);
  // The client is told just the request id, while the exception's kind and traceback go to the log
  // under the same id. std::current_exception needs an exception in flight, which holds because
  // Application::handle looks for an answer inside its catch block.
  log().error("unhandled_exception",
              {{"request_id", id},
               {"method", request.method},
               {"path", logging::loggable_path(request.path)},
               {"error", kind_of(error)},
               {"traceback",
                logging::redact(logging::exception_text(std::current_exception(), std::source_location::current()))}});
  HeaderList headers = security_headers(settings_of(request));
  headers.emplace_back("X-Request-Id", id);
  return error_response(ErrorCode::INTERNAL_ERROR, std::string(UNEXPECTED_MESSAGE) + id, 500, id, std::nullopt,
                        std::nullopt, std::move(headers));
}

}  // namespace

// The size is part of the type here and in the header, so adding a row means changing both.
const std::array<std::pair<std::string_view, std::string_view>, 6> SECURITY_HEADERS = {{
    {"Content-Security-Policy", CONTENT_SECURITY_POLICY},
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "strict-origin-when-cross-origin"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
    {"Permissions-Policy",
     "camera=(), microphone=(), payment=(), usb=(), serial=(), hid=(), bluetooth=(), midi=(), "
     "display-capture=(), xr-spatial-tracking=()"},
}};

HeaderList security_headers(const SettingsView* settings) {
  HeaderList headers;
  headers.reserve(SECURITY_HEADERS.size() + 1);
  for (const auto& [name, value] : SECURITY_HEADERS) headers.emplace_back(name, value);
  if (settings != nullptr && settings->served_over_https()) headers.emplace_back("Strict-Transport-Security", HSTS);
  return headers;
}

// The pointer is borrowed from the shared_ptr on the application state, so it must not outlive
// that entry. A request with no application gives null.
const SettingsView* settings_of(const Request& request) {
  if (!request.app) return nullptr;
  const auto* held = request.app->get_if<std::shared_ptr<const SettingsView>>(SETTINGS_KEY);
  return held == nullptr ? nullptr : held->get();
}

std::string request_id_of(const Request& request) {
  if (const auto* id = request.state.get_if<std::string>(REQUEST_ID_KEY)) return *id;
  return logging::new_request_id();
}

void install_error_handlers(Application& app) {
  auto& handlers = app.exception_handlers();
  // Registration order does not decide between a class and its base, as the most derived match
  // wins. Placement does matter: a HalvaneError thrown by a middleware itself misses the in-chain
  // handlers and ends in handle_unexpected as a 500.
  handlers.add<HalvaneError>(Placement::in_chain, handle_halvane_error);
  handlers.add<RequestValidationError>(Placement::in_chain, handle_validation_error);
  handlers.add<HttpException>(Placement::in_chain, handle_http_exception);
  handlers.add<PoolTimeoutError>(Placement::outside_chain, handle_pool_exhausted);
  handlers.add<std::exception>(Placement::outside_chain, handle_unexpected);
}

}  // namespace halvane::server
