#include "halvane/hash/sha256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "halvane/fs/reader.h"

#include "halvane/error_types.h"
#include "halvane/text/ascii.h"
#include "halvane/text/hex.h"

namespace halvane::hash {

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), text::ascii::is_lower_hex_digit);
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes.data(), bytes.size());
  return digest.hex_digest();
}

std::string sha256_hex_of(fs::FileReader& file, std::error_code& error) {
  constexpr std::size_t BLOCK = 65536;
  Sha256 digest;
  std::vector<char> block(BLOCK);
  try {
    while (const std::size_t got = file.read(block.data(), block.size())) digest.update(block.data(), got);
  } catch (const fs::SystemError& failure) {
    error = failure.code();
    return {};
  }
  error.clear();
  return digest.hex_digest();
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context_);
    throw RuntimeError("SHA-256 is not available");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(const void* data, std::size_t size) {
  if (EVP_DigestUpdate(context_, data, size) != 1) throw RuntimeError("SHA-256 failed");
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_, digest, &length) != 1) throw RuntimeError("SHA-256 failed");
  return text::hex::encode({digest, length});
}

}  // namespace halvane::hash
