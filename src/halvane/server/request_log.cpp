#include "halvane/server/request_log.h"

#include <memory>
#include <optional>
#include <string>

#include "halvane/async/async.h"
#include "halvane/logging.h"
#include "halvane/redact.h"

namespace halvane::server {
namespace {

// The middleware has a member called log, so its lines go through the logger type itself.
using RequestLogger = logging::ModuleLogger<"halvane.server.request_log">;

std::chrono::nanoseconds steady_now() { return std::chrono::steady_clock::now().time_since_epoch(); }

// Drops everything bound for this request however the request ends, a cancellation included.
struct ContextGuard {
  ContextGuard() = default;
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;
  ~ContextGuard() { logging::clear_context(); }
};

// The status the client is actually answered for an error that leaves the chain: the pool-busy handler
// answers 503, every other ordinary error is answered 500.
int status_for_escaping(const std::exception& error) {
  return dynamic_cast<const PoolTimeoutError*>(&error) != nullptr ? 503 : 500;
}

}  // namespace

RequestLogMiddleware::RequestLogMiddleware(Clock clock) : clock_(clock ? std::move(clock) : Clock(steady_now)) {}

Response RequestLogMiddleware::dispatch(Request& request, const Next& call_next) {
  std::string_view inbound = request.header("x-request-id").value_or("");
  const std::string id = logging::acceptable_request_id(inbound) ? std::string(inbound) : logging::new_request_id();
  ContextGuard guard;
  logging::bind_request_id(id);
  request.state.set(std::string(REQUEST_ID_KEY), id);
  const auto started = clock_();
  Response response;
  try {
    response = call_next(request);
  } catch (const async::Cancelled&) {
    throw;  // a cancelled request writes no line and is not counted
  } catch (const std::exception& error) {
    log(request, status_for_escaping(error), started, id);
    throw;
  }
  log(request, response.status, started, id);
  set_header(response.headers, "X-Request-Id", id);
  return response;
}

void RequestLogMiddleware::log(Request& request, int status, std::chrono::nanoseconds started,
                               const std::string& request_id) {
  const auto elapsed = clock_() - started;
  const std::int64_t duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  RequestLogger().info("request", {{"method", request.method},
                                   {"path", logging::loggable_path(request.path)},
                                   {"status", status},
                                   {"duration_ms", duration_ms},
                                   {"request_id", request_id}});
  count(request, status, duration_ms);
}

void RequestLogMiddleware::count(const Request& request, int status, std::int64_t duration_ms) {
  try {
    if (!request.app) return;
    const auto* store = request.app->get_if<std::shared_ptr<RequestMetrics>>(REQUEST_METRICS_KEY);
    if (store == nullptr || !*store) return;
    (*store)->record_route(request.route, status, duration_ms);
  } catch (const async::Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    // Counting never fails a request; only the first fault is worth a line.
    if (!count_failed_.exchange(true)) RequestLogger().warning("metrics.record_failed", {{"error", kind_of(error)}});
  }
}

}  // namespace halvane::server
