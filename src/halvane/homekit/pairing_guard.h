// The guard on pairing: PairingGuard counts wrong pair-setup codes in a row and locks pairing at the tenth; from
// then on every proof is refused, the right one included, until the code changes or pairing is reset.
// CountedVerifier puts one pair-setup's proof check behind such a guard: the driver wraps its SRP verifier in
// one whenever a guard is set (Driver::set_proof_guard). Proofs are judged on the driver's loop; the count and
// the lock may be read from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "halvane/homekit/bridge_driver.h"
#include "halvane/homekit/bytes.h"
#include "halvane/homekit/pairing.h"

namespace halvane::homekit {

inline constexpr int PAIR_SETUP_MAX_FAILURES = 10;

class PairingGuard {
 public:
  // `on_locked` is called with the count once, when a lock-out begins.
  PairingGuard(bool locked, std::function<void(int wrong_codes)> on_locked);

  // The verdict on one pair-setup proof: refused at once while locked (the check is not asked and nothing is
  // counted), else the check's answer, counted.
  std::optional<Bytes> verify(const Bytes& proof, const ProofCheck& check);
  void judge_proof(bool accepted);
  void unlock_pairing();
  // Any thread.
  bool pairing_locked() const { return locked_.load(); }
  int wrong_codes() const { return wrong_codes_.load(); }

 private:
  std::atomic<bool> locked_;
  std::atomic<int> wrong_codes_{0};
  std::function<void(int)> on_locked_;
};

// One pair-setup's verifier with its proof check behind a guard; every other step of the exchange is the
// wrapped verifier's.
class CountedVerifier final : public SetupVerifier {
 public:
  CountedVerifier(std::unique_ptr<SetupVerifier> verifier, ProofGuard guard);
  const Bytes& salt() const override { return verifier_->salt(); }
  const Bytes& public_key() const override { return verifier_->public_key(); }
  void set_client_public_key(ByteView client_public_key) override {
    verifier_->set_client_public_key(client_public_key);
  }
  std::optional<Bytes> verify(ByteView client_proof) override;
  const Bytes& session_key() const override { return verifier_->session_key(); }

 private:
  std::unique_ptr<SetupVerifier> verifier_;
  ProofGuard guard_;
};

}  // namespace halvane::homekit
