#include "halvane/net/lookup.h"

#include <boost/asio/ip/address.hpp>

#include "halvane/net/sockets.h"

namespace halvane::net {
namespace {

using boost::asio::ip::tcp;

std::vector<tcp::endpoint> look_up(const std::string& host, std::uint16_t port, const TcpResolver& resolver) {
  std::vector<tcp::endpoint> endpoints;
  const std::string service = std::to_string(port);
  for (const Resolved& answer : resolver ? resolver(host, service) : resolve_tcp(host, service)) {
    boost::system::error_code unreadable;
    const auto address = boost::asio::ip::make_address(answer.address, unreadable);
    if (!unreadable) endpoints.emplace_back(address, answer.port);
  }
  if (endpoints.empty()) throw NoAddressError();
  return endpoints;
}

}  // namespace

async::Awaitable<std::vector<tcp::endpoint>> tcp_endpoints(std::string host, std::uint16_t port, double timeout_s,
                                                           TcpResolver resolver) {
  boost::system::error_code not_literal;
  const auto literal = boost::asio::ip::make_address(host, not_literal);
  if (!not_literal) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  // A named job, not a temporary inside the co_await expression (g++ 12 mishandles such temporaries).
  auto job = [host = std::move(host), port, resolver = std::move(resolver)] { return look_up(host, port, resolver); };
  co_return co_await async::offload(std::move(job), async::WorkerPool::abandonable, timeout_s);
}

}  // namespace halvane::net
