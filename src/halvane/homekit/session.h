// The framing of a connection once pair-verify has agreed on keys: each frame is a 2-byte little-endian length
// of at most 1024, the ChaCha20-Poly1305 ciphertext of that many bytes with the length as its additional data,
// and the 16-byte tag. Each direction has its own key and its own 64-bit frame counter, the nonce being four
// zero bytes and the counter in little-endian order. A frame that fails its tag check, or claims more than
// 1024 bytes, ends the session: nothing after it is read or sent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "halvane/error_types.h"
#include "halvane/homekit/bytes.h"

namespace halvane::homekit {

inline constexpr std::size_t SESSION_FRAME_MAX = 1024;

// Raised when a session has to end because of what the peer sent.
HALVANE_ERROR_KIND(SessionError, Error);

// The two keys of the accessory's side, from the pair-verify shared secret: it seals with the read key (the
// controller reads with it) and opens with the write key.
struct SessionKeys {
  Bytes seal_key;
  Bytes open_key;
};
SessionKeys accessory_session_keys(ByteView shared_secret);

class EncryptedSession {
 public:
  EncryptedSession(Bytes seal_key, Bytes open_key);
  ~EncryptedSession();
  EncryptedSession(const EncryptedSession&) = delete;
  EncryptedSession& operator=(const EncryptedSession&) = delete;

  // The frames that carry `plaintext`, split at 1024 bytes. Throws SessionError once the session has ended.
  Bytes seal(ByteView plaintext);

  // Feeds bytes as they arrive and answers the plaintext of every frame they complete; a partial frame waits
  // for more. A bad frame throws SessionError and ends the session.
  Bytes open(ByteView received);

  bool ended() const noexcept { return ended_; }

 private:
  Bytes seal_key_;
  Bytes open_key_;
  std::uint64_t sealed_frames_ = 0;
  std::uint64_t opened_frames_ = 0;
  Bytes pending_;
  bool ended_ = false;
};

}  // namespace halvane::homekit
