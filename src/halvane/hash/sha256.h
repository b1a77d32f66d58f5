// SHA-256 as this system writes it everywhere (plan digests, sound files, claim secrets, served names): 64
// lower-case hexadecimal digits, computed at once, fed piece by piece or read from a file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

struct evp_md_ctx_st;

namespace halvane::fs {
class FileReader;
}

namespace halvane::hash {

// Whether the text is exactly 64 lower-case hexadecimal digits: the only form a digest is accepted in.
bool is_sha256_hex(std::string_view text);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// SHA-256 of everything left to read from an open file, read block by block. A read that fails sets `error` to
// its errno and answers an empty text; an interrupted read is retried.
std::string sha256_hex_of(fs::FileReader& file, std::error_code& error);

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
