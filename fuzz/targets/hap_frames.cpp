// The encrypted session's frames: bytes a peer sends after pair-verify, fed in pieces of the sizes the input
// picks, are either opened or end the session with SessionError; and any plaintext sealed by one side opens on
// the other whole, however the frames are cut on the way.
//
// The first byte picks the mode (even: the rest is received as it is; odd: the rest is a plaintext sent across),
// the second the size of the pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "halvane/homekit/session.h"

namespace {

namespace hk = halvane::homekit;

const hk::Bytes KEY_A(32, 0x5a);
const hk::Bytes KEY_B(32, 0xa5);

// Feeds `bytes` to the session in pieces of `piece` bytes; the plaintext it opened, or nothing once it ended.
std::optional<hk::Bytes> receive(hk::EncryptedSession& session, hk::ByteView bytes, std::size_t piece) {
  hk::Bytes plain;
  try {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      const hk::Bytes opened = session.open(bytes.subspan(at, std::min(piece, bytes.size() - at)));
      plain.insert(plain.end(), opened.begin(), opened.end());
    }
  } catch (const hk::SessionError&) {
    if (!session.ended()) __builtin_trap();
    return std::nullopt;
  }
  return plain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool across = (data[0] & 1) != 0;
  const std::size_t piece = std::size_t{data[1]} * 8 + 1;
  const hk::ByteView rest(data + 2, size - 2);
  hk::EncryptedSession receiver(KEY_A, KEY_B);
  if (!across) {
    receive(receiver, rest, piece);
    return 0;
  }
  hk::EncryptedSession sender(KEY_B, KEY_A);
  const hk::Bytes frames = sender.seal(rest);
  const auto opened = receive(receiver, frames, piece);
  if (!opened || *opened != hk::Bytes(rest.begin(), rest.end())) __builtin_trap();
  return 0;
}
