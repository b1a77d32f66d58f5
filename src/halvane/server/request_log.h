// The server's request middleware: one log line per request, and one request id carried from end to end. An
// inbound "X-Request-Id" is honoured when it is well formed, else a fresh id is made; the id is bound into the
// logging context for every line logged while the request runs, left on the request's state for the error
// handlers, and echoed in the answer's "X-Request-Id". Each request is also counted by its route's pattern into
// the application's request-metrics store, when it has one. The line replaces the web server's access log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "halvane/server/web.h"

namespace halvane::server {

class RequestLogMiddleware : public Middleware {
 public:
  // A high-resolution monotonic clock; tests give their own.
  using Clock = std::function<std::chrono::nanoseconds()>;
  explicit RequestLogMiddleware(Clock clock = {});

  Response dispatch(Request& request, const Next& call_next) override;

 private:
  void log(Request& request, int status, std::chrono::nanoseconds started, const std::string& request_id);
  void count(const Request& request, int status, std::int64_t duration_ms);

  Clock clock_;
  // Set by the first fault in counting, so that a broken store costs one warning, not one per request.
  std::atomic<bool> count_failed_{false};
};

}  // namespace halvane::server
