// The small web layer the server's shared code is written against, independent of any web framework: requests
// with headers, method, path, per-request state and the application's state; JSON responses whose headers keep
// their order; exception handlers chosen by the nearest class of what was raised; a chain of middleware; and a
// router that leaves the matched route's pattern on the request. A transport (an HTTP server) turns its own
// messages into these and back; see halvane/server/beast_http.h.
//
// A request is handled synchronously, from the outermost middleware to its answer, on the thread (or in the
// task) that took it: the logging context that the request middleware binds belongs to that thread or task, so
// every line logged while the request runs carries its id and no other request's.
#pragma once

#include <any>
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "halvane/error_types.h"
#include "halvane/json/json.h"
#include "halvane/server/envelope.h"

namespace halvane::server {

// Header names and values in the order they are sent. Names are compared without regard to ASCII case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

bool same_header_name(std::string_view a, std::string_view b) noexcept;
// The value of the first header called `name`, if any.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);
// Replaces the value of the first header called `name` and drops any later ones; appends it when absent.
void set_header(HeaderList& headers, std::string_view name, std::string value);

// Named values of any type, in the order they were first set.
class State {
 public:
  void set(std::string name, std::any value);
  const std::any* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  bool erase(std::string_view name);
  // The value when it is there and holds exactly a T; else null.
  template <class T>
  const T* get_if(std::string_view name) const {
    const std::any* value = find(name);
    return value == nullptr ? nullptr : std::any_cast<T>(value);
  }

 private:
  std::vector<std::pair<std::string, std::any>> values_;
};

// The names under which the application's state keeps what the shared handlers read, and the stored types.
inline constexpr std::string_view SETTINGS_KEY = "settings";                // std::shared_ptr<const SettingsView>
inline constexpr std::string_view REQUEST_METRICS_KEY = "request_metrics";  // std::shared_ptr<RequestMetrics>
// The name under which the per-request state keeps the request's id (a std::string).
inline constexpr std::string_view REQUEST_ID_KEY = "request_id";

// What the error handlers read of the server's settings model; halvane::config::HttpsView implements it over the
// server's Settings (halvane/config/settings.h).
class SettingsView {
 public:
  virtual ~SettingsView() = default;
  // True exactly when the service's public base URL has the scheme "https".
  virtual bool served_over_https() const = 0;
};

// The server's request-metrics store, into which each request is counted by its route's pattern (none for a
// request that no route matched).
class RequestMetrics {
 public:
  virtual ~RequestMetrics() = default;
  virtual void record_route(const std::optional<std::string>& route_template, int status, std::int64_t duration_ms) = 0;
};

struct Request {
  std::string method;
  std::string path;   // the URL's path, without its query
  std::string query;  // what followed "?", without it
  HeaderList headers;
  std::string body;
  State state;                           // per request; shared by the middleware and the handlers
  std::shared_ptr<const State> app;      // the application's state, set when the application takes the request
  std::optional<std::string> route;      // the matched route's pattern, set by the router
  std::map<std::string, std::string> path_params;  // the values of the pattern's {name} segments

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

// An answer: its status, extra headers, media type and body. The error envelope is built as one (envelope.h,
// which also makes the JSON answers), so the error handlers answer with what it gives.
using Response = ErrorResponse;

// ---- The errors the layer itself raises ------------------------------------------------------------------------
// A request that did not validate, with the list of problem records (JSON objects: "loc", "msg", "type" and
// whatever else the validator says, "input" and "ctx" included).
class RequestValidationError : public Error {
 public:
  explicit RequestValidationError(std::vector<json::Json> errors,
                                  std::source_location where = std::source_location::current());
  std::string_view kind() const noexcept override { return "RequestValidationError"; }
  std::vector<json::Json> errors;
};

// An HTTP error answered as it is: a status code, a detail (any JSON value, or none) and headers of its own.
class HttpException : public Error {
 public:
  HttpException(int status_code, std::optional<json::Json> detail = std::nullopt, HeaderList headers = {},
                std::source_location where = std::source_location::current());
  std::string_view kind() const noexcept override { return "HTTPException"; }
  int status_code;
  std::optional<json::Json> detail;
  HeaderList headers;
};

// The database's connection pool had no connection to give within its wait.
class PoolTimeoutError : public Error {
 public:
  using Error::Error;
  std::string_view kind() const noexcept override { return "PoolTimeoutError"; }
};

// ---- Exception handlers -----------------------------------------------------------------------------------------
// Where a handler's answer is made. In the chain: the answer goes back out through every middleware like any
// route's answer. Outside the chain: the error first leaves every middleware, and the answer is sent as it is.
enum class Placement { in_chain, outside_chain };

// Handlers registered per exception class. A raised exception is answered by the handler of the nearest
// registered class it belongs to, so a handler for std::exception answers only what no other handler claims.
// Cancellation is never answered: it is not a std::exception, and answer() lets it through.
class ExceptionHandlers {
 public:
  template <class E>
    requires std::derived_from<E, std::exception>
  using Handler = std::function<Response(Request&, const E&)>;

