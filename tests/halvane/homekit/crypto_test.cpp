// The primitives against published vectors (RFC 8439, RFC 8032, RFC 7748) and HKDF-SHA512 values computed
// with an independent HMAC implementation.

#include <gtest/gtest.h>

#include "halvane/error_types.h"
#include "halvane/homekit/crypto.h"
#include "halvane/homekit/hex.h"

namespace {

namespace hk = halvane::homekit;
using halvane::homekit::Bytes;
using halvane::test::from_hex;
using halvane::test::to_hex;

TEST(HomekitCrypto, HkdfSha512MatchesIndependentValues) {
  Bytes key_material(32);
  // The key material is the bytes 0 to 31 in order, so the expected values can be computed again
  // elsewhere.
  for (std::size_t i = 0; i < key_material.size(); ++i) key_material[i] = static_cast<std::uint8_t>(i);
  struct Case {
    const char* salt;
    const char* info;
    const char* expected;
  };
  // The last two cases share salt and key material and differ only in info, yet give unrelated
  // keys: info alone keeps the two directions apart.
  const Case cases[] = {
      {"Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info",
       "52890146745a52e57b82b859a7a3679c7f3d40bb295b055a0c8fa8af92a3746d"},
      {"Control-Salt", "Control-Read-Encryption-Key",
       "c09403ef8aa6c5045cbd8cf9bf3e665b2caed623af2be0e87c8f80f519914d3d"},
      {"Control-Salt", "Control-Write-Encryption-Key",
       "c3ca130c7033dbe5e7ff7f91d117ead869bac476994c7a48ca170c111136ed96"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    EXPECT_EQ(to_hex(hk::hkdf_sha512(key_material, c.salt, c.info)), c.expected);
  }
}

TEST(HomekitCrypto, ChaCha20Poly1305MatchesRfc8439AndRefusesTampering) {
  // A 32-byte key and a 12-byte nonce, the sizes this cipher takes.
  const Bytes key = from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes nonce = from_hex("070000004041424344454647");
  const Bytes aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  const Bytes plaintext = hk::to_bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.");
  // The sealed form is the ciphertext followed directly by the 16-byte tag, which is the last
  // piece of this literal.
  const std::string expected =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a"
      "9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9d"
      "e576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  const Bytes sealed = hk::aead_seal(key, nonce, aad, plaintext);
  EXPECT_EQ(to_hex(sealed), expected);
  EXPECT_EQ(hk::aead_open(key, nonce, aad, sealed), plaintext);

  // One bit is changed in each copy: in the first ciphertext byte, in the last tag byte and in the
  // first byte of the additional data. Each alone must make the open fail.
  Bytes flipped_text = sealed;
  flipped_text[0] ^= 1;
  Bytes flipped_tag = sealed;
  flipped_tag.back() ^= 0x80;
  Bytes other_aad = aad;
  other_aad[0] ^= 1;
  // A failed open gives nullopt, not an exception: bad input from the wire is an expected result,
  // unlike a key of the wrong size below.
  EXPECT_EQ(hk::aead_open(key, nonce, aad, flipped_text), std::nullopt);
  EXPECT_EQ(hk::aead_open(key, nonce, aad, flipped_tag), std::nullopt);
  EXPECT_EQ(hk::aead_open(key, nonce, other_aad, sealed), std::nullopt);
  // Fifteen bytes cannot even hold the tag, so this must be refused before any tag is split off
  // the end.
  EXPECT_EQ(hk::aead_open(key, nonce, aad, Bytes(15)), std::nullopt);
  EXPECT_THROW(hk::aead_seal(Bytes(31), nonce, aad, plaintext), halvane::ValueError);
  // Four zero bytes before the eight characters of the label make up the 12 bytes a nonce needs.
  EXPECT_EQ(to_hex(hk::pairing_nonce("PS-Msg05")), "00000000" + to_hex(hk::to_bytes("PS-Msg05")));
}

TEST(HomekitCrypto, Ed25519MatchesRfc8032) {
  struct Case {
    const char* secret;
    const char* public_key;
    const char* message;
    const char* signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595b"
       "be24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb430"
       "2aeeb00d291612bb0c00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.public_key);
    const Bytes secret = from_hex(c.secret);
    const Bytes message = from_hex(c.message);
    EXPECT_EQ(to_hex(hk::ed25519_public_key(secret)), c.public_key);
    const Bytes signature = hk::ed25519_sign(secret, message);
    // Ed25519 signatures are deterministic, so the whole signature can be compared, not just
    // verified.
    EXPECT_EQ(to_hex(signature), c.signature);
    EXPECT_TRUE(hk::ed25519_verify(from_hex(c.public_key), message, signature));
    Bytes other = message;
    // One more zero byte makes a different message, so the signature must no longer verify.
    other.push_back(0);
    EXPECT_FALSE(hk::ed25519_verify(from_hex(c.public_key), other, signature));
    // A signature of 63 bytes gives false, not an exception, and must not be read past its end.
    EXPECT_FALSE(hk::ed25519_verify(from_hex(c.public_key), message, Bytes(signature.begin(), signature.end() - 1)));
  }
  // A generated pair is random and has no vector to match, so it is checked against itself: the
  // secret must give the public key, and a signature must verify.
  const hk::KeyPair fresh = hk::ed25519_generate();
  EXPECT_EQ(hk::ed25519_public_key(fresh.secret), fresh.public_key);
  EXPECT_TRUE(hk::ed25519_verify(fresh.public_key, Bytes{1, 2}, hk::ed25519_sign(fresh.secret, Bytes{1, 2})));
}

TEST(HomekitCrypto, X25519MatchesRfc7748AndRefusesSmallOrderKeys) {
  const Bytes alice = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bob = from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(to_hex(hk::x25519_public_key(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own secret with the other's public key, and both must reach the same
  // value.
  EXPECT_EQ(to_hex(hk::x25519_shared(alice, hk::x25519_public_key(bob))), shared);
  EXPECT_EQ(to_hex(hk::x25519_shared(bob, hk::x25519_public_key(alice))), shared);
  // The zero point and the point of order 2 force an all-zero secret.
  Bytes order_two(32, 0);
  // Coordinates are little-endian, so a 1 in the first byte is the number 1.
  order_two[0] = 1;
  EXPECT_THROW(hk::x25519_shared(alice, Bytes(32, 0)), halvane::ValueError);
  EXPECT_THROW(hk::x25519_shared(alice, order_two), halvane::ValueError);
  // Refused for its length: the key is 31 bytes, one short.
  EXPECT_THROW(hk::x25519_shared(alice, Bytes(31, 9)), halvane::ValueError);
  const hk::KeyPair fresh = hk::x25519_generate();
  // The same agreement with a generated key: the secret used on one side and the public key on the
  // other must belong together.
  EXPECT_EQ(hk::x25519_shared(fresh.secret, hk::x25519_public_key(bob)), hk::x25519_shared(bob, fresh.public_key));
}

}  // namespace
