// Signed JSON shared by server and hub: the canonical bytes a signature covers, the envelope that binds a payload
// to its purpose, Ed25519 keys and signatures as one-line base64 texts, and their verification. Every operation
// takes its key as an argument; the module holds no state and logs nothing, and no error message it raises ever
// carries the text of a key, seed or signature.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "halvane/json/json.h"

namespace halvane::signing {

using Json = halvane::json::Json;

inline constexpr std::size_t KEY_BYTES = 32;        // an Ed25519 seed, or a raw Ed25519 public key
inline constexpr std::size_t SIGNATURE_BYTES = 64;  // an Ed25519 signature
inline constexpr std::string_view SCHEDULE = "schedule";
// The closed set of purposes a signature may name, in order.
inline constexpr std::array<std::string_view, 1> PURPOSES = {SCHEDULE};

// The purpose a signature is made or checked for. It is a type of its own so that every call names it
// (`Purpose{SCHEDULE}`) and it can never be mistaken for a key or signature text. It may hold any text: one outside
// PURPOSES makes signed_bytes and sign fail and verify answer false.
struct Purpose {
  explicit Purpose(std::string_view purpose) : text(purpose) {}
  std::string text;
  bool operator==(const Purpose&) const = default;
};

struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept;
};
// An OpenSSL Ed25519 private key that can sign and give its public key.
using PrivateKey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct KeyPair {
  std::string seed_b64;    // the secret half: keep it out of logs, command lines and standard output
  std::string public_b64;
  bool operator==(const KeyPair&) const = default;
};

// The canonical UTF-8 bytes of a JSON value (see halvane::json::canonical). Throws ValueError for text that is not
// valid UTF-8 (a surrogate code point included) or a value nested too deeply to be written; nothing partial is
// answered.
std::string canonical(const Json& payload);

// The canonical bytes of the envelope {"purpose": purpose, "signed": payload} that a signature covers.
// Throws ValueError when purpose is not one of PURPOSES (before writing anything), else as canonical.
std::string signed_bytes(const Json& payload, std::string_view purpose);

// The envelope's bytes, as signed_bytes gives them, and where the payload's own canonical bytes lie inside them,
// so that a digest of the payload and a check of its signature are made from one writing. size_hint is the
// payload's expected canonical length (see json::canonical); left_out names members the payload is written
// without (see json::LeftOut), as if it were a copy without them. Fails as signed_bytes.
struct SignedText {
  std::string bytes;
  std::size_t payload_at = 0;
  std::size_t payload_size = 0;
  std::string_view payload() const { return std::string_view(bytes).substr(payload_at, payload_size); }
};
SignedText signed_text(const Json& payload, std::string_view purpose, std::size_t size_hint = 0,
                       std::span<const json::LeftOut> left_out = {});
// The same with the payload's canonical bytes appended by `write_payload` (a payload held in another form than
// a Json, such as a json::Document); it fails as `write_payload` does.
SignedText signed_text(std::string_view purpose, std::size_t size_hint,
                       const std::function<void(std::string&)>& write_payload);

// The Ed25519 private key whose RFC 8032 seed is the 32 bytes of seed_b64 (strict one-line base64, white space
// around it ignored). Throws ValueError for a seed text that is not that.
PrivateKey private_key(std::string_view seed_b64);

// The raw 32-byte public half of the seed's key, as base64 (44 characters). Fails as private_key.
std::string public_key_of(std::string_view seed_b64);

// A new key from OpenSSL's key generation (its cryptographic random source): seed and public key as base64.
KeyPair key_pair();

// The pure Ed25519 signature of signed_bytes(payload, purpose) as base64 (88 characters). Deterministic.
// Throws ValueError for a bad seed text first, then as signed_bytes.
std::string sign(std::string_view seed_b64, const Json& payload, const Purpose& purpose);

// Whether signature_b64 is the key's signature of the envelope of payload and purpose. The signature may be any
// JSON value (null standing for an absent one); anything but valid base64 text of 64 bytes answers false. False
// too for a key text that is not base64 of 32 bytes, a purpose outside PURPOSES, or a payload that cannot be
// written canonically. Never throws for any of these; nothing is cached between calls.
bool verify(std::string_view public_b64, const Json& payload, const Json& signature_b64, const Purpose& purpose);

// The same check over an envelope already written (SignedText::bytes). Answers false, never throwing, as verify.
bool verify_signed_bytes(std::string_view public_b64, std::string_view signed_bytes, const Json& signature_b64);

}  // namespace halvane::signing
