#include "halvane/homekit/session.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "halvane/homekit/crypto.h"

namespace halvane::homekit {

namespace {

constexpr std::size_t LENGTH_BYTES = 2;

Bytes frame_nonce(std::uint64_t counter) {
  Bytes nonce(AEAD_NONCE_BYTES, 0);
  for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

void wipe(Bytes& bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

}  // namespace

SessionKeys accessory_session_keys(ByteView shared_secret) {
  return {hkdf_sha512(shared_secret, "Control-Salt", "Control-Read-Encryption-Key"),
          hkdf_sha512(shared_secret, "Control-Salt", "Control-Write-Encryption-Key")};
}

EncryptedSession::EncryptedSession(Bytes seal_key, Bytes open_key)
    : seal_key_(std::move(seal_key)), open_key_(std::move(open_key)) {
  if (seal_key_.size() != AEAD_KEY_BYTES || open_key_.size() != AEAD_KEY_BYTES) {
    throw ValueError("session keys must be 32 bytes");
  }
}

EncryptedSession::~EncryptedSession() {
  wipe(seal_key_);
  wipe(open_key_);
  wipe(pending_);
}

Bytes EncryptedSession::seal(ByteView plaintext) {
  if (ended_) throw SessionError("the encrypted session has ended");
  Bytes out;
  std::size_t offset = 0;
  do {
    const std::size_t length = std::min(SESSION_FRAME_MAX, plaintext.size() - offset);
    const std::uint8_t header[LENGTH_BYTES] = {static_cast<std::uint8_t>(length & 0xFF),
                                               static_cast<std::uint8_t>(length >> 8)};
    const Bytes sealed = aead_seal(seal_key_, frame_nonce(sealed_frames_++), header, plaintext.subspan(offset, length));
    out.insert(out.end(), header, header + LENGTH_BYTES);
    out.insert(out.end(), sealed.begin(), sealed.end());
    offset += length;
  } while (offset < plaintext.size());
  return out;
}

Bytes EncryptedSession::open(ByteView received) {
  if (ended_) throw SessionError("the encrypted session has ended");
  pending_.insert(pending_.end(), received.begin(), received.end());
  Bytes plaintext;
  std::size_t offset = 0;
  while (pending_.size() - offset >= LENGTH_BYTES) {
    const std::size_t length = pending_[offset] | (static_cast<std::size_t>(pending_[offset + 1]) << 8);
    if (length > SESSION_FRAME_MAX) {
      ended_ = true;
      throw SessionError("encrypted frame longer than 1024 bytes");
    }
    const std::size_t whole = LENGTH_BYTES + length + AEAD_TAG_BYTES;
    if (pending_.size() - offset < whole) break;
    const ByteView frame(pending_.data() + offset, whole);
    std::optional<Bytes> opened =
        aead_open(open_key_, frame_nonce(opened_frames_), frame.first(LENGTH_BYTES), frame.subspan(LENGTH_BYTES));
    if (!opened) {
      ended_ = true;
      wipe(plaintext);
      throw SessionError("encrypted frame failed its authentication");
    }
    ++opened_frames_;
    plaintext.insert(plaintext.end(), opened->begin(), opened->end());
    wipe(*opened);
    offset += whole;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
  return plaintext;
}

}  // namespace halvane::homekit
