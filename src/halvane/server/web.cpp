/*
 * Carries a request through the middleware to the endpoint whose route fits, and turns errors into
 * responses on the way out. Application::handle attaches the shared state and starts run_chain,
 * which calls the middleware in the order added and then the router. Errors from routing or the
 * endpoint are first offered to the in-chain handlers, whose answers return through the
 * middleware. What they leave unanswered unwinds to handle, which tries the outside-chain
 * handlers.
 */
#include "halvane/server/web.h"

#include <algorithm>

#include "halvane/async/async.h"
#include "halvane/text/ascii.h"

namespace halvane::server {
namespace {

// Yields at least one segment: "/" gives [""], "/a/b" gives ["a", "b"] and "/a/" gives ["a", ""],
// so a trailing slash makes a different path.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    segments.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// The size test leaves "{}" a literal segment, since it has no name to bind.
bool is_parameter(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

std::string message_of(int status_code, const std::optional<json::Json>& detail) {
  if (detail && detail->is_string()) return detail->get<std::string>();
  return "HTTP " + std::to_string(status_code);
}

}  // namespace

bool same_header_name(std::string_view a, std::string_view b) noexcept { return text::ascii::iequals(a, b); }

std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (same_header_name(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// Replaces the first match in place and drops later duplicates: setting X-A to 9 in X-A: 1, B: 2,
// x-a: 3 leaves X-A: 9, B: 2.
void set_header(HeaderList& headers, std::string_view name, std::string value) {
  auto first = std::find_if(headers.begin(), headers.end(),
                            [&](const auto& header) { return same_header_name(header.first, name); });
  if (first == headers.end()) {
    headers.emplace_back(std::string(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  headers.erase(std::remove_if(std::next(first), headers.end(),
                               [&](const auto& header) { return same_header_name(header.first, name); }),
                headers.end());
}

// ---- State --------------------------------------------------------------------------------------------------------

void State::set(std::string name, std::any value) {
  // Overwriting keeps names unique, which lets find and erase stop at the first match.
  for (auto& entry : values_) {
    if (entry.first == name) {
      entry.second = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::move(name), std::move(value));
}

const std::any* State::find(std::string_view name) const {
  for (const auto& entry : values_) {
    if (entry.first == name) return &entry.second;
  }
  return nullptr;
}

bool State::erase(std::string_view name) {
  auto found = std::find_if(values_.begin(), values_.end(), [&](const auto& entry) { return entry.first == name; });
  if (found == values_.end()) return false;
  values_.erase(found);
  return true;
}

// ---- Errors -------------------------------------------------------------------------------------------------------

RequestValidationError::RequestValidationError(std::vector<json::Json> errors_, std::source_location where)
    : Error("the request did not validate", where), errors(std::move(errors_)) {}

// The base is initialised before the members, so message_of reads detail_ before it is moved from.
HttpException::HttpException(int status_code_, std::optional<json::Json> detail_, HeaderList headers_,
                             std::source_location where)
    : Error(message_of(status_code_, detail_), where),
      status_code(status_code_),
      detail(std::move(detail_)),
      headers(std::move(headers_)) {}

// ---- Exception handlers -------------------------------------------------------------------------------------------

void ExceptionHandlers::add_entry(Entry entry) {
  // A class has one entry at most. Registering it again replaces its handler and its placement
  // too, so it cannot be answered both in and outside the chain.
  for (auto& existing : entries_) {
    if (existing.type == entry.type) {
      existing = std::move(entry);
      return;
    }
  }
  entries_.push_back(std::move(entry));
}

std::optional<Response> ExceptionHandlers::answer(Placement placement, Request& request,
                                                  const std::exception_ptr& error) const {
  // Only ordinary errors are answered. Cancellation is no std::exception, so no registered class can match
  // it, but it is sent on before any matching is tried, as every catch-all must.
  try {
    std::rethrow_exception(error);
  } catch (const async::Cancelled&) {
    throw;
  } catch (const std::exception&) {
    // answered below
  } catch (...) {
    throw;
  }
  // Keeps the most derived match: with std::exception and PoolTimeoutError both matching, the
  // latter wins whichever was added first. Between unrelated matches the earlier entry stays.
  const Entry* nearest = nullptr;
  for (const auto& entry : entries_) {
    if (entry.placement != placement || !entry.matches(error)) continue;
    if (nearest == nullptr || nearest->is_base_of(entry.throw_pointer)) nearest = &entry;
  }
  if (nearest == nullptr) return std::nullopt;
  return nearest->call(request, error);
}

std::vector<std::type_index> ExceptionHandlers::registered() const {
  std::vector<std::type_index> types;
  for (const auto& entry : entries_) types.push_back(entry.type);
  return types;
}

// ---- Router -------------------------------------------------------------------------------------------------------

void Router::add(std::string method, std::string pattern, Endpoint endpoint) {
  // Must run before pattern is moved into the route below.
  auto segments = split_path(pattern);
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(segments), std::move(endpoint)});
}

Response Router::route(Request& request) const {
  const auto segments = split_path(request.path);
  std::string allowed;
  // The first route that fits path and method wins, so "/items/new" has to be added before
  // "/items/{id}" to be reached under the same method.
  for (const auto& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    std::map<std::string, std::string> params;
    bool fits = true;
    for (std::size_t i = 0; i < segments.size() && fits; ++i) {
      const auto& want = route.segments[i];
      if (is_parameter(want)) {
        fits = !segments[i].empty();
        if (fits) params[want.substr(1, want.size() - 2)] = segments[i];
      } else {
        fits = want == segments[i];
      }
    }
    if (!fits) continue;
    // A wrong method does not end the search, as a later route may share the path. The methods
    // passed over become the Allow header of the 405, for example "GET, POST".
    if (route.method != request.method) {
      if (allowed.find(route.method) == std::string::npos) allowed += (allowed.empty() ? "" : ", ") + route.method;
      continue;
    }
    // Set before the endpoint runs, so the request log can count by pattern even when the endpoint
    // throws.
    request.route = route.pattern;
    request.path_params = std::move(params);
    return route.endpoint(request);
  }
  if (!allowed.empty()) throw HttpException(405, json::Json("Method Not Allowed"), {{"Allow", allowed}});
  throw HttpException(404, json::Json("Not Found"));
}

// ---- Application --------------------------------------------------------------------------------------------------

Application::Application() : state_(std::make_shared<State>()) {}

void Application::add_middleware(std::shared_ptr<Middleware> middleware) {
  middleware_.push_back(std::move(middleware));
}

Response Application::handle(Request& request) const {
  request.app = state_;
  try {
    return run_chain(0, request);
  } catch (const async::Cancelled&) {
    throw;
  } catch (...) {
    // The middleware has already unwound here, so this answer does not pass back through it. With
    // no matching handler the error goes on to the caller.
    if (auto answer = handlers_.answer(Placement::outside_chain, request, std::current_exception())) {
      return std::move(*answer);
    }
    throw;
  }
}

Response Application::run_chain(std::size_t index, Request& request) const {
  if (index < middleware_.size()) {
    // Each middleware receives the rest of the chain as a callable: with two added, index 0 wraps
    // index 1, which wraps the router. A middleware that does not call it ends the request there.
    return middleware_[index]->dispatch(request, [this, index](Request& r) { return run_chain(index + 1, r); });
  }
  try {
    return router_.route(request);
  } catch (const async::Cancelled&) {
    throw;
  } catch (...) {
    if (auto answer = handlers_.answer(Placement::in_chain, request, std::current_exception())) {
      return std::move(*answer);
    }
    throw;
  }
}

}  // namespace halvane::server
