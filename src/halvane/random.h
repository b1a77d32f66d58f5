// The one source of random bytes for everything that must not be guessed (secrets, keys, ids, unique file
// names): the operating system's strong generator, read directly. Unlike a library generator it keeps no
// per-thread state, so drawing on a worker thread leaves nothing behind to clean up.
#pragma once

#include <span>

namespace halvane {

// Fills `bytes` from the system's strong generator. Throws OSError when it gives none.
void random_bytes(std::span<unsigned char> bytes);

}  // namespace halvane
