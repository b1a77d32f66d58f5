// Our HomeKit accessory server as the bridge drives it. The driver owns its own event loop (which no thread
// runs until the program runs it) or serves on one the program lends it, a worker pool for blocking steps, the persisted state, the bridge accessory
// with its bridged accessories, the HAP server and the mDNS announcement. All of it is touched only on the
// loop, except the steps marked thread-safe, which workers call.
//
// The surface, in the order a bridge uses it:
//  1. Driver(DriverOptions): address to announce (or none), address to listen on, TCP port, state file, setup
//     code ("XXX-XX-XXX"), an mDNS responder or none (the driver then makes its own), an io_context of the
//     program's to serve on or none (the driver's own loop); loop(), executor().
//  2. state(): setup id (set before add_accessory), setup code (replaceable; binds the next pair-setup),
//     paired(), paired_clients() and remove_paired_client(id), port(), address(), accessories_hash().
//  3. Bridge(driver, display name) (accessories.h): set_info_service, accessories() by aid, add_accessory,
//     and setup_message(), called at start while unpaired, which a bridge may override.
//  4. Accessory(driver, display name, aid): set_info_service, add_preload_service(name),
//     get_characteristic(name) / configure_char(name, valid values), set_value (notifies subscribers),
//     setter_callback (called on the loop with what a controller wrote).
//  5. add_accessory(bridge): reads the state file back when it exists (key pair and pairings kept), else
//     writes a new one, owner-only.
//  6. async_start(): listens, then announces; throws on failure; mdns_service_info() is still null when the
//     failure came before listening.
//  7. setup_srp_verifier(): overridable, makes the SRP verifier of each pair-setup.
//  8. accessories_hash() of what is shown now; config_changed() (moves the configuration number; blocking);
//     persist() (blocking); update_advertisement() (blocking).
//  9. http_server(): connections() by peer, each closable; stop(), a plain call on the loop.
// 10. async_stop(): stops announcing (goodbye) and serving. It neither stops the loop nor waits for workers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "halvane/async/async.h"
#include "halvane/homekit/accessories.h"
#include "halvane/homekit/loop.h"
#include "halvane/homekit/mdns_responder.h"
#include "halvane/homekit/pairing.h"
#include "halvane/homekit/server.h"
#include "halvane/homekit/state.h"

namespace halvane::homekit {

struct DriverOptions {
  std::optional<std::string> advertised_address;  // the address put in the announcement; none: this host's
  std::string listen_address = "0.0.0.0";
  std::uint16_t port = 51826;
  std::filesystem::path state_file;
  std::string setup_code;  // never logged nor shown
  std::shared_ptr<Advertiser> advertiser;
  std::size_t workers = 4;
  // How long a controller connection may leave its answers unread once they pass the server's small bound
  // (while they do, nothing more is read from it); then it is closed.
  std::chrono::milliseconds unread_limit{10000};
  // An io_context to serve on instead of a loop of the driver's own. Its owner runs and stops it, runs it no more
  // once the driver is gone, and destroys it after the driver.
  boost::asio::io_context* context = nullptr;
};

class Driver {
 public:
  explicit Driver(DriverOptions options);
  virtual ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  Loop& loop() noexcept { return *loop_; }
  Executor& executor() noexcept { return *executor_; }
  State& state() noexcept { return state_; }
  const State& state() const noexcept { return state_; }
  Bridge* bridge() noexcept { return bridge_.get(); }

  void add_accessory(std::shared_ptr<Bridge> bridge);

  async::Awaitable<void> async_start();
  const ServiceInfo* mdns_service_info() const noexcept { return service_info_ ? &*service_info_ : nullptr; }

  virtual std::unique_ptr<SetupVerifier> setup_srp_verifier();

  // SHA-512 (hex) of the database without values: it moves only when what a controller caches changes.
  std::string accessories_hash() const;
  // Thread-safe and blocking: move the configuration number, persist, update the announcement.
  void config_changed();
  void persist();
  void update_advertisement();

  HapServer* http_server() noexcept { return server_.get(); }
  std::chrono::milliseconds unread_limit() const noexcept { return options_.unread_limit; }

  async::Awaitable<void> async_stop();

  // For the server and the accessories, on the loop.
  Pairing& pairing() noexcept { return pairing_; }
  void notify(int aid, int iid, const Value& value, const void* except);
  // Runs a blocking step on a worker without waiting; dropped once the pool is shut down.
  void in_worker(std::function<void()> job);
  // The announcement's records as they should be now (TXT from the state). Thread-safe.
  ServiceInfo service_info() const;

 private:
  std::unique_ptr<Loop> loop_;  // first: outlives every coroutine frame that refers to the members below
  std::unique_ptr<Executor> executor_;
  DriverOptions options_;
  State state_;
  Pairing pairing_;
  std::shared_ptr<Bridge> bridge_;
  std::string display_name_;
  std::unique_ptr<HapServer> server_;
  std::shared_ptr<Advertiser> advertiser_;
  std::optional<ServiceInfo> service_info_;
  std::mutex persist_mutex_;
};

}  // namespace halvane::homekit
