// The primitives pairing and encrypted sessions are built from, all through OpenSSL: SHA-512, HKDF-SHA512,
// ChaCha20-Poly1305 with a 12-byte nonce, Ed25519 signatures and X25519 key agreement. Key material never
// appears in an exception text.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "halvane/homekit/bytes.h"

namespace halvane::homekit {

inline constexpr std::size_t SHA512_BYTES = 64;
inline constexpr std::size_t AEAD_KEY_BYTES = 32;
inline constexpr std::size_t AEAD_NONCE_BYTES = 12;
inline constexpr std::size_t AEAD_TAG_BYTES = 16;
inline constexpr std::size_t ED25519_KEY_BYTES = 32;
inline constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;
inline constexpr std::size_t X25519_KEY_BYTES = 32;

Bytes sha512(ByteView bytes);

// HKDF-SHA512 of the input key material with the salt and info texts the pairing steps name.
Bytes hkdf_sha512(ByteView key_material, std::string_view salt, std::string_view info,
                  std::size_t length = AEAD_KEY_BYTES);

// The nonce of a pairing message: four zero bytes, then its 8-character label (such as "PS-Msg05").
Bytes pairing_nonce(std::string_view label);

// ChaCha20-Poly1305: the ciphertext followed by the 16-byte tag. Keys of the wrong size throw ValueError.
Bytes aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
// The plaintext, or nothing when the tag does not match (or the input is shorter than a tag).
std::optional<Bytes> aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

struct KeyPair {
  Bytes secret;  // 32 bytes: the Ed25519 seed or the X25519 scalar
  Bytes public_key;
};

KeyPair ed25519_generate();
// The public key of a 32-byte seed; throws ValueError for a seed of another size.
Bytes ed25519_public_key(ByteView secret);
Bytes ed25519_sign(ByteView secret, ByteView message);
// False for a wrong signature and for a key or signature of the wrong size.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

KeyPair x25519_generate();
Bytes x25519_public_key(ByteView secret);
// The shared secret with the peer's public key. A key of the wrong size, or one that gives an all-zero secret
// (a point of small order, which would let the peer fix the secret), throws ValueError.
Bytes x25519_shared(ByteView secret, ByteView peer_public_key);

}  // namespace halvane::homekit
