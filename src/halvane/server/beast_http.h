// The web layer's requests and answers to and from Beast's HTTP messages, for a transport built on Beast.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "halvane/server/web.h"

namespace halvane::server {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;
using BeastResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Method, path and query split from the target, every header in its order, the body. State stays empty.
Request from_beast(const BeastRequest& message);

// The status, the headers in their order, "Content-Type" when the answer has one, the body and its length,
// for a client that spoke HTTP/`version` (11 for 1.1).
BeastResponse to_beast(const Response& response, unsigned version = 11);

}  // namespace halvane::server
