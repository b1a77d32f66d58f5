#include "halvane/signing.h"

#include <cstdint>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "halvane/error_types.h"
#include "halvane/text/base64.h"
#include "halvane/text/text.h"

namespace halvane::signing {

void PkeyFree::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Decoded key material, wiped when it goes: a decoded seed is the secret itself.
class Bytes {
 public:
  explicit Bytes(std::size_t size) : data_(size) {}
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  Bytes(Bytes&&) = default;
  Bytes& operator=(Bytes&&) = default;
  ~Bytes() {
    if (!data_.empty()) OPENSSL_cleanse(data_.data(), data_.size());
  }
  unsigned char* data() { return data_.data(); }
  const unsigned char* data() const { return data_.data(); }
  std::size_t size() const { return data_.size(); }
  void resize(std::size_t size) { data_.resize(size); }

 private:
  std::vector<unsigned char> data_;
};

// An OpenSSL failure we cannot reasonably meet (allocation, a broken provider). The error queue is emptied so
// that nothing stale reaches the next OpenSSL user on this thread.
[[noreturn]] void crypto_failure(std::string_view what) {
  ERR_clear_error();
  throw RuntimeError(std::string(what) + " failed in the crypto library");
}

// Strict standard base64 of exactly `length` bytes, white space trimmed from its ends first. Messages name
// `what`, never the text.
Bytes decoded(std::string_view raw_text, std::size_t length, std::string_view what) {
  const std::string_view text = text::strip(raw_text);
  const std::optional<std::size_t> count = text::base64::decoded_size(text, text::base64::STANDARD_PADDED);
  if (!count) throw ValueError("the " + std::string(what) + " is not standard base64");
  if (*count != length) {
    throw ValueError("the " + std::string(what) + " is " + std::to_string(*count) + " bytes, not " +
                     std::to_string(length));
  }
  Bytes out(*count);
  text::base64::decode_into(text, text::base64::STANDARD_PADDED, out.data());
  return out;
}

Bytes decoded(const Json& text, std::size_t length, std::string_view what) {
  const auto* string = text.get_ptr<const Json::string_t*>();
  if (string == nullptr) throw ValueError("the " + std::string(what) + " is not text");
  return decoded(std::string_view(*string), length, what);
}

std::string encoded(const unsigned char* raw, std::size_t size) { return text::base64::encode({raw, size}); }

std::string encoded(const Bytes& raw) { return encoded(raw.data(), raw.size()); }

bool known_purpose(std::string_view purpose) {
  for (std::string_view known : PURPOSES) {
    if (purpose == known) return true;
  }
  return false;
}

std::string purposes_text() {
  std::string text;
  for (std::string_view known : PURPOSES) {
    if (!text.empty()) text += ", ";
    text += known;
  }
  return text;
}

}  // namespace

std::string canonical(const Json& payload) { return json::canonical(payload); }

SignedText signed_text(std::string_view purpose, std::size_t size_hint,
                       const std::function<void(std::string&)>& write_payload) {
  if (!known_purpose(purpose)) throw ValueError("a signature's purpose is one of " + purposes_text());
  // Written around the payload rather than by building the envelope object: that would copy the whole payload
  // (a recursive copy, unbounded on a deeply nested value) only to write it once. The bytes are the same, since
  // "purpose" sorts before "signed".
  SignedText text;
  text.bytes = "{\"purpose\":" + canonical(Json(std::string(purpose))) + ",\"signed\":";
  text.payload_at = text.bytes.size();
  text.bytes.reserve(text.payload_at + size_hint + 1);
  write_payload(text.bytes);
  text.payload_size = text.bytes.size() - text.payload_at;
  text.bytes += '}';
  return text;
}

SignedText signed_text(const Json& payload, std::string_view purpose, std::size_t size_hint,
                       std::span<const json::LeftOut> left_out) {
  return signed_text(purpose, size_hint, [&](std::string& out) { json::append_canonical(out, payload, left_out); });
}

std::string signed_bytes(const Json& payload, std::string_view purpose) { return signed_text(payload, purpose).bytes; }

PrivateKey private_key(std::string_view seed_b64) {
  const Bytes seed = decoded(seed_b64, KEY_BYTES, "private key");
  PrivateKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) crypto_failure("making an Ed25519 private key");
  return key;
}

namespace {

std::string raw_public_b64(EVP_PKEY* key) {
  Bytes raw(KEY_BYTES);
  std::size_t size = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &size) != 1 || size != KEY_BYTES) {
    crypto_failure("reading an Ed25519 public key");
  }
  return encoded(raw);
}

}  // namespace

std::string public_key_of(std::string_view seed_b64) { return raw_public_b64(private_key(seed_b64).get()); }

KeyPair key_pair() {
  PrivateKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) crypto_failure("making an Ed25519 key");
  Bytes seed(KEY_BYTES);
  std::size_t size = seed.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &size) != 1 || size != KEY_BYTES) {
    crypto_failure("reading an Ed25519 private key");
  }
  return KeyPair{encoded(seed), raw_public_b64(key.get())};
}

std::string sign(std::string_view seed_b64, const Json& payload, const Purpose& purpose) {
  const PrivateKey key = private_key(seed_b64);
  const std::string message = signed_bytes(payload, purpose.text);
  const MdContext context(EVP_MD_CTX_new());
  if (!context) crypto_failure("signing");
  // Pure Ed25519: no digest of our own, no context string.
  if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) crypto_failure("signing");
  unsigned char signature[SIGNATURE_BYTES];
  std::size_t size = sizeof signature;
  if (EVP_DigestSign(context.get(), signature, &size, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      size != SIGNATURE_BYTES) {
    crypto_failure("signing");
  }
  return encoded(signature, size);
}

namespace {

// Whether `signature` is the raw key's signature of `message`. Clears the thread's OpenSSL error queue.
bool verified(const Bytes& raw_key, const Bytes& signature, std::string_view message) {
  // OpenSSL takes any 32 bytes here; a point that is not on the curve simply never verifies.
  const std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw_key.data(), raw_key.size()));
  if (!key) {
    ERR_clear_error();
    return false;
  }
  const MdContext context(EVP_MD_CTX_new());
  if (!context) crypto_failure("verifying");
  const bool good = EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                    EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // A signature that does not verify leaves its reason on the thread's error queue; it is no one's concern.
  ERR_clear_error();
  return good;
}

}  // namespace

bool verify(std::string_view public_b64, const Json& payload, const Json& signature_b64, const Purpose& purpose) {
  try {
    const Bytes raw_key = decoded(public_b64, KEY_BYTES, "public key");
    const Bytes signature = decoded(signature_b64, SIGNATURE_BYTES, "signature");
    return verified(raw_key, signature, signed_bytes(payload, purpose.text));
  } catch (const ValueError&) {
    return false;
  } catch (const TypeError&) {
    return false;
  }
}

bool verify_signed_bytes(std::string_view public_b64, std::string_view signed_bytes, const Json& signature_b64) {
  try {
    const Bytes raw_key = decoded(public_b64, KEY_BYTES, "public key");
    const Bytes signature = decoded(signature_b64, SIGNATURE_BYTES, "signature");
    return verified(raw_key, signature, signed_bytes);
  } catch (const ValueError&) {
    return false;
  }
}

}  // namespace halvane::signing
