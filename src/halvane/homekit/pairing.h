// The three pairing exchanges over TLV8, apart from any socket: pair-setup M1–M6 (SRP with the pairing code,
// then the long-term keys exchanged under a key SRP agreed), pair-verify M1–M4 (an X25519 agreement signed
// with both long-term keys, giving the session keys), and the pairings list kept by admin controllers (add,
// remove, list). The rules that keep a stranger out live here: pair-setup is refused once the accessory is
// paired and while another controller is in the middle of one; a controller's A that would fix the shared
// secret is refused and the proofs are compared in constant time (SrpVerifier); only an admin controller with
// a verified session changes or reads the pairings. Every reply is a TLV8 body; a refusal is a reply with the
// error item, never an exception: a message that lacks an item it needs, repeats an item, carries one of the
// wrong length or names an unknown method is refused so, and the exchange it was part of ends. A body that is
// not TLV8 at all throws ValueError: the connection goes. Touched only on the driver's loop; nothing blocks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvane/homekit/bytes.h"
#include "halvane/homekit/session.h"
#include "halvane/homekit/srp.h"
#include "halvane/homekit/state.h"
#include "halvane/homekit/tlv8.h"

namespace halvane::homekit {

// The accessory's side of one pair-setup's SRP. The driver makes one at every M1 (the program may wrap the
// default one to count wrong codes); `verify` answers the accessory's proof, or nothing for a wrong code.
class SetupVerifier {
 public:
  virtual ~SetupVerifier() = default;
  virtual const Bytes& salt() const = 0;
  virtual const Bytes& public_key() const = 0;
  // Throws ValueError for an A the exchange must not go on with.
  virtual void set_client_public_key(ByteView client_public_key) = 0;
  virtual std::optional<Bytes> verify(ByteView client_proof) = 0;
  virtual const Bytes& session_key() const = 0;
};

// The default: SRP-6a with the code as the password.
class SrpSetupVerifier : public SetupVerifier {
 public:
  explicit SrpSetupVerifier(std::string_view setup_code) : srp_(setup_code) {}
  const Bytes& salt() const override { return srp_.salt(); }
  const Bytes& public_key() const override { return srp_.public_key(); }
  void set_client_public_key(ByteView client_public_key) override { srp_.set_client_public_key(client_public_key); }
  std::optional<Bytes> verify(ByteView client_proof) override { return srp_.verify(client_proof); }
  const Bytes& session_key() const override { return srp_.session_key(); }

 private:
  SrpVerifier srp_;
};

// Where one connection stands in the exchanges.
struct PairingContext {
  // pair-setup
  int setup_step = 0;  // the last M sent: 0, 2, 4
  std::unique_ptr<SetupVerifier> verifier;
  // pair-verify
  int verify_step = 0;  // 0 or 2
  Bytes verify_secret;
  Bytes verify_public;
  Bytes controller_public;
  Bytes shared_secret;
  // once verified
  bool verified = false;
  std::string controller_id;
};

// What an exchange did beyond its reply.
struct PairingOutcome {
  bool pairings_changed = false;                // persist the state
  bool newly_paired = false;                    // update the announcement once the reply is out
  std::optional<SessionKeys> session;           // encrypt from the next byte on
  std::vector<std::string> removed_controllers;  // close their sessions once the reply is out
};

// How long one controller's pair-setup keeps others out, counted from the M1 that took it (a later M1 of the
// same controller does not extend it): a controller that stops after M1, or repeats it, must not block pairing
// for good.
inline constexpr std::chrono::seconds SETUP_IDLE_LIMIT{60};

class Pairing {
 public:
  using VerifierFactory = std::function<std::unique_ptr<SetupVerifier>()>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  // `now` (the steady clock when empty) measures the pair-setup hold.
  Pairing(State& state, VerifierFactory make_verifier, Now now = {});

  Bytes pair_setup(PairingContext& context, ByteView body, PairingOutcome& outcome);
  Bytes pair_verify(PairingContext& context, ByteView body, PairingOutcome& outcome);
  Bytes pairings(PairingContext& context, ByteView body, PairingOutcome& outcome);

  // A connection that goes gives up the pair-setup it was in.
  void forget(const PairingContext& context);

 private:
  Bytes setup_m1(PairingContext& context, const std::vector<TlvItem>& items);
  Bytes setup_m3(PairingContext& context, const std::vector<TlvItem>& items);
  Bytes setup_m5(PairingContext& context, const std::vector<TlvItem>& items, PairingOutcome& outcome);
  void end_setup(PairingContext& context);

  State& state_;
  VerifierFactory make_verifier_;
  Now now_;
  const PairingContext* setup_owner_ = nullptr;
  std::chrono::steady_clock::time_point setup_started_;
};

}  // namespace halvane::homekit
