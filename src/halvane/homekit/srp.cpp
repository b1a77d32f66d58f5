#include "halvane/homekit/srp.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <array>
#include <string>

#include "halvane/error_types.h"
#include "halvane/hash/compare.h"
#include "halvane/homekit/crypto.h"
#include "halvane/random.h"

namespace halvane::homekit {

namespace {

// The 3072-bit MODP group of RFC 5054, generator 5.
constexpr const char* GROUP_PRIME_HEX =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864D87602733EC86A64521F2B18177B200C"
    "BBE117577A615D6C770988C0BAD946E208E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF";
constexpr unsigned GENERATOR = 5;
constexpr std::string_view USER_NAME = "Pair-Setup";

struct BnFree {
  void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
struct BnCtxFree {
  void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};
struct MontFree {
  void operator()(BN_MONT_CTX* mont) const { BN_MONT_CTX_free(mont); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

[[noreturn]] void srp_fail(const char* what) { throw RuntimeError(std::string("SRP arithmetic failed to ") + what); }

void srp_check(int result, const char* what) {
  if (result <= 0) srp_fail(what);
}

Bn make_bn() {
  Bn number(BN_new());
  if (!number) srp_fail("allocate");
  return number;
}

Bn from_bytes(ByteView bytes) {
  Bn number(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!number) srp_fail("read a number");
  return number;
}

Bytes padded(const BIGNUM* number) {
  Bytes out(SRP_GROUP_BYTES);
  srp_check(BN_bn2binpad(number, out.data(), static_cast<int>(out.size())), "write a number");
  return out;
}

Bytes minimal(const BIGNUM* number) {
  Bytes out(static_cast<std::size_t>(BN_num_bytes(number)));
  BN_bn2bin(number, out.data());
  return out;
}

// SHA-512 over several pieces in a row.
Bytes hash_of(std::initializer_list<ByteView> pieces) {
  Bytes joined;
  for (ByteView piece : pieces) joined.insert(joined.end(), piece.begin(), piece.end());
  Bytes digest = sha512(joined);
  OPENSSL_cleanse(joined.data(), joined.size());
  return digest;
}

}  // namespace

struct SrpVerifier::Numbers {
  std::unique_ptr<BN_CTX, BnCtxFree> context{BN_CTX_new()};
  std::unique_ptr<BN_MONT_CTX, MontFree> mont{BN_MONT_CTX_new()};
  Bn prime = make_bn();
  Bn generator = make_bn();
  Bn verifier = make_bn();  // v = g^x
  Bn secret = make_bn();    // b
  Bn public_key = make_bn();  // B

  Numbers() {
    if (!context || !mont) srp_fail("allocate");
    BIGNUM* read = prime.get();
    srp_check(BN_hex2bn(&read, GROUP_PRIME_HEX), "read the group");
    srp_check(BN_set_word(generator.get(), GENERATOR), "set the generator");
    srp_check(BN_MONT_CTX_set(mont.get(), prime.get(), context.get()), "prepare the group");
  }

