#include "halvane/homekit/pairing_guard.h"

#include <utility>

namespace halvane::homekit {

PairingGuard::PairingGuard(bool locked, std::function<void(int)> on_locked)
    : locked_(locked), on_locked_(std::move(on_locked)) {}

std::optional<Bytes> PairingGuard::verify(const Bytes& proof, const ProofCheck& check) {
  if (locked_.load()) return std::nullopt;
  std::optional<Bytes> answer = check(proof);
  judge_proof(answer.has_value());
  return answer;
}

void PairingGuard::judge_proof(bool accepted) {
  if (accepted) {
    wrong_codes_.store(0);
    return;
  }
  int wrong = wrong_codes_.fetch_add(1) + 1;
  if (wrong >= PAIR_SETUP_MAX_FAILURES && !locked_.load()) {
    // Locked before the callback runs, so the lock-out stands even when the callback fails.
    locked_.store(true);
    if (on_locked_) on_locked_(wrong);
  }
}

void PairingGuard::unlock_pairing() {
  locked_.store(false);
  wrong_codes_.store(0);
}

CountedVerifier::CountedVerifier(std::unique_ptr<SetupVerifier> verifier, ProofGuard guard)
    : verifier_(std::move(verifier)), guard_(std::move(guard)) {}

std::optional<Bytes> CountedVerifier::verify(ByteView client_proof) {
  ProofCheck check = [this](const Bytes& proof) { return verifier_->verify(proof); };
  return guard_(Bytes(client_proof.begin(), client_proof.end()), check);
}

}  // namespace halvane::homekit
