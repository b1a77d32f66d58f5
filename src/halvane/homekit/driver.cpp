#include "halvane/homekit/driver.h"
#include "halvane/net/interfaces.h"

#include <exception>
#include <utility>

#include "halvane/error_types.h"
#include "halvane/homekit/crypto.h"
#include "halvane/homekit/pairing_guard.h"
#include "halvane/text/base64.h"
#include "halvane/text/hex.h"

namespace halvane::homekit {
namespace {

// The IPv4 addresses of this host to announce: every interface that is up, the loopback only when there is
// nothing else.
std::vector<net::Address> host_addresses() {
  std::vector<net::Address> found;
  std::vector<net::Address> loopback;
  for (const net::InterfaceAddress& entry : net::ipv4_interfaces()) {
    if (!entry.up) continue;
    auto& into = entry.loopback ? loopback : found;
    if (std::find(into.begin(), into.end(), entry.address) == into.end()) into.push_back(entry.address);
  }
  return found.empty() ? loopback : found;
}

// The TXT "sh": base64 of the first four bytes of SHA-512 over the setup id and the device id, by which a
// controller that scanned the setup payload finds this accessory.
std::string setup_hash(const std::string& setup_id, const std::string& device_id) {
  const Bytes digest = sha512(to_bytes(setup_id + device_id));
  return text::base64::encode({digest.data(), 4});
}

}  // namespace

Driver::Driver(DriverOptions options)
    : loop_(options.loop ? options.loop : std::make_shared<BridgeLoop>()),
      jobs_(async::WorkerPool::shared, options.workers),
      options_(std::move(options)),
      state_(options_.advertised_address.value_or(options_.listen_address), options_.port),
      pairing_(state_, [this] { return setup_srp_verifier(); }),
      advertiser_(options_.advertiser) {
  state_.set_setup_code(std::string(options_.setup_code.begin(), options_.setup_code.end()));
  options_.setup_code.clear();
}

Driver::~Driver() {
  server_.reset();
  if (advertiser_ && !options_.advertiser) advertiser_->close();
  // Steps queued here refer to the driver: drop those not started and wait for those running.
  jobs_.close(true);
  if (unsaved_pairings_.exchange(false)) {
    try {
      persist();
    } catch (const std::exception&) {
      // Lost as a worker's failed save would be: nobody is left to hear of it.
    }
  }
}

std::vector<std::string> Driver::paired_controllers() const {
  std::vector<std::string> ids;
  for (const auto& [id, controller] : state_.paired_controllers()) ids.push_back(id);
  return ids;
}

void Driver::remove_paired_controller(const std::string& id) {
  std::vector<std::string> removed = state_.remove_paired_controller(id);
  if (server_) server_->close_controllers(removed);
}

std::uint16_t Driver::port() const { return service_info_ ? service_info_->port : state_.port(); }

Bridge& Driver::make_bridge(const std::string& name) {
  if (bridge_) throw RuntimeError("the driver has its bridge already");
  bridge_ = std::make_shared<Bridge>(*this, name);
  return *bridge_;
}

std::shared_ptr<BridgedAccessory> Driver::make_accessory(const std::string& name, std::int64_t aid) {
  return std::make_shared<Accessory>(*this, name, static_cast<int>(aid));
}

void Driver::add_bridge() {
  if (!bridge_) throw RuntimeError("the driver has no bridge to add");
  state_.load_or_create(options_.state_file);
  display_name_ = bridge_->display_name();
  bridge_added_ = true;
}

void Driver::close_connections() {
  if (!server_) return;
  for (const auto& [peer, connection] : server_->connections()) connection->close();
}

void Driver::stop_server() {
  if (server_) server_->stop();
}

std::unique_ptr<SetupVerifier> Driver::setup_srp_verifier() {
  auto verifier = std::make_unique<SrpSetupVerifier>(state_.setup_code());
  if (!guard_) return verifier;
  return std::make_unique<CountedVerifier>(std::move(verifier), guard_);
}

ServiceInfo Driver::service_info() const {
  ServiceInfo info;
  const std::string device_id = state_.device_id();
  std::string compact;
  for (const char c : device_id) {
    if (c != ':') compact += c;
  }
  info.instance = display_name_;
  info.host = "Halvane-" + compact + ".local";
  info.port = server_ ? server_->port() : options_.port;
  info.txt = {"c#=" + std::to_string(state_.config_version()),
              "ff=0",
              "id=" + device_id,
              "md=" + display_name_,
              "pv=1.1",
              "s#=1",
              std::string("sf=") + (state_.paired() ? "0" : "1"),
              "ci=" + std::to_string(CATEGORY_BRIDGE),
              "sh=" + setup_hash(state_.setup_id(), device_id)};
  if (options_.advertised_address) {
    if (auto address = net::Address::parse(*options_.advertised_address)) info.addresses.push_back(*address);
  } else if (auto address = net::Address::parse(options_.listen_address);
             address && address->is_v4() && address->v4_value() != 0) {
    info.addresses.push_back(*address);
  } else {
    info.addresses = host_addresses();
  }
  return info;
}

async::Awaitable<void> Driver::start() {
  if (!bridge_added_) throw RuntimeError("the driver has no bridge to serve");
  auto server = std::make_unique<HapServer>(loop_->context(), *this);
  server->listen(options_.listen_address, options_.port);
  server_ = std::move(server);
  service_info_ = service_info();
  if (!advertiser_) advertiser_ = std::make_shared<MdnsResponder>(loop_->context());
  auto info = *service_info_;
  co_await advertiser_->register_service(std::move(info));
  service_info_->instance = advertiser_->info().instance;
  if (!state_.paired()) bridge_->setup_message();
}

async::Awaitable<void> Driver::stop() {
  if (advertiser_) {
    advertiser_->unregister_service();
    if (!options_.advertiser) advertiser_->close();
  }
  if (server_) server_->stop();
  co_return;
}

std::string Driver::accessories_hash() const {
  if (!bridge_) return {};
  const Bytes digest = sha512(to_bytes(bridge_->describe_all(false).dump()));
  return text::hex::encode(digest);
}

void Driver::config_changed() {
  state_.increment_config_version();
  persist();
  update_advertisement();
}

void Driver::persist() {
  // Two writers of one file share its staging name.
  std::lock_guard lock(persist_mutex_);
  state_.persist(options_.state_file);
}

void Driver::update_advertisement() {
  try {
    loop_->post([this] {
      if (!service_info_ || !advertiser_) return;
      auto info = service_info();
      info.instance = advertiser_->info().instance;
      service_info_ = info;
      advertiser_->update_service(std::move(info));
    });
  } catch (const LoopClosed&) {
    // Stopped meanwhile: nothing is announced any more.
  }
}

void Driver::notify(int aid, int iid, const Value& value, const void* except) {
  if (server_) server_->send_event(aid, iid, value, except);
}

void Driver::in_worker(std::function<void()> job) { jobs_.post(std::move(job)); }

void Driver::persist_pairings() {
  unsaved_pairings_ = true;
  // This class's own save, not a call through the object's type: a derived driver's destruction has begun before
  // this class's closes the queue and waits for the job.
  in_worker([this] {
    if (unsaved_pairings_.exchange(false)) Driver::persist();
  });
}

std::unique_ptr<BridgeDriver> make_driver(DriverOptions options) {
  return std::make_unique<Driver>(std::move(options));
}

}  // namespace halvane::homekit
