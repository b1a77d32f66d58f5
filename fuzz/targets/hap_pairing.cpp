// The pairing exchanges driven by a run of messages from two controller connections: every message of
// pair-setup, pair-verify and the pairings list is answered with a TLV8 reply (a refusal carries the error
// item) or refused with ValueError when it is not TLV8 at all, whatever came before it.
//
// The input: one byte (bit 0: the accessory starts paired with an admin), then messages, each a byte that
// picks the exchange (bits 0-1: setup, verify, pairings), the connection (bit 2) and whether that connection
// counts as the admin's verified one (bit 3), two bytes of length (little-endian) and the body.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "halvane/error_types.h"
#include "halvane/homekit/crypto.h"
#include "halvane/homekit/pairing.h"
#include "support/fixed_verifier.h"

namespace {

namespace hk = halvane::homekit;

const hk::Bytes ADMIN_SEED(hk::ED25519_KEY_BYTES, 0x33);
constexpr const char* CODE = "314-15-926";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  hk::State state("127.0.0.1", 0);
  state.create_identity();
  state.set_setup_code(CODE);
  if ((data[0] & 1) != 0) state.add_paired_controller("admin", hk::ed25519_public_key(ADMIN_SEED), true);
  hk::Pairing pairing(state, [] { return std::make_unique<halvane_fuzz::FixedVerifier>(CODE); });
  std::array<hk::PairingContext, 2> contexts;
  std::size_t at = 1;
  while (size - at >= 3) {
    const std::uint8_t pick = data[at];
    const std::size_t length = std::min<std::size_t>(data[at + 1] | (std::size_t{data[at + 2]} << 8), size - at - 3);
    const hk::ByteView body(data + at + 3, length);
    at += 3 + length;
    hk::PairingContext& context = contexts[(pick >> 2) & 1];
    if ((pick & 8) != 0) {
      context.verified = true;
      context.controller_id = "admin";
    }
    hk::PairingOutcome outcome;
    hk::Bytes reply;
    try {
      switch (pick & 3) {
        case 0:
          reply = pairing.pair_setup(context, body, outcome);
          break;
        case 1:
          reply = pairing.pair_verify(context, body, outcome);
          break;
        default:
          reply = pairing.pairings(context, body, outcome);
          break;
      }
    } catch (const halvane::ValueError&) {
      continue;  // not TLV8: the connection would go
    }
    const auto items = hk::decode_tlv8(reply);
    if (hk::find_tlv(items, hk::tlv_type::state) == nullptr) __builtin_trap();
  }
  for (const auto& context : contexts) pairing.forget(context);
  return 0;
}
