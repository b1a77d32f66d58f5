#include "halvane/hash/compare.h"

#include <openssl/crypto.h>

namespace halvane::hash {

bool constant_time_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace halvane::hash