  // Registers `handler` for class E (again for the same class: the new one replaces the old, in its place).
  // The handler runs inside the catch of E, so std::current_exception() is the error it answers.
  template <class E>
    requires std::derived_from<E, std::exception>
  void add(Placement placement, Handler<E> handler) {
    Entry entry;
    entry.type = std::type_index(typeid(E));
    entry.placement = placement;
    entry.matches = [](const std::exception_ptr& error) {
      try {
        std::rethrow_exception(error);
      } catch (const E&) {
        return true;
      } catch (...) {
        return false;
      }
    };
    // Throwing and catching a pointer tells whether one registered class derives from another.
    entry.throw_pointer = [] { throw static_cast<const E*>(nullptr); };
    entry.is_base_of = [](const std::function<void()>& throw_other) {
      try {
        throw_other();
      } catch (const E*) {
        return true;
      } catch (...) {
        return false;
      }
      return false;
    };
    entry.call = [handler = std::move(handler)](Request& request, const std::exception_ptr& error) {
      try {
        std::rethrow_exception(error);
      } catch (const E& caught) {
        return handler(request, caught);
      }
    };
    add_entry(std::move(entry));
  }

  // The answer of the nearest handler at `placement` for `error`, or none when no handler there claims it.
  // Rethrows a cancellation (and anything that is not a std::exception) instead of answering it.
  std::optional<Response> answer(Placement placement, Request& request, const std::exception_ptr& error) const;

  // The registered classes in registration order, for a reader that wants to see what is installed.
  std::vector<std::type_index> registered() const;

 private:
  struct Entry {
    std::type_index type = std::type_index(typeid(void));
    Placement placement = Placement::in_chain;
    std::function<bool(const std::exception_ptr&)> matches;
    std::function<void()> throw_pointer;
    std::function<bool(const std::function<void()>&)> is_base_of;
    std::function<Response(Request&, const std::exception_ptr&)> call;
  };
  void add_entry(Entry entry);
  std::vector<Entry> entries_;
};

// ---- Middleware, routes, the application -----------------------------------------------------------------------
using Next = std::function<Response(Request&)>;

class Middleware {
 public:
  virtual ~Middleware() = default;
  // Called once per request; call_next(request) runs the rest of the application and answers, or throws.
  virtual Response dispatch(Request& request, const Next& call_next) = 0;
};

using Endpoint = std::function<Response(Request&)>;

// Routes by method and path pattern. A pattern is a path whose segments may be "{name}", which matches one
// non-empty segment. No route for the path: HttpException 404 "Not Found"; a route for the path but not the
// method: 405 "Method Not Allowed" with an "Allow" header.
class Router {
 public:
  void add(std::string method, std::string pattern, Endpoint endpoint);
  Response route(Request& request) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    Endpoint endpoint;
  };
  std::vector<Route> routes_;
};

class Application {
 public:
  Application();

  // The application's state, which every request sees as `request.app`.
  State& state() { return *state_; }
  ExceptionHandlers& exception_handlers() { return handlers_; }
  Router& router() { return router_; }
  // Middleware runs in the order added: the first added is the outermost.
  void add_middleware(std::shared_ptr<Middleware> middleware);

  // Runs the request through the middleware to its route. An error from the route is answered by the nearest
  // in-chain handler, and that answer goes back out through the middleware; an error that leaves the chain is
  // answered by the nearest outside handler. What no handler answers, cancellation included, is rethrown.
  Response handle(Request& request) const;

 private:
  Response run_chain(std::size_t index, Request& request) const;

  std::shared_ptr<State> state_;
  ExceptionHandlers handlers_;
  Router router_;
  std::vector<std::shared_ptr<Middleware>> middleware_;
};

}  // namespace halvane::server
