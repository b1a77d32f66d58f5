// The one source of random bytes for everything that must not be guessed (secrets, keys, ids, unique file
// names): the operating system's strong generator, as OpenSSL draws from it.
#pragma once

#include <span>

namespace halvane {

// Fills `bytes` from the strong generator. Throws RuntimeError when the generator gives none.
void random_bytes(std::span<unsigned char> bytes);

}  // namespace halvane
