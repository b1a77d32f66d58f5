// What a HomeKit bridge needs of an accessory server, as a narrow interface: the driver built at each start of
// the bridge, its persisted pairing state, the bridge accessory and the bridged accessories with their one
// characteristic each, the guard on pair-setup proofs, starting and stopping. Our accessory server (driver.h,
// accessories.h) implements it; a test puts a fake behind it. The bridge calls every member on the driver's
// loop, except those marked "any thread" and "blocking" (the latter run on a worker thread while that loop runs).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvane/async/async.h"
#include "halvane/homekit/bytes.h"
#include "halvane/json/json.h"

namespace halvane::homekit {

using json::Json;

// The one characteristic a bridged accessory is about (On, ProgrammableSwitchEvent or OccupancyDetected).
class BridgedCharacteristic {
 public:
  virtual ~BridgedCharacteristic() = default;
  // Changes the value controllers read and notifies the controllers subscribed to it; a value the
  // characteristic cannot take throws ValueError.
  virtual void set_value(const Json& value) = 0;
  virtual Json value() const = 0;
  // Called on the loop with the value each time a paired controller writes the characteristic.
  virtual void on_write(std::function<void(const Json& value)> hook) = 0;
};

// A bridged accessory, built by the driver and not yet bridged.
class BridgedAccessory {
 public:
  virtual ~BridgedAccessory() = default;
  virtual void set_info(const std::string& manufacturer, const std::string& model, const std::string& serial) = 0;
  // Adds the standard service named `service` (its HAP name: "Switch", "StatelessProgrammableSwitch",
  // "OccupancySensor") and answers its characteristic named `characteristic`, restricted to `valid_values`
  // (value name to number) when that is not empty. The characteristic lives as long as the accessory.
  virtual BridgedCharacteristic& add_service(const std::string& service, const std::string& characteristic,
                                             const std::map<std::string, int>& valid_values = {}) = 0;
};

// The bridge accessory (HAP category Bridge) that carries the bridged accessories by aid.
class BridgeAccessory {
 public:
  virtual ~BridgeAccessory() = default;
  virtual void set_info(const std::string& manufacturer, const std::string& model, const std::string& serial) = 0;
  // Bridges an accessory this driver made for `aid`; another driver's, or one made for another aid, throws
  // ValueError.
  virtual void add_accessory(std::shared_ptr<BridgedAccessory> accessory, std::int64_t aid) = 0;
  virtual void remove_accessory(std::int64_t aid) = 0;
  // Called at start while the bridge waits for its first pairing. The server says nothing of its own then: the
  // code is the household's.
  virtual void on_setup_message(std::function<void()> hook) = 0;
};

// The check of one pair-setup proof: the server's own answer (the accessory's proof, or none for a wrong code).
using ProofCheck = std::function<std::optional<Bytes>(const Bytes& proof)>;
// Stands between the server and its check at every pair-setup proof; what it answers is what the server acts
// on (none: the pair-setup is refused). Called on the loop.
using ProofGuard = std::function<std::optional<Bytes>(const Bytes& proof, const ProofCheck& check)>;

class BridgeDriver {
 public:
  virtual ~BridgeDriver() = default;

  // ---- persisted state ----
  virtual void set_setup_id(const std::string& setup_id) = 0;  // before add_bridge
  virtual void set_setup_code(const Bytes& code) = 0;          // binds the next pair-setup
  virtual bool paired() const = 0;                             // any thread
  virtual std::vector<std::string> paired_controllers() const = 0;
  // The server's own removal of one paired controller (which may take others with it).
  virtual void remove_paired_controller(const std::string& id) = 0;
  virtual std::uint16_t port() const = 0;
  virtual std::string address() const = 0;
  virtual std::string accessories_hash() const = 0;  // of what is shown now
  virtual void set_stored_accessories_hash(const std::string& hash) = 0;

  // ---- the accessories ----
  // Builds the bridge accessory named `name` (once per driver); the driver keeps it.
  virtual BridgeAccessory& make_bridge(const std::string& name) = 0;
  virtual std::shared_ptr<BridgedAccessory> make_accessory(const std::string& name, std::int64_t aid) = 0;
  // Adds the bridge to the driver: reads the state file an earlier run left (keys and pairings kept) or writes
  // a new one. The file exists afterwards.
  virtual void add_bridge() = 0;

  // ---- pairing ----
  virtual void set_proof_guard(ProofGuard guard) = 0;
  // Closes every open controller connection.
  virtual void close_connections() = 0;

  // ---- serving ----
  // Listens, then announces; fails on either. announcement_made() tells afterwards whether the failure came after
  // the mDNS service description was made (the server listens) or before it (it does not).
  virtual async::Awaitable<void> start() = 0;
  virtual bool announcement_made() const = 0;
  // Stops announcing (goodbye) and serving.
  virtual async::Awaitable<void> stop() = 0;
  // The HAP server's own stop, a plain call.
  virtual void stop_server() = 0;
  // Moves the configuration number so controllers fetch the accessories again. Blocking.
  virtual void config_changed() = 0;
  // Writes the pairing state file. Blocking, any thread.
  virtual void persist() = 0;
  // Brings the mDNS advertisement up to date (paired flag). Blocking, any thread.
  virtual void update_advertisement() = 0;
};

}  // namespace halvane::homekit
