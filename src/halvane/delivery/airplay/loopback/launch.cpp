// What a loopback play starts cliairplay with: the token, the interface it binds to, its command line and its
// environment.
#include <algorithm>
#include <array>
#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "halvane/async/async.h"
#include "halvane/delivery/airplay/loopback.h"
#include "halvane/process/process.h"
#include "halvane/random.h"
#include "halvane/text/hex.h"

namespace halvane::delivery::airplay::loopback {

namespace asio = boost::asio;

std::string new_token() {
  std::array<unsigned char, 32> bytes{};
  random_bytes(bytes);
  return text::hex::encode(bytes);
}

std::optional<std::string> outbound_address(std::string_view address) {
  boost::system::error_code error;
  const asio::ip::address remote = asio::ip::make_address(std::string(address), error);
  if (error) return std::nullopt;
  // Connecting a datagram socket only makes the system choose a route and a local address: nothing is sent.
  halvane::async::Loop io;
  asio::ip::udp::socket probe(io);
  probe.open(remote.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), error);
  if (error) return std::nullopt;
  probe.connect(asio::ip::udp::endpoint(remote, ROUTE_PROBE_PORT), error);
  if (error) return std::nullopt;
  const asio::ip::address local = probe.local_endpoint(error).address();
  if (error || local.is_unspecified()) return std::nullopt;
  return local.to_string();
}

std::optional<std::string> interface_for(const std::vector<std::string>& argv) {
  const auto publish = std::find(argv.begin(), argv.end(), "--publish-ip");
  if (publish != argv.end()) {
    if (publish + 1 != argv.end()) return *(publish + 1);
    return std::nullopt;
  }
  if (argv.empty()) return std::nullopt;
  return outbound_address(argv.back());
}

std::vector<std::string> launch_argv(std::vector<std::string> argv, int port,
                                     const std::optional<std::string>& interface) {
  const auto placeholder = std::find(argv.begin(), argv.end(), airplay::LOOPBACK_CMDPIPE);
  // Without a channel it can reach, cliairplay could take no command at all.
  if (placeholder == argv.end()) throw ValueError("a loopback sender command needs its channel placeholder");
  *placeholder = "tcp:" + std::string(LOOPBACK_HOST) + ":" + std::to_string(port);
  if (interface && std::find(argv.begin(), argv.end(), "--if") == argv.end()) {
    argv.insert(argv.begin() + 1, {"--if", *interface});
  }
  return argv;
}

std::vector<std::string> child_environment(const std::string& token) {
  const std::string token_name(TOKEN_VARIABLE);
  std::vector<std::string> entries;
  std::string cygwin;
  for (const std::string& entry : process::environment_entries()) {
    const std::string_view text(entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (name == token_name) continue;
    if (name == "CYGWIN") {
      cygwin = text.size() > name.size() ? std::string(text.substr(name.size() + 1)) : "";
      continue;
    }
    entries.emplace_back(text);
  }
  entries.push_back(token_name + "=" + token);
  entries.push_back("CYGWIN=" + (cygwin.empty() ? std::string("noglob") : cygwin + " noglob"));
  return entries;
}

}  // namespace halvane::delivery::airplay::loopback