  // base^exponent mod N, in time that does not depend on the exponent.
  Bn power(const BIGNUM* base, const BIGNUM* exponent) {
    Bn out = make_bn();
    srp_check(BN_mod_exp_mont_consttime(out.get(), base, exponent, prime.get(), context.get(), mont.get()),
              "exponentiate");
    return out;
  }
};

SrpVerifier::SrpVerifier(std::string_view setup_code) : numbers_(std::make_unique<Numbers>()) {
  salt_.resize(SRP_SALT_BYTES);
  random_bytes(salt_);
  std::array<std::uint8_t, SRP_SECRET_BYTES> secret{};
  random_bytes(secret);
  start(setup_code, secret);
  OPENSSL_cleanse(secret.data(), secret.size());
}

SrpVerifier::SrpVerifier(std::string_view setup_code, ByteView salt, ByteView secret)
    : numbers_(std::make_unique<Numbers>()), salt_(salt.begin(), salt.end()) {
  start(setup_code, secret);
}

SrpVerifier::~SrpVerifier() {
  OPENSSL_cleanse(session_key_.data(), session_key_.size());
  OPENSSL_cleanse(expected_proof_.data(), expected_proof_.size());
}

void SrpVerifier::start(std::string_view setup_code, ByteView secret) {
  Numbers& n = *numbers_;
  // x = H(s | H(I ":" P)), v = g^x
  Bytes identity = to_bytes(USER_NAME);
  identity.push_back(':');
  identity.insert(identity.end(), setup_code.begin(), setup_code.end());
  Bytes inner = sha512(identity);
  OPENSSL_cleanse(identity.data(), identity.size());
  Bytes x_bytes = hash_of({salt_, inner});
  OPENSSL_cleanse(inner.data(), inner.size());
  Bn x = from_bytes(x_bytes);
  OPENSSL_cleanse(x_bytes.data(), x_bytes.size());
  n.verifier = n.power(n.generator.get(), x.get());

  // k = H(N | PAD(g)), B = (k v + g^b) mod N
  const Bytes k_bytes = hash_of({padded(n.prime.get()), padded(n.generator.get())});
  Bn k = from_bytes(k_bytes);
  n.secret = from_bytes(secret);
  Bn kv = make_bn();
  srp_check(BN_mod_mul(kv.get(), k.get(), n.verifier.get(), n.prime.get(), n.context.get()), "multiply");
  Bn gb = n.power(n.generator.get(), n.secret.get());
  srp_check(BN_mod_add(n.public_key.get(), kv.get(), gb.get(), n.prime.get(), n.context.get()), "add");
  public_key_ = padded(n.public_key.get());
}

void SrpVerifier::set_client_public_key(ByteView client_public_key) {
  Numbers& n = *numbers_;
  session_key_.clear();
  expected_proof_.clear();
  client_public_key_.clear();
  if (client_public_key.empty() || client_public_key.size() > SRP_GROUP_BYTES) {
    throw ValueError("SRP public key A has a wrong size");
  }
  Bn a = from_bytes(client_public_key);
  Bn a_mod = make_bn();
  srp_check(BN_nnmod(a_mod.get(), a.get(), n.prime.get(), n.context.get()), "reduce");
  if (BN_is_zero(a_mod.get())) throw ValueError("SRP public key A is refused");

  // u = H(PAD(A) | PAD(B)); S = (A v^u)^b; K = H(PAD(S))
  const Bytes u_bytes = hash_of({padded(a.get()), public_key_});
  Bn u = from_bytes(u_bytes);
  if (BN_is_zero(u.get())) throw ValueError("SRP public key A is refused");
  Bn vu = n.power(n.verifier.get(), u.get());
  Bn base = make_bn();
  srp_check(BN_mod_mul(base.get(), a_mod.get(), vu.get(), n.prime.get(), n.context.get()), "multiply");
  Bn shared = n.power(base.get(), n.secret.get());
  Bytes shared_bytes = padded(shared.get());
  Bytes key = sha512(shared_bytes);
  OPENSSL_cleanse(shared_bytes.data(), shared_bytes.size());

  // M1 = H(H(N) xor H(g) | H(I) | s | A | B | K), over A as the controller sent it.
  Bytes group_hash = sha512(minimal(n.prime.get()));
  const Bytes generator_hash = sha512(minimal(n.generator.get()));
  for (std::size_t i = 0; i < group_hash.size(); ++i) group_hash[i] ^= generator_hash[i];
  const Bytes user_hash = sha512(to_bytes(USER_NAME));
  client_public_key_.assign(client_public_key.begin(), client_public_key.end());
  expected_proof_ = hash_of({group_hash, user_hash, salt_, client_public_key_, public_key_, key});
  session_key_ = std::move(key);
}

std::optional<Bytes> SrpVerifier::verify(ByteView client_proof) const {
  if (expected_proof_.empty()) return std::nullopt;
  if (!hash::constant_time_equal(as_chars(expected_proof_), as_chars(client_proof))) return std::nullopt;
  // M2 = H(A | M1 | K)
  return hash_of({client_public_key_, client_proof, session_key_});
}

}  // namespace halvane::homekit
