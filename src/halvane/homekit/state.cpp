#include "halvane/homekit/state.h"

#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "halvane/error_types.h"
#include "halvane/fs/durable.h"
#include "halvane/homekit/crypto.h"
#include "halvane/json/json.h"
#include "halvane/json/member.h"
#include "halvane/random.h"
#include "halvane/text/hex.h"

namespace halvane::homekit {
namespace {

constexpr int FILE_VERSION = 1;
constexpr std::uint32_t CONFIG_VERSION_MAX = 65535;

std::string hex_of(const Bytes& bytes) { return text::hex::encode(bytes); }

// Strict lower- or upper-case hexadecimal of an exact size; nullopt otherwise.
std::optional<Bytes> bytes_of(const json::Json& value, std::size_t size) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() != size * 2) return std::nullopt;
  Bytes out(size);
  if (!text::hex::decode_into(text, out.data())) return std::nullopt;
  return out;
}

std::string new_device_id() {
  unsigned char bytes[6];
  random_bytes(bytes);
  std::string out;
  char part[4];
  for (int i = 0; i < 6; ++i) {
    std::snprintf(part, sizeof part, "%02X", bytes[i]);
    if (i != 0) out += ':';
    out += part;
  }
  return out;
}

[[noreturn]] void unreadable() { throw ValueError("the HomeKit state file is not one this bridge wrote"); }

}  // namespace

State::State(std::string address, std::uint16_t port) : address_(std::move(address)), port_(port) {}

void State::create_identity() {
  std::lock_guard lock(mutex_);
  const KeyPair pair = ed25519_generate();
  secret_ = pair.secret;
  public_ = pair.public_key;
  device_id_ = new_device_id();
  clients_.clear();
  config_version_ = 1;
  accessories_hash_.reset();
}

void State::load_or_create(const std::filesystem::path& path) {
  const auto text = fs::read_small_file(path, STATE_FILE_MAX_BYTES);
  if (!text) {
    create_identity();
    persist(path);
    return;
  }
  json::Json document;
  try {
    document = json::parse(*text, STATE_FILE_MAX_BYTES);
  } catch (const ValueError&) {
    unreadable();
  }
  if (json::whole_number(json::member_or_null(document, "version")).integer() != FILE_VERSION) unreadable();
  const auto secret = bytes_of(document.value("secret_key", json::Json()), ED25519_KEY_BYTES);
  if (!secret) unreadable();
  const auto device_id = document.value("device_id", json::Json());
  if (!device_id.is_string() || device_id.get_ref<const std::string&>().size() != 17) unreadable();
  const auto config = document.value("config_version", json::Json());
  const auto config_version = json::whole_number(config).integer();
  if (!config_version || *config_version < 1 || *config_version > CONFIG_VERSION_MAX) unreadable();
  const auto hash = document.value("accessories_hash", json::Json());
  if (!hash.is_null() && !hash.is_string()) unreadable();
  const auto controllers = document.value("controllers", json::Json());
  if (!controllers.is_object() || controllers.size() > MAX_PAIRINGS) unreadable();
  std::map<std::string, PairedController> clients;
  for (const auto& [id, entry] : controllers.items()) {
    if (!entry.is_object()) unreadable();
    const auto key = bytes_of(entry.value("public_key", json::Json()), ED25519_KEY_BYTES);
    const auto admin = entry.value("admin", json::Json());
    if (!key || !admin.is_boolean() || id.empty()) unreadable();
    clients[id] = PairedController{*key, admin.get<bool>()};
  }
  std::lock_guard lock(mutex_);
  secret_ = *secret;
  public_ = ed25519_public_key(*secret);
  device_id_ = device_id.get<std::string>();
  config_version_ = static_cast<std::uint32_t>(*config_version);
  accessories_hash_ = hash.is_null() ? std::nullopt : std::optional<std::string>(hash.get<std::string>());
  clients_ = std::move(clients);
}

std::string State::serialise() const {
  nlohmann::ordered_json controllers = nlohmann::ordered_json::object();
  for (const auto& [id, controller] : clients_) {
    controllers[id] = {{"public_key", hex_of(controller.public_key)}, {"admin", controller.admin}};
  }
  nlohmann::ordered_json document;
  document["version"] = FILE_VERSION;
  document["device_id"] = device_id_;
  document["secret_key"] = hex_of(secret_);
  document["config_version"] = config_version_;
  document["accessories_hash"] = accessories_hash_ ? nlohmann::ordered_json(*accessories_hash_) : nullptr;
  document["controllers"] = std::move(controllers);
  return document.dump() + "\n";
}

void State::persist(const std::filesystem::path& path) const {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    text = serialise();
  }
  fs::write_durably(path, text);
}

std::string State::setup_id() const {
  std::lock_guard lock(mutex_);
  return setup_id_;
}
void State::set_setup_id(std::string setup_id) {
  std::lock_guard lock(mutex_);
  setup_id_ = std::move(setup_id);
}
std::string State::setup_code() const {
  std::lock_guard lock(mutex_);
  return setup_code_;
}
void State::set_setup_code(std::string setup_code) {
  std::lock_guard lock(mutex_);
  setup_code_ = std::move(setup_code);
}
std::string State::device_id() const {
  std::lock_guard lock(mutex_);
  return device_id_;
}
Bytes State::long_term_secret() const {
  std::lock_guard lock(mutex_);
  return secret_;
}
Bytes State::long_term_public() const {
  std::lock_guard lock(mutex_);
  return public_;
}
bool State::paired() const {
  std::lock_guard lock(mutex_);
  return !clients_.empty();
}
std::map<std::string, PairedController> State::paired_controllers() const {
  std::lock_guard lock(mutex_);
  return clients_;
}
std::optional<PairedController> State::client(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto found = clients_.find(id);
  if (found == clients_.end()) return std::nullopt;
  return found->second;
}

bool State::add_paired_controller(const std::string& id, const Bytes& public_key, bool admin) {
  std::lock_guard lock(mutex_);
  const auto found = clients_.find(id);
  if (found != clients_.end()) {
    if (found->second.public_key != public_key) return false;
    found->second.admin = admin;
    return true;
  }
  if (clients_.size() >= MAX_PAIRINGS) return false;
  clients_[id] = PairedController{public_key, admin};
  return true;
}

std::vector<std::string> State::remove_paired_controller(const std::string& id) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> removed;
  if (clients_.erase(id) != 0) removed.push_back(id);
  bool admin_left = false;
  for (const auto& [other, controller] : clients_) admin_left = admin_left || controller.admin;
  if (!admin_left) {
    for (const auto& [other, controller] : clients_) removed.push_back(other);
    clients_.clear();
  }
  return removed;
}

std::string State::address() const {
  std::lock_guard lock(mutex_);
  return address_;
}
std::uint16_t State::port() const {
  std::lock_guard lock(mutex_);
  return port_;
}
std::uint32_t State::config_version() const {
  std::lock_guard lock(mutex_);
  return config_version_;
}
void State::increment_config_version() {
  std::lock_guard lock(mutex_);
  config_version_ = config_version_ >= CONFIG_VERSION_MAX ? 1 : config_version_ + 1;
}
std::optional<std::string> State::accessories_hash() const {
  std::lock_guard lock(mutex_);
  return accessories_hash_;
}
void State::set_accessories_hash(std::optional<std::string> hash) {
  std::lock_guard lock(mutex_);
  accessories_hash_ = std::move(hash);
}

}  // namespace halvane::homekit
