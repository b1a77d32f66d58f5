// An application wired the way the server wires its own: the request middleware outermost, a response
// middleware that puts the security headers on every answer that passes it, and the shared error handlers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "halvane/server/error_handlers.h"
#include "halvane/server/request_log.h"
#include "halvane/server/web.h"

namespace halvane::server::testing {

struct FakeSettings : SettingsView {
  explicit FakeSettings(bool https) : https(https) {}
  bool served_over_https() const override { return https; }
  bool https;
};

// Stands in for the server's own response middleware.
struct SecurityHeaderMiddleware : Middleware {
  Response dispatch(Request& request, const Next& call_next) override {
    Response response = call_next(request);
    for (auto& [name, value] : security_headers(settings_of(request))) set_header(response.headers, name, value);
    return response;
  }
};

inline std::unique_ptr<Application> make_app(std::shared_ptr<const SettingsView> settings = nullptr,
                                             RequestLogMiddleware::Clock clock = {}) {
  auto app = std::make_unique<Application>();
  if (settings) app->state().set(std::string(SETTINGS_KEY), settings);
  app->add_middleware(std::make_shared<RequestLogMiddleware>(std::move(clock)));
  app->add_middleware(std::make_shared<SecurityHeaderMiddleware>());
  install_error_handlers(*app);
  return app;
}

inline Request make_request(std::string method, std::string path, HeaderList headers = {}) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.headers = std::move(headers);
  return r;
}

inline std::vector<std::string> header_names(const HeaderList& headers) {
  std::vector<std::string> names;
  for (const auto& header : headers) names.push_back(header.first);
  return names;
}

inline std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

}  // namespace halvane::server::testing
