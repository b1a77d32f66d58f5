// Announcing one DNS-SD service over multicast DNS (the accessory server's `_hap._tcp`): probing for its
// instance name, announcing its records, answering questions for them, announcing again when they change
// (the TXT record carries the configuration number and whether the accessory is paired) and saying goodbye
// (TTL 0) when it stops. It shares port 5353 with any responder the host runs (both ask the system to share
// the port) and hears its own packets over the multicast loop, as peers on this host do. Questions come from
// anyone on the LAN: a packet it cannot read is dropped, and no record goes to the group more than once a
// second, whatever the questions (a flood of them draws at most that). Touched only on its loop; it never blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "halvane/async/async.h"
#include "halvane/net/address.h"
#include "halvane/net/mdns.h"

namespace halvane::homekit {

struct ServiceInfo {
  std::string instance;                 // "Halvane Bridge"
  std::string service = "_hap._tcp.local";
  std::string host;                     // "Halvane-0A1B2C.local"
  std::uint16_t port = 0;
  std::vector<std::string> txt;         // "key=value" strings
  std::vector<net::Address> addresses;  // IPv4 addresses of the host record
  bool operator==(const ServiceInfo&) const = default;
};

// The records of a service as announced: PTR, SRV, TXT and the host's addresses.
std::vector<net::mdns::Record> service_records(const ServiceInfo& info, std::uint32_t ttl);

// What the driver announces through: our responder, or one the program hands in (a test's or a bench's that
// stays off the network).
class Advertiser {
 public:
  virtual ~Advertiser() = default;
  virtual async::Awaitable<void> register_service(ServiceInfo info) = 0;
  virtual void update_service(ServiceInfo info) = 0;
  virtual void unregister_service() = 0;
  virtual void close() = 0;
  virtual const ServiceInfo& info() const = 0;
};

class MdnsResponder : public Advertiser {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  // `now` (the steady clock when empty) spaces the answers a record gets on the group.
  explicit MdnsResponder(boost::asio::io_context& io, Now now = {});
  ~MdnsResponder() override;
  MdnsResponder(const MdnsResponder&) = delete;
  MdnsResponder& operator=(const MdnsResponder&) = delete;

  // Opens the shared socket, probes for the instance name (taking "<name> (2)" and so on while another host
  // answers for it), announces, and answers from then on. A socket that cannot be opened or a group that
  // cannot be reached throws OSError.
  async::Awaitable<void> register_service(ServiceInfo info) override;
  // Announces the new records (the instance name stays the one probed).
  void update_service(ServiceInfo info) override;
  // Sends the goodbye and stops answering.
  void unregister_service() override;
  void close() override;

  // The service as it is announced now (its instance name may have changed while probing).
  const ServiceInfo& info() const override;

 // What the receiving coroutine shares with this handle: it may outlive the handle by one wake-up.
  struct Core;

 private:
  boost::asio::io_context& io_;
  std::shared_ptr<Core> core_;
};

}  // namespace halvane::homekit
