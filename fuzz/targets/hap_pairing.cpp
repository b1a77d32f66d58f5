// The pairing exchanges driven by a run of messages from two controller connections: every message of
// pair-setup, pair-verify and the pairings list is answered with a TLV8 reply (a refusal carries the error
// item) or refused with ValueError when it is not TLV8 at all, whatever came before it. The pairings change only
// as a controller may change them: a completed pair-setup adds the one controller its sealed M5 names, as an
// admin, and only a verified admin adds or removes others; pair-verify never changes them.
//
// The accessory is the same for every input (its identity fixed, its SRP salt and secret too), so that a seed
// can carry a whole pair-setup, the right code's proof and the sealed M5 with it.
//
// The input: one byte (bit 0: the accessory starts paired with an admin), then messages, each a byte that
// picks the exchange (bits 0-1: setup, verify, pairings), the connection (bit 2) and whether that connection
// counts as the admin's verified one (bit 3), two bytes of length (little-endian) and the body.
#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>

#include "halvane/error_types.h"
#include "halvane/homekit/crypto.h"
#include "halvane/homekit/pairing.h"
#include "support/fixed_verifier.h"
#include "support/loopback.h"
#include "support/pair_setup.h"

namespace {

namespace hk = halvane::homekit;
using halvane_fuzz::finding;

const hk::Bytes ADMIN_SEED(hk::ED25519_KEY_BYTES, 0x33);
constexpr const char* CODE = "314-15-926";

// The accessory's state file, its identity fixed and no pairings, written once for the run.
const std::filesystem::path& state_file() {
  static const std::filesystem::path path = [] {
    auto made = halvane_fuzz::scratch_folder("pairing") / "homekit.state";
    std::ofstream(made, std::ios::binary) << halvane_fuzz::fixed_state_file({});
    return made;
  }();
  return path;
}

// Whether the connection is a verified admin as the pairings stand.
bool verified_admin(const hk::PairingContext& context, const std::map<std::string, hk::PairedController>& pairings) {
  if (!context.verified) return false;
  const auto found = pairings.find(context.controller_id);
  return found != pairings.end() && found->second.admin;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  hk::State state("127.0.0.1", 0);
  state.load_or_create(state_file());
  state.set_setup_code(CODE);
  if ((data[0] & 1) != 0) state.add_paired_controller("admin", hk::ed25519_public_key(ADMIN_SEED), true);
  hk::Pairing pairing(state, [] { return std::make_unique<halvane_fuzz::FixedVerifier>(CODE); });
  std::array<hk::PairingContext, 2> contexts;
  std::array<halvane_fuzz::SetupWitness, 2> witnesses{halvane_fuzz::SetupWitness(CODE),
                                                      halvane_fuzz::SetupWitness(CODE)};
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
    const auto before = state.paired_controllers();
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
    if (hk::find_tlv(items, hk::tlv_type::state) == nullptr) finding("a pairing reply without its state");

    const auto after = state.paired_controllers();
    if ((pick & 3) == 0) {
      auto expected = before;
      if (auto added = witnesses[(pick >> 2) & 1].see(body, reply)) {
        expected.insert_or_assign(added->first, added->second);
      }
      if (after != expected) finding("pair-setup changed the pairings other than by adding the controller it paired");
    } else if (after != before && ((pick & 3) == 1 || !verified_admin(context, before))) {
      finding("the pairings changed at the word of no verified admin");
    }
  }
  for (const auto& context : contexts) pairing.forget(context);
  return 0;
}
