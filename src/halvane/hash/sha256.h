// SHA-256 as this system writes it everywhere (plan digests, sound files, claim secrets, served names): 64
// lower-case hexadecimal digits, computed at once or fed piece by piece.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace halvane::hash {

// The bytes as lower-case hexadecimal text, two digits each.
std::string hex(const unsigned char* bytes, std::size_t count);

// Whether the text is exactly 64 lower-case hexadecimal digits: the only form a digest is accepted in.
bool is_sha256_hex(std::string_view text);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// SHA-256 of bytes that arrive in pieces (a file read block by block).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  // The digest of everything fed so far, as 64 lower-case hexadecimal digits; feed nothing after it.
  std::string hex_digest();

 private:
  evp_md_ctx_st* context_;
};

}  // namespace halvane::hash
