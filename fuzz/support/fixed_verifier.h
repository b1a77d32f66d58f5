// Pair-setup's SRP on the accessory's side with its salt and secret fixed, so that a fuzz run is the same every
// time (the default draws both at random).
#pragma once

#include <optional>
#include <string_view>

#include "halvane/homekit/pairing.h"
#include "halvane/homekit/srp.h"

namespace halvane_fuzz {

class FixedVerifier : public halvane::homekit::SetupVerifier {
 public:
  explicit FixedVerifier(std::string_view setup_code) : srp_(setup_code, salt_bytes(), secret_bytes()) {}
  const halvane::homekit::Bytes& salt() const override { return srp_.salt(); }
  const halvane::homekit::Bytes& public_key() const override { return srp_.public_key(); }
  void set_client_public_key(halvane::homekit::ByteView key) override { srp_.set_client_public_key(key); }
  std::optional<halvane::homekit::Bytes> verify(halvane::homekit::ByteView proof) override {
    return srp_.verify(proof);
  }
  const halvane::homekit::Bytes& session_key() const override { return srp_.session_key(); }

 private:
  static halvane::homekit::Bytes salt_bytes() {
    return halvane::homekit::Bytes(halvane::homekit::SRP_SALT_BYTES, 0x11);
  }
  static halvane::homekit::Bytes secret_bytes() {
    return halvane::homekit::Bytes(halvane::homekit::SRP_SECRET_BYTES, 0x22);
  }

  halvane::homekit::SrpVerifier srp_;
};

}  // namespace halvane_fuzz
