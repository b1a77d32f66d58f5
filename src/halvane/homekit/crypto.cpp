/*
 * Wraps OpenSSL's EVP interface in functions that take byte views and return fresh byte vectors.
 * Each call makes its own OpenSSL objects and holds them in owning pointers, so calls share no
 * state here and an exception midway still frees what was made. Failures come out in three ways:
 * an OpenSSL step that fails throws RuntimeError, an argument of the wrong size mostly throws
 * ValueError, and a tag or signature that does not match is an ordinary answer (nothing or false).
 * Callers rely on that split to tell a peer's bad message from a broken library.
 */
#include "halvane/homekit/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <string>

#include "halvane/error_types.h"

namespace halvane::homekit {

namespace {

// Deleters for the owning pointers below. A unique_ptr calls its deleter only for a non-null
// pointer, so a failed allocation can be tested and thrown on directly.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

[[noreturn]] void fail(const char* what) { throw RuntimeError(std::string("OpenSSL failed to ") + what); }

// OpenSSL reports failure as 0 or as a negative number, so the test is against zero and below; a
// plain truth test would take -1 for success.
void check(int result, const char* what) {
  if (result <= 0) fail(what);
}

// The EVP update calls take their length as an int. The limit of 2^30 (1073741824, itself
// accepted) stays below the largest 32-bit int, 2147483647, so the cast cannot turn negative.
int as_int(std::size_t size) {
  if (size > static_cast<std::size_t>(1) << 30) throw ValueError("input too large");
  return static_cast<int>(size);
}

// The cipher init calls get bare pointers without a length and read as many bytes as the cipher
// needs, so a short key or nonce has to be stopped here, before it is read past its end. The
// message names the expected size, never the contents.
void require_size(ByteView bytes, std::size_t size, const char* what) {
  if (bytes.size() != size) throw ValueError(std::string(what) + " must be " + std::to_string(size) + " bytes");
}

Pkey private_key(int type, ByteView secret) {
  Pkey key(EVP_PKEY_new_raw_private_key(type, nullptr, secret.data(), secret.size()));
  if (!key) fail("load a private key");
  return key;
}

// `size` must be the raw key length of the key's type. `length` goes in as the room in the buffer
// and comes back as the bytes written.
Bytes raw_public(EVP_PKEY* key, std::size_t size) {
  Bytes out(size);
  std::size_t length = out.size();
  check(EVP_PKEY_get_raw_public_key(key, out.data(), &length), "read a public key");
  return out;
}

KeyPair generate(int type, std::size_t size) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> context(EVP_PKEY_CTX_new_id(type, nullptr));
  if (!context) fail("make a key context");
  check(EVP_PKEY_keygen_init(context.get()), "start key generation");
  EVP_PKEY* made = nullptr;
  check(EVP_PKEY_keygen(context.get(), &made), "generate a key");
  // Takes ownership at once, so the checks that follow can throw without leaking the new key.
  Pkey key(made);
  KeyPair pair{Bytes(size), raw_public(key.get(), size)};
  std::size_t length = pair.secret.size();
  check(EVP_PKEY_get_raw_private_key(key.get(), pair.secret.data(), &length), "read a private key");
  return pair;
}

}  // namespace

Bytes sha512(ByteView bytes) {
  Bytes out(SHA512_BYTES);
  check(EVP_Digest(bytes.data(), bytes.size(), out.data(), nullptr, EVP_sha512(), nullptr), "hash");
  return out;
}

// With no mode given, OpenSSL's HKDF runs both steps, extract and expand. Expansion yields at most
// 255 hash blocks, here 255 * 64 = 16320 bytes; a longer request fails in the derive call.
Bytes hkdf_sha512(ByteView key_material, std::string_view salt, std::string_view info, std::size_t length) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) fail("fetch HKDF");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> context(EVP_KDF_CTX_new(kdf.get()));
  if (!context) fail("make an HKDF context");
  // The parameters below point at this array and at the arguments rather than copying them, so all
  // must live until the derive call. The size 0 given with it makes OpenSSL measure the string
  // itself.
  char digest[] = "SHA512";
  // OpenSSL's parameter array takes non-const pointers; it only reads them.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key_material.data()),
                                        key_material.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(length);
  check(EVP_KDF_derive(context.get(), out.data(), out.size(), params), "derive a key");
  return out;
}

// "PS-Msg05" gives 00 00 00 00 50 53 2D 4D 73 67 30 35. The same label always gives the same
// nonce, so one key must not seal two different messages under one label.
Bytes pairing_nonce(std::string_view label) {
  if (label.size() != AEAD_NONCE_BYTES - 4) throw ValueError("a pairing nonce label is 8 characters");
  Bytes nonce(4, 0);
  nonce.insert(nonce.end(), label.begin(), label.end());
  return nonce;
}

