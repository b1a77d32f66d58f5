// Our HomeKit accessory server as a bridge drives it, through the narrow interface of bridge_driver.h. The driver
// serves on a loop the program lends it (or one of its own, which no thread runs until the program runs it) and
// owns its queue of blocking steps for the hub's worker pool, the persisted state, the bridge accessory with its
// bridged accessories, the HAP server and the mDNS announcement. All of it is touched only on the loop, except the
// steps marked thread-safe, which workers call.
//
// The surface, in the order a bridge uses it:
//  1. Driver(DriverOptions): address to announce (or none), address to listen on, TCP port, state file, setup
//     code ("XXX-XX-XXX"), an mDNS responder or none (the driver then makes its own), the program's loop or
//     none (the driver's own); loop().
//  2. state(): setup id (set before add_bridge), setup code (replaceable; binds the next pair-setup),
//     paired(), paired_controllers() and remove_paired_controller(id), port(), address(), accessories_hash().
//  3. make_bridge(display name) (accessories.h): set_info, accessories() by aid, add_accessory, and
//     on_setup_message(hook), called at start while unpaired.
//  4. Accessory(driver, display name, aid): set_info, add_service(name), get_characteristic(name) /
//     restrict_values(name, valid values), set_value (notifies subscribers), on_write(hook) (called on the loop
//     with what a controller wrote).
//  5. add_bridge(): reads the state file back when it exists (key pair and pairings kept), else writes a new
//     one, owner-only.
//  6. start(): listens, then announces; throws on failure; mdns_service_info() is still null when the failure
//     came before listening.
//  7. set_proof_guard(guard): every pair-setup proof passes the guard (CountedVerifier); setup_srp_verifier()
//     is overridable and makes the SRP verifier of each pair-setup.
//  8. accessories_hash() of what is shown now; config_changed() (moves the configuration number; blocking);
//     persist() (blocking); update_advertisement() (blocking).
//  9. http_server(): connections() by peer, each closable; stop(), a plain call on the loop.
// 10. stop(): stops announcing (goodbye) and serving. It neither stops the loop nor waits for blocking steps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "halvane/async/async.h"
#include "halvane/homekit/accessories.h"
#include "halvane/homekit/bridge_driver.h"
#include "halvane/homekit/bridge_loop.h"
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
  Bytes setup_code;  // ASCII; never logged nor shown
  std::shared_ptr<Advertiser> advertiser;
  // How many of the driver's blocking steps run at once, each on a worker the store and the firer share. One by
  // default: the pairing writes take one lock anyway, and so the steps never hold more than one of those workers.
  std::size_t workers = 1;
  // How long a controller connection may leave its answers unread once they pass the server's small bound
  // (while they do, nothing more is read from it); then it is closed.
  std::chrono::milliseconds unread_limit{10000};
  // The program's loop to serve on instead of one of the driver's own. Its owner runs and stops it, and runs it
  // no more once the driver is gone.
  std::shared_ptr<BridgeLoop> loop;
};

class Driver : public BridgeDriver {
 public:
  explicit Driver(DriverOptions options);
  ~Driver() override;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  BridgeLoop& loop() noexcept { return *loop_; }
  State& state() noexcept { return state_; }
  const State& state() const noexcept { return state_; }
  Bridge* bridge() noexcept { return bridge_.get(); }

  // ---- the narrow interface ----
  void set_setup_id(const std::string& setup_id) override { state_.set_setup_id(setup_id); }
  void set_setup_code(const Bytes& code) override { state_.set_setup_code(std::string(code.begin(), code.end())); }
  bool paired() const override { return state_.paired(); }
  std::vector<std::string> paired_controllers() const override;
  // Also closes the sessions of every controller the removal took.
  void remove_paired_controller(const std::string& id) override;
  // The port served once listening, the one asked for before.
  std::uint16_t port() const override;
  std::string address() const override { return state_.address(); }
  void set_stored_accessories_hash(const std::string& hash) override { state_.set_accessories_hash(hash); }
  // The bridge accessory, once per driver.
  Bridge& make_bridge(const std::string& name) override;
  std::shared_ptr<BridgedAccessory> make_accessory(const std::string& name, std::int64_t aid) override;
  void add_bridge() override;
  void set_proof_guard(ProofGuard guard) override { guard_ = std::move(guard); }
  void close_connections() override;
  bool announcement_made() const override { return service_info_.has_value(); }
  void stop_server() override;

  async::Awaitable<void> start() override;
  const ServiceInfo* mdns_service_info() const noexcept { return service_info_ ? &*service_info_ : nullptr; }

  // The verifier of one pair-setup: SRP with the setup code, behind the proof guard when one is set.
  virtual std::unique_ptr<SetupVerifier> setup_srp_verifier();

  // SHA-512 (hex) of the database without values: it moves only when what a controller caches changes.
  std::string accessories_hash() const override;
  // Thread-safe and blocking: move the configuration number, persist, update the announcement.
  void config_changed() override;
  void persist() override;
  void update_advertisement() override;

  HapServer* http_server() noexcept { return server_.get(); }
  std::chrono::milliseconds unread_limit() const noexcept { return options_.unread_limit; }

  async::Awaitable<void> stop() override;

  // For the server and the accessories, on the loop.
  Pairing& pairing() noexcept { return pairing_; }
  void notify(int aid, int iid, const Value& value, const void* except);
  // Runs a blocking step on a worker without waiting; dropped once the driver is being destroyed, which waits for
  // the steps running then.
  void in_worker(std::function<void()> job);
  // Saves the state on a worker without waiting, once a controller was told its pairings changed. A save that no
  // worker has begun when the driver is destroyed is made there: dropped, it would lose a pairing the controller
  // counts on.
  void persist_pairings();
  // The announcement's records as they should be now (TXT from the state). Thread-safe.
  ServiceInfo service_info() const;

 private:
  std::shared_ptr<BridgeLoop> loop_;  // first: outlives every coroutine frame that refers to the members below
  async::JobQueue jobs_;  // before options_, from which it is made
  DriverOptions options_;
  State state_;
  Pairing pairing_;
  std::shared_ptr<Bridge> bridge_;
  std::string display_name_;
  bool bridge_added_ = false;
  std::unique_ptr<HapServer> server_;
  std::shared_ptr<Advertiser> advertiser_;
  std::optional<ServiceInfo> service_info_;
  ProofGuard guard_;
  std::mutex persist_mutex_;
  std::atomic<bool> unsaved_pairings_{false};  // persist_pairings asked, and no save has begun since
};

// Builds our accessory server from its options, as a bridge's driver factory does.
using DriverFactory = std::function<std::unique_ptr<BridgeDriver>(DriverOptions options)>;
std::unique_ptr<BridgeDriver> make_driver(DriverOptions options);

}  // namespace halvane::homekit
