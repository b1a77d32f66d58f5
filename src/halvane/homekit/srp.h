// The accessory's side of SRP-6a as pair-setup uses it: the 3072-bit group with generator 5, SHA-512, the
// user name "Pair-Setup" and the setup code (with its hyphens) as the password. Numbers sent or hashed as
// group elements are padded to the group's 384 bytes, so the session key is right whatever the leading bytes.
// One object serves one pair-setup attempt.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "halvane/homekit/bytes.h"

namespace halvane::homekit {

inline constexpr std::size_t SRP_GROUP_BYTES = 384;
inline constexpr std::size_t SRP_SALT_BYTES = 16;
inline constexpr std::size_t SRP_SECRET_BYTES = 32;

class SrpVerifier {
 public:
  // A fresh salt and secret from the system's strong generator; the code is kept only as its verifier.
  explicit SrpVerifier(std::string_view setup_code);
  // Salt and secret given, for reproducible tests.
  SrpVerifier(std::string_view setup_code, ByteView salt, ByteView secret);
  ~SrpVerifier();
  SrpVerifier(const SrpVerifier&) = delete;
  SrpVerifier& operator=(const SrpVerifier&) = delete;

  const Bytes& salt() const noexcept { return salt_; }
  // B, 384 bytes.
  const Bytes& public_key() const noexcept { return public_key_; }

  // Takes the controller's A. One that is empty, longer than the group, or a multiple of the group's prime
  // (which would make the shared secret known to anyone) throws ValueError, and the attempt stays unusable.
  void set_client_public_key(ByteView client_public_key);

  // Checks the controller's proof M1: the accessory's proof M2 when it matches, nothing for a wrong code (or
  // when no usable A was given).
  std::optional<Bytes> verify(ByteView client_proof) const;

  // The 64-byte session key K; empty until a usable A was given.
  const Bytes& session_key() const noexcept { return session_key_; }

 private:
  struct Numbers;
  void start(std::string_view setup_code, ByteView secret);

  std::unique_ptr<Numbers> numbers_;
  Bytes salt_;
  Bytes public_key_;
  Bytes client_public_key_;
  Bytes session_key_;
  Bytes expected_proof_;
};

}  // namespace halvane::homekit
