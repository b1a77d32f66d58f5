#include "halvane/net/vetting.h"

#include <utility>

#include "halvane/error_types.h"
#include "halvane/net/reach.h"
#include "halvane/net/sockets.h"

namespace halvane::net {
namespace {

std::string_view strip_brackets(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return host;
}

std::vector<net::Address> addresses_of(std::string_view host, const Resolver& resolver) {
  if (auto literal = net::Address::parse(strip_brackets(host))) return {*literal};
  std::vector<std::string> answers;
  try {
    answers = resolver ? resolver(std::string(host)) : system_resolve(std::string(host));
  } catch (const OSError&) {
    return {};  // the name did not resolve: nothing to judge, nothing to connect to
  }
  std::vector<net::Address> out;
  out.reserve(answers.size());
  for (const auto& text : answers) {
    if (auto address = net::Address::parse(text)) out.push_back(std::move(*address));
  }
  return out;
}

}  // namespace

std::vector<std::string> system_resolve(const std::string& host) {
  std::vector<net::Resolved> found;
  try {
    found = net::resolve_tcp(host, "443");
  } catch (const net::ResolveError& error) {
    throw OSError(std::string("cannot resolve a host name: ") + (error.system_error() ? "system error" : error.what()));
  }
  std::vector<std::string> texts;
  texts.reserve(found.size());
  for (net::Resolved& answer : found) texts.push_back(std::move(answer.address));
  return texts;
}

Vetted vetted(std::optional<std::string_view> host, const VetOptions& options) {
  Vetted result;
  if (!host || host->empty()) return result;
  result.addresses = addresses_of(*host, options.resolver);
  for (const auto& address : result.addresses) {
    if (is_internal(address)) {
      result.internal = address;
      break;
    }
  }
  if (options.public_only) {
    for (const auto& address : result.addresses) {
      if (!is_public(address)) {
        result.not_public = address;
        break;
      }
    }
  }
  return result;
}

std::optional<std::string> internal_address(std::optional<std::string_view> host, const Resolver& resolver) {
  auto judged = vetted(host, {.public_only = false, .resolver = resolver});
  if (!judged.internal) return std::nullopt;
  return judged.internal->text();
}

HalvaneError lan_not_served(std::optional<json::Json> details) {
  return HalvaneError(ErrorCode::LAN_NOT_SERVED, std::string(LAN_NOT_SERVED_MESSAGE), 403, std::nullopt,
                      std::move(details), false);
}

}  // namespace halvane::net
