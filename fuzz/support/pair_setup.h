// What the fuzz targets that run pair-setup share to judge it: the accessory's identity fixed (the state file it
// reads at its start), so that every run and every input meets the same accessory, and a witness of one
// connection's pair-setup that reads, from the controller's own messages, which controller a completed setup must
// have added. A setup completes only with the right code's proof and an M5 sealed under the key that proof agreed,
// so the witness replays the accessory's SRP with the fixed salt and secret to open it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "halvane/error_types.h"
#include "halvane/homekit/crypto.h"
#include "halvane/homekit/state.h"
#include "halvane/homekit/tlv8.h"
#include "halvane/text/hex.h"
#include "support/fixed_verifier.h"
#include "support/loopback.h"

namespace halvane_fuzz {

// The state file of an accessory whose device id and long-term key are always the same, paired with
// `controllers`.
inline std::string fixed_state_file(const std::map<std::string, halvane::homekit::PairedController>& controllers) {
  const auto hex = [](const halvane::homekit::Bytes& bytes) { return halvane::text::hex::encode(bytes); };
  std::string paired;
  for (const auto& [id, controller] : controllers) {
    if (!paired.empty()) paired += ", ";
    paired += "\"" + id + "\": {\"public_key\": \"" + hex(controller.public_key) +
              "\", \"admin\": " + (controller.admin ? "true" : "false") + "}";
  }
  return "{\"version\": 1, \"device_id\": \"5E:1F:0A:2B:3C:4D\", \"secret_key\": \"" +
         hex(halvane::homekit::Bytes(halvane::homekit::ED25519_KEY_BYTES, 0x66)) +
         "\", \"config_version\": 1, \"accessories_hash\": null, \"controllers\": {" + paired + "}}\n";
}

// Follows the pair-setup of one connection, message by message with the accessory's reply to each.
class SetupWitness {
 public:
  explicit SetupWitness(std::string_view code) : code_(code) {}

  // The controller (identifier, key, admin) the accessory must have added when `reply` says the setup
  // completed; nothing otherwise.
  std::optional<std::pair<std::string, halvane::homekit::PairedController>> see(halvane::homekit::ByteView message,
                                                                                halvane::homekit::ByteView reply) {
    namespace hk = halvane::homekit;
    const auto replied = hk::decode_tlv8(reply);
    const hk::Bytes* state = hk::find_tlv(replied, hk::tlv_type::state);
    const bool refused = hk::find_tlv(replied, hk::tlv_type::error) != nullptr;
    if (state == nullptr || state->size() != 1) return std::nullopt;
    const auto sent = hk::decode_tlv8(message);
    if ((*state)[0] == 2) taken_.reset();
    if ((*state)[0] == 4 && !refused) {
      const hk::Bytes* client_public = hk::find_tlv(sent, hk::tlv_type::public_key);
      if (client_public == nullptr) finding("a pair-setup proof taken without the controller's key");
      taken_ = *client_public;
    }
    if ((*state)[0] != 6 || refused) return std::nullopt;
    if (!taken_) finding("pair-setup completed without a proof taken before");
    FixedVerifier replayed(code_);
    replayed.set_client_public_key(*taken_);
    taken_.reset();
    const hk::Bytes key = hk::hkdf_sha512(replayed.session_key(), "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info");
    const hk::Bytes* sealed = hk::find_tlv(sent, hk::tlv_type::encrypted_data);
    const auto inner =
        sealed ? hk::aead_open(key, hk::pairing_nonce("PS-Msg05"), {}, *sealed) : std::optional<hk::Bytes>();
    if (!inner) finding("pair-setup completed on an M5 that does not open");
    const auto items = hk::decode_tlv8(*inner);
    const hk::Bytes* id = hk::find_tlv(items, hk::tlv_type::identifier);
    const hk::Bytes* key_of_controller = hk::find_tlv(items, hk::tlv_type::public_key);
    if (id == nullptr || key_of_controller == nullptr) finding("pair-setup completed on an M5 without its items");
    return std::pair{std::string(id->begin(), id->end()), hk::PairedController{*key_of_controller, true}};
  }

 private:
  std::string code_;
  std::optional<halvane::homekit::Bytes> taken_;  // the A of the proof the accessory took last
};

}  // namespace halvane_fuzz