// The caller must never repeat a nonce under the same key: the cipher would repeat its keystream
// and expose how the two plaintexts differ.
Bytes aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  require_size(key, AEAD_KEY_BYTES, "an AEAD key");
  require_size(nonce, AEAD_NONCE_BYTES, "an AEAD nonce");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> context(EVP_CIPHER_CTX_new());
  if (!context) fail("make a cipher context");
  check(EVP_EncryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()),
        "start encrypting");
  int written = 0;
  // A null output buffer marks the input as AAD, which is authenticated but not encrypted. It has
  // to go in before any plaintext.
  if (!aad.empty())
    check(EVP_EncryptUpdate(context.get(), nullptr, &written, aad.data(), as_int(aad.size())), "add AAD");
  // The ciphertext is as long as the plaintext: 100 bytes make a 116-byte result, with the tag at
  // offset 100.
  Bytes out(plaintext.size() + AEAD_TAG_BYTES);
  if (!plaintext.empty()) {
    check(EVP_EncryptUpdate(context.get(), out.data(), &written, plaintext.data(), as_int(plaintext.size())),
          "encrypt");
  }
  // A stream cipher has no last block to write, but this step completes the tag, which can be read
  // only afterwards.
  check(EVP_EncryptFinal_ex(context.get(), out.data() + plaintext.size(), &written), "finish encrypting");
  check(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, AEAD_TAG_BYTES, out.data() + plaintext.size()),
        "read the tag");
  return out;
}

std::optional<Bytes> aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
  require_size(key, AEAD_KEY_BYTES, "an AEAD key");
  require_size(nonce, AEAD_NONCE_BYTES, "an AEAD nonce");
  if (sealed.size() < AEAD_TAG_BYTES) return std::nullopt;
  // Cannot wrap, given the length test above. An input of exactly 16 bytes is a bare tag over an
  // empty plaintext and is still verified.
  const std::size_t size = sealed.size() - AEAD_TAG_BYTES;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> context(EVP_CIPHER_CTX_new());
  if (!context) fail("make a cipher context");
  check(EVP_DecryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()),
        "start decrypting");
  int written = 0;
  if (!aad.empty())
    check(EVP_DecryptUpdate(context.get(), nullptr, &written, aad.data(), as_int(aad.size())), "add AAD");
  Bytes out(size);
  if (size > 0) check(EVP_DecryptUpdate(context.get(), out.data(), &written, sealed.data(), as_int(size)), "decrypt");
  // A copy, because the control call takes a non-const pointer while `sealed` is read-only.
  Bytes tag(sealed.begin() + static_cast<std::ptrdiff_t>(size), sealed.end());
  check(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, AEAD_TAG_BYTES, tag.data()), "set the tag");
  // The tag is compared here, so until now the bytes in `out` are unverified. On a mismatch they
  // are wiped and withheld, and the answer is nothing instead of the exception `check` would
  // throw.
  if (EVP_DecryptFinal_ex(context.get(), out.data() + size, &written) <= 0) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

KeyPair ed25519_generate() { return generate(EVP_PKEY_ED25519, ED25519_KEY_BYTES); }

Bytes ed25519_public_key(ByteView secret) {
  require_size(secret, ED25519_KEY_BYTES, "an Ed25519 secret key");
  // The temporary key lives until the end of the full expression, so it is freed only after its
  // public half has been read.
  return raw_public(private_key(EVP_PKEY_ED25519, secret).get(), ED25519_KEY_BYTES);
}

Bytes ed25519_sign(ByteView secret, ByteView message) {
  require_size(secret, ED25519_KEY_BYTES, "an Ed25519 secret key");
  Pkey key = private_key(EVP_PKEY_ED25519, secret);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
  if (!context) fail("make a signing context");
  // No digest is named because Ed25519 does its own hashing; OpenSSL then accepts the message only
  // in one piece, through the one-shot call below.
  check(EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()), "start signing");
  Bytes signature(ED25519_SIGNATURE_BYTES);
  std::size_t length = signature.size();
  check(EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()), "sign");
  return signature;
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != ED25519_KEY_BYTES || signature.size() != ED25519_SIGNATURE_BYTES) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
  if (!context) fail("make a verifying context");
  check(EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()), "start verifying");
  // Only 1 means a valid signature; 0 (no match) and negative values (an error) both answer false.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

KeyPair x25519_generate() { return generate(EVP_PKEY_X25519, X25519_KEY_BYTES); }

Bytes x25519_public_key(ByteView secret) {
  require_size(secret, X25519_KEY_BYTES, "an X25519 secret key");
  return raw_public(private_key(EVP_PKEY_X25519, secret).get(), X25519_KEY_BYTES);
}

Bytes x25519_shared(ByteView secret, ByteView peer_public_key) {
  require_size(secret, X25519_KEY_BYTES, "an X25519 secret key");
  require_size(peer_public_key, X25519_KEY_BYTES, "an X25519 public key");
  // A failure to load our own secret is a RuntimeError, while a peer key that cannot be loaded is
  // a ValueError, so the caller can tell whose key was at fault.
  Pkey key = private_key(EVP_PKEY_X25519, secret);
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), peer_public_key.size()));
  if (!peer) throw ValueError("unusable X25519 public key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> context(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!context) fail("make a key agreement context");
  check(EVP_PKEY_derive_init(context.get()), "start key agreement");
  check(EVP_PKEY_derive_set_peer(context.get(), peer.get()), "set the peer key");
  Bytes shared(X25519_KEY_BYTES);
  // Starts as the buffer's size and returns as the secret's length, which must be the full 32
  // bytes for the result to be accepted.
  std::size_t length = shared.size();
  // OpenSSL refuses a result of all zeros, which is what a small-order peer key gives.
  if (EVP_PKEY_derive(context.get(), shared.data(), &length) <= 0 || length != X25519_KEY_BYTES) {
    throw ValueError("unusable X25519 public key");
  }
  return shared;
}

}  // namespace halvane::homekit
