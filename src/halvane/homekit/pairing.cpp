#include "halvane/homekit/pairing.h"

#include <array>
#include <utility>

#include "halvane/error_types.h"
#include "halvane/homekit/crypto.h"

namespace halvane::homekit {
namespace {

constexpr std::uint8_t METHOD_PAIR_SETUP = 0;
constexpr std::uint8_t METHOD_PAIR_SETUP_WITH_AUTH = 1;
constexpr std::uint8_t METHOD_ADD_PAIRING = 3;
constexpr std::uint8_t METHOD_REMOVE_PAIRING = 4;
constexpr std::uint8_t METHOD_LIST_PAIRINGS = 5;
constexpr std::uint8_t PERMISSION_ADMIN = 1;
constexpr std::size_t MAX_IDENTIFIER_BYTES = 64;
constexpr std::size_t UNBOUNDED = static_cast<std::size_t>(-1);

// An item a message must carry, with the lengths its value may have.
struct Needed {
  std::uint8_t type;
  std::size_t min;
  std::size_t max;
};

constexpr Needed STATE_ITEM{tlv_type::state, 1, 1};
constexpr Needed METHOD_ITEM{tlv_type::method, 1, 1};
constexpr Needed IDENTIFIER_ITEM{tlv_type::identifier, 1, MAX_IDENTIFIER_BYTES};
constexpr Needed SIGNATURE_ITEM{tlv_type::signature, ED25519_SIGNATURE_BYTES, ED25519_SIGNATURE_BYTES};
constexpr Needed SEALED_ITEM{tlv_type::encrypted_data, AEAD_TAG_BYTES, UNBOUNDED};

// True when every needed item is there once with a length it may have, and no item of any type comes twice.
// Each handler checks this before it looks at a value, so a value it reads is always there and of its size.
bool well_formed(const std::vector<TlvItem>& items, std::initializer_list<Needed> needed) {
  std::array<bool, 256> seen{};
  for (const TlvItem& item : items) {
    if (seen[item.type]) return false;
    seen[item.type] = true;
  }
  for (const Needed& need : needed) {
    const Bytes* value = find_tlv(items, need.type);
    if (value == nullptr || value->size() < need.min || value->size() > need.max) return false;
  }
  return true;
}

TlvItem item(std::uint8_t type, Bytes value) { return TlvItem{type, std::move(value)}; }
TlvItem byte_item(std::uint8_t type, std::uint8_t value) { return TlvItem{type, Bytes{value}}; }

Bytes refusal(std::uint8_t state, std::uint8_t error) {
  return encode_tlv8({byte_item(tlv_type::state, state), byte_item(tlv_type::error, error)});
}

// The one-byte value of an item, or nullopt when it is absent or not one byte.
std::optional<std::uint8_t> byte_of(const std::vector<TlvItem>& items, std::uint8_t type) {
  const Bytes* value = find_tlv(items, type);
  if (value == nullptr || value->size() != 1) return std::nullopt;
  return (*value)[0];
}

Bytes joined(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (const auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The items sealed in a message's encrypted-data item, or nullopt when there is none, it fails its tag, or what
// it holds is not TLV8 or lacks what `needed` names.
std::optional<std::vector<TlvItem>> sealed_items(const std::vector<TlvItem>& items, ByteView key,
                                                 std::string_view nonce_label, std::initializer_list<Needed> needed) {
  const Bytes* encrypted = find_tlv(items, tlv_type::encrypted_data);
  if (encrypted == nullptr) return std::nullopt;
  const auto plain = aead_open(key, pairing_nonce(nonce_label), {}, *encrypted);
  if (!plain) return std::nullopt;
  std::vector<TlvItem> inner;
  try {
    inner = decode_tlv8(*plain);
  } catch (const ValueError&) {
    return std::nullopt;
  }
  if (!well_formed(inner, needed)) return std::nullopt;
  return inner;
}

}  // namespace

Pairing::Pairing(State& state, VerifierFactory make_verifier, Now now)
    : state_(state), make_verifier_(std::move(make_verifier)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

void Pairing::forget(const PairingContext& context) {
  if (setup_owner_ == &context) setup_owner_ = nullptr;
}

void Pairing::end_setup(PairingContext& context) {
  context.setup_step = 0;
  context.verifier.reset();
  forget(context);
}

// ---- pair-setup ---------------------------------------------------------------------------------------------

Bytes Pairing::pair_setup(PairingContext& context, ByteView body, PairingOutcome& outcome) {
  const auto items = decode_tlv8(body);
  const auto state = byte_of(items, tlv_type::state);
  if (state == 1) return setup_m1(context, items);
  // Only the attempt that holds the pair-setup goes on (one left idle too long loses it to another).
  const bool owner = setup_owner_ == &context;
  if (state == 3 && context.setup_step == 2 && owner) return setup_m3(context, items);
  if (state == 5 && context.setup_step == 4 && owner) return setup_m5(context, items, outcome);
  // A step out of order ends the attempt. Without a readable state the answer is to the step this connection
  // was due to send.
  const int answer = state ? *state + 1 : context.setup_step + 2;
  end_setup(context);
  return refusal(static_cast<std::uint8_t>(answer), tlv_error::unknown);
}

Bytes Pairing::setup_m1(PairingContext& context, const std::vector<TlvItem>& items) {
  const auto method = byte_of(items, tlv_type::method);
  if (!well_formed(items, {STATE_ITEM, METHOD_ITEM}) ||
      (method != METHOD_PAIR_SETUP && method != METHOD_PAIR_SETUP_WITH_AUTH)) {
    end_setup(context);
    return refusal(2, tlv_error::unknown);
  }
  // Once paired, only an admin adds controllers: the printed code must not make a stranger one.
  if (state_.paired()) {
    end_setup(context);
    return refusal(2, tlv_error::unavailable);
  }
  // One pair-setup at a time, so that a second controller cannot replace the first one's exchange.
  const auto now = now_();
  if (setup_owner_ != nullptr && setup_owner_ != &context && now - setup_started_ < SETUP_IDLE_LIMIT) {
    return refusal(2, tlv_error::busy);
  }
  context.verifier = make_verifier_();
  // The hold counts from the M1 that took it: repeating M1 restarts the exchange but not the hold.
  if (setup_owner_ != &context) setup_started_ = now;
  setup_owner_ = &context;
  context.setup_step = 2;
  return encode_tlv8({byte_item(tlv_type::state, 2), item(tlv_type::public_key, context.verifier->public_key()),
                      item(tlv_type::salt, context.verifier->salt())});
}

Bytes Pairing::setup_m3(PairingContext& context, const std::vector<TlvItem>& items) {
  if (!well_formed(
          items,
          {STATE_ITEM, {tlv_type::public_key, 1, SRP_GROUP_BYTES}, {tlv_type::proof, SHA512_BYTES, SHA512_BYTES}})) {
    end_setup(context);
    return refusal(4, tlv_error::authentication);
  }
  std::optional<Bytes> proof;
  try {
    context.verifier->set_client_public_key(*find_tlv(items, tlv_type::public_key));
    proof = context.verifier->verify(*find_tlv(items, tlv_type::proof));
  } catch (const ValueError&) {
    proof.reset();
  }
  if (!proof) {
    end_setup(context);
    return refusal(4, tlv_error::authentication);
  }
  context.setup_step = 4;
  return encode_tlv8({byte_item(tlv_type::state, 4), item(tlv_type::proof, std::move(*proof))});
}

Bytes Pairing::setup_m5(PairingContext& context, const std::vector<TlvItem>& items, PairingOutcome& outcome) {
  const Bytes session_key = context.verifier->session_key();
  const Bytes key = hkdf_sha512(session_key, "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info");
  const auto inner =
      well_formed(items, {STATE_ITEM, SEALED_ITEM})
          ? sealed_items(
                items, key, "PS-Msg05",
                {IDENTIFIER_ITEM, {tlv_type::public_key, ED25519_KEY_BYTES, ED25519_KEY_BYTES}, SIGNATURE_ITEM})
          : std::nullopt;
  if (!inner) {
    end_setup(context);
    return refusal(6, tlv_error::authentication);
  }
  const Bytes* id = find_tlv(*inner, tlv_type::identifier);
  const Bytes* ltpk = find_tlv(*inner, tlv_type::public_key);
  const Bytes* signature = find_tlv(*inner, tlv_type::signature);
  const Bytes controller_x =
      hkdf_sha512(session_key, "Pair-Setup-Controller-Sign-Salt", "Pair-Setup-Controller-Sign-Info");
  if (!ed25519_verify(*ltpk, joined({controller_x, *id, *ltpk}), *signature)) {
    end_setup(context);
    return refusal(6, tlv_error::authentication);
  }
  if (!state_.add_paired_controller(text_of(*id), *ltpk, true)) {
    end_setup(context);
    return refusal(6, tlv_error::max_peers);
  }
  const Bytes accessory_x =
      hkdf_sha512(session_key, "Pair-Setup-Accessory-Sign-Salt", "Pair-Setup-Accessory-Sign-Info");
  const Bytes accessory_id = to_bytes(state_.device_id());
  const Bytes accessory_ltpk = state_.long_term_public();
  const Bytes accessory_signature =
      ed25519_sign(state_.long_term_secret(), joined({accessory_x, accessory_id, accessory_ltpk}));
  const Bytes reply = encode_tlv8({item(tlv_type::identifier, accessory_id), item(tlv_type::public_key, accessory_ltpk),
                                   item(tlv_type::signature, accessory_signature)});
  const Bytes sealed = aead_seal(key, pairing_nonce("PS-Msg06"), {}, reply);
  end_setup(context);
  outcome.pairings_changed = true;
  outcome.newly_paired = true;
  return encode_tlv8({byte_item(tlv_type::state, 6), item(tlv_type::encrypted_data, sealed)});
}

// ---- pair-verify --------------------------------------------------------------------------------------------

Bytes Pairing::pair_verify(PairingContext& context, ByteView body, PairingOutcome& outcome) {
  const auto items = decode_tlv8(body);
  const auto state = byte_of(items, tlv_type::state);
  if (state == 1) {
    context.verify_step = 0;
    if (!well_formed(items, {STATE_ITEM, {tlv_type::public_key, X25519_KEY_BYTES, X25519_KEY_BYTES}})) {
      return refusal(2, tlv_error::authentication);
    }
    const Bytes* controller_public = find_tlv(items, tlv_type::public_key);
    const KeyPair ephemeral = x25519_generate();
    Bytes shared;
    try {
      shared = x25519_shared(ephemeral.secret, *controller_public);
    } catch (const ValueError&) {
      return refusal(2, tlv_error::authentication);
    }
    const Bytes accessory_id = to_bytes(state_.device_id());
    const Bytes signature =
        ed25519_sign(state_.long_term_secret(), joined({ephemeral.public_key, accessory_id, *controller_public}));
    const Bytes key = hkdf_sha512(shared, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info");
    const Bytes inner = encode_tlv8({item(tlv_type::identifier, accessory_id), item(tlv_type::signature, signature)});
    const Bytes sealed = aead_seal(key, pairing_nonce("PV-Msg02"), {}, inner);
    context.verify_step = 2;
    context.verify_secret = ephemeral.secret;
    context.verify_public = ephemeral.public_key;
    context.controller_public = *controller_public;
    context.shared_secret = std::move(shared);
    return encode_tlv8({byte_item(tlv_type::state, 2), item(tlv_type::public_key, ephemeral.public_key),
                        item(tlv_type::encrypted_data, sealed)});
  }
  if (state != 3 || context.verify_step != 2) {
    const int answer = state || context.verify_step == 2 ? 4 : 2;
    context.verify_step = 0;
    return refusal(static_cast<std::uint8_t>(answer), tlv_error::authentication);
  }
  context.verify_step = 0;
  const Bytes key = hkdf_sha512(context.shared_secret, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info");
  const auto inner = well_formed(items, {STATE_ITEM, SEALED_ITEM})
                         ? sealed_items(items, key, "PV-Msg03", {IDENTIFIER_ITEM, SIGNATURE_ITEM})
                         : std::nullopt;
  if (!inner) return refusal(4, tlv_error::authentication);
  const Bytes* id = find_tlv(*inner, tlv_type::identifier);
  const Bytes* signature = find_tlv(*inner, tlv_type::signature);
  const auto controller = state_.client(text_of(*id));
  if (!controller || !ed25519_verify(controller->public_key,
                                     joined({context.controller_public, *id, context.verify_public}), *signature)) {
    return refusal(4, tlv_error::authentication);
  }
  context.verified = true;
  context.controller_id = text_of(*id);
  outcome.session = accessory_session_keys(context.shared_secret);
  return encode_tlv8({byte_item(tlv_type::state, 4)});
}

// ---- pairings -----------------------------------------------------------------------------------------------

Bytes Pairing::pairings(PairingContext& context, ByteView body, PairingOutcome& outcome) {
  const auto items = decode_tlv8(body);
  const auto method = byte_of(items, tlv_type::method);
  const auto self = context.verified ? state_.client(context.controller_id) : std::nullopt;
  if (byte_of(items, tlv_type::state) != 1) return refusal(2, tlv_error::unknown);
  if (!self || !self->admin) return refusal(2, tlv_error::authentication);
  if (method == METHOD_ADD_PAIRING) {
    if (!well_formed(items, {STATE_ITEM,
                             METHOD_ITEM,
                             IDENTIFIER_ITEM,
                             {tlv_type::public_key, ED25519_KEY_BYTES, ED25519_KEY_BYTES},
                             {tlv_type::permissions, 1, 1}})) {
      return refusal(2, tlv_error::unknown);
    }
    const Bytes* id = find_tlv(items, tlv_type::identifier);
    const Bytes* ltpk = find_tlv(items, tlv_type::public_key);
    const auto permissions = byte_of(items, tlv_type::permissions);
    const auto existing = state_.client(text_of(*id));
    if (existing && existing->public_key != *ltpk) return refusal(2, tlv_error::unknown);
    if (!state_.add_paired_controller(text_of(*id), *ltpk, (*permissions & PERMISSION_ADMIN) != 0)) {
      return refusal(2, tlv_error::max_peers);
    }
    outcome.pairings_changed = true;
    return encode_tlv8({byte_item(tlv_type::state, 2)});
  }
  if (method == METHOD_REMOVE_PAIRING) {
    if (!well_formed(items, {STATE_ITEM, METHOD_ITEM, IDENTIFIER_ITEM})) return refusal(2, tlv_error::unknown);
    const Bytes* id = find_tlv(items, tlv_type::identifier);
    outcome.removed_controllers = state_.remove_paired_controller(text_of(*id));
    outcome.pairings_changed = !outcome.removed_controllers.empty();
    return encode_tlv8({byte_item(tlv_type::state, 2)});
  }
  if (method == METHOD_LIST_PAIRINGS) {
    if (!well_formed(items, {STATE_ITEM, METHOD_ITEM})) return refusal(2, tlv_error::unknown);
    std::vector<TlvItem> reply = {byte_item(tlv_type::state, 2)};
    bool first = true;
    for (const auto& [id, controller] : state_.paired_controllers()) {
      if (!first) reply.push_back(item(tlv_type::separator, {}));
      first = false;
      reply.push_back(item(tlv_type::identifier, to_bytes(id)));
      reply.push_back(item(tlv_type::public_key, controller.public_key));
      reply.push_back(byte_item(tlv_type::permissions, controller.admin ? PERMISSION_ADMIN : 0));
    }
    return encode_tlv8(reply);
  }
  return refusal(2, tlv_error::unknown);
}

}  // namespace halvane::homekit
