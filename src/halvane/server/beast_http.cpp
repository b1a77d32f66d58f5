/*
 * Copies a Beast request into the web layer's form, and an answer back into a Beast message.
 */
#include "halvane/server/beast_http.h"

#include <string>

namespace halvane::server {

Request from_beast(const BeastRequest& message) {
  Request request;
  request.method = std::string(message.method_string());
  std::string_view target = message.target();
  auto question = target.find('?');
  // Without a "?" the whole target is the path; "/a?b=1?c" splits at the first one, into "/a" and
  // "b=1?c".
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = message.body();
  return request;
}

BeastResponse to_beast(const Response& response, unsigned version) {
  BeastResponse message;
  message.version(version);
  message.result(static_cast<unsigned>(response.status));
  // insert() adds beside a field of the same name, so repeated headers such as Set-Cookie all
  // survive.
  for (const auto& [name, value] : response.headers) message.insert(name, value);
  if (!response.content_type.empty() && !find_header(response.headers, "Content-Type")) {
    message.insert(boost::beast::http::field::content_type, response.content_type);
  }
  message.body() = response.body;
  // Derives Content-Length from the body, which must therefore be set first.
  message.prepare_payload();
  return message;
}

}  // namespace halvane::server
