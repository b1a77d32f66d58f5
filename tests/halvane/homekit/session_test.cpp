// The encrypted framing: frame layout, per-direction nonces, and a bad frame ending the session.

#include <gtest/gtest.h>

#include "halvane/homekit/crypto.h"
#include "halvane/homekit/hex.h"
#include "halvane/homekit/session.h"

namespace {

namespace hk = halvane::homekit;
using halvane::homekit::Bytes;
using halvane::homekit::EncryptedSession;

// The constructor takes the sealing key first and the opening key second, so the two ends of a
// session pass this pair in opposite orders.
const Bytes READ_KEY(32, 0x11);   // accessory to controller
const Bytes WRITE_KEY(32, 0x22);  // controller to accessory

Bytes counting(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7);
  return out;
}

// Four zero bytes, then the counter in little-endian order: counter 1 sets out[4] to 1, and 256
// sets out[5] to 1.
Bytes nonce(std::uint64_t counter) {
  Bytes out(12, 0);
  for (int i = 0; i < 8; ++i) out[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter >> (8 * i));
  return out;
}

TEST(EncryptedSession, SplitsAt1024WithLengthAsAadAndCountsNonces) {
  EncryptedSession accessory(READ_KEY, WRITE_KEY);
  const Bytes text = counting(3000);
  const Bytes wire = accessory.seal(text);
  // 3000 bytes split into 1024 + 1024 + 952, each frame adding a 2-byte length and a 16-byte tag,
  // 3054 in all. A wrong size must stop the test here, because the loop below indexes into wire by
  // offset.
  ASSERT_EQ(wire.size(), 3000u + 3 * (2 + 16));
  // Each frame opens on its own with its counter as the nonce and its length bytes as the AAD.
  std::size_t offset = 0;
  Bytes opened;
  for (std::uint64_t counter = 0; counter < 3; ++counter) {
    // The length is little-endian and counts only the plaintext: 1024 is sent as 00 04.
    const std::size_t length = wire[offset] | (std::size_t{wire[offset + 1]} << 8);
    EXPECT_EQ(length, counter < 2 ? 1024u : 952u);
    const hk::ByteView frame(wire.data() + offset, 2 + length + 16);
    const auto plain = hk::aead_open(READ_KEY, nonce(counter), frame.first(2), frame.subspan(2));
    ASSERT_TRUE(plain.has_value()) << counter;
    opened.insert(opened.end(), plain->begin(), plain->end());
    offset += frame.size();
  }
  EXPECT_EQ(opened, text);
  // The next message carries on counting.
  const Bytes next = accessory.seal(Bytes{'o', 'k'});
  EXPECT_EQ(hk::aead_open(READ_KEY, nonce(3), hk::ByteView(next).first(2), hk::ByteView(next).subspan(2)),
            (Bytes{'o', 'k'}));
}

TEST(EncryptedSession, OpensFramesArrivingInPieces) {
  EncryptedSession controller(WRITE_KEY, READ_KEY);
  EncryptedSession accessory(READ_KEY, WRITE_KEY);
  const Bytes request = counting(2500);
  Bytes wire = controller.seal(request);
  const Bytes second = controller.seal(Bytes{'x'});
  wire.insert(wire.end(), second.begin(), second.end());
  Bytes received;
  // The wire holds 2573 bytes, so the last piece has 4. Pieces also straddle frame boundaries, as
  // the first frame is 1042 bytes, so open must keep a partial frame between calls.
  for (std::size_t i = 0; i < wire.size(); i += 7) {
    const Bytes part = accessory.open(hk::ByteView(wire).subspan(i, std::min<std::size_t>(7, wire.size() - i)));
    received.insert(received.end(), part.begin(), part.end());
  }
  Bytes expected = request;
  expected.push_back('x');
  EXPECT_EQ(received, expected);
  // Answers go the other way under the other key.
  EXPECT_EQ(controller.open(accessory.seal(Bytes{'r'})), Bytes{'r'});
}

TEST(EncryptedSession, BadFrameEndsTheSession) {
  struct Case {
    const char* name;
    // Edits the second sealed frame in place; null means the first frame is sent again instead.
    void (*spoil)(Bytes& second_frame);
  };
  // The lowered length goes from 2 to 1, so the frame still looks complete and fails on its tag; a
  // raised one would leave open waiting for more bytes. The bytes 01 04 give 1025, one over the
  // limit.
  const Case cases[] = {
      {"tag flipped", [](Bytes& frame) { frame.back() ^= 1; }},
      {"length lowered (the AAD)", [](Bytes& frame) { frame[0] = 1; }},
      {"over 1024", [](Bytes& frame) { frame[0] = 0x01, frame[1] = 0x04; }},
      {"replayed first frame", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncryptedSession controller(WRITE_KEY, READ_KEY);
    EncryptedSession accessory(READ_KEY, WRITE_KEY);
    const Bytes first = controller.seal(Bytes{'a'});
    // The replayed frame was sealed with nonce 0, but the accessory has moved on to nonce 1.
    Bytes second = c.spoil != nullptr ? controller.seal(Bytes{'b', 'c'}) : first;
    if (c.spoil != nullptr) c.spoil(second);
    EXPECT_EQ(accessory.open(first), Bytes{'a'});
    EXPECT_THROW(accessory.open(second), hk::SessionError);
    EXPECT_TRUE(accessory.ended());
    // In the replay case this frame carries nonce 1, just what the accessory was due, so only the
    // ended state can refuse it.
    EXPECT_THROW(accessory.open(controller.seal(Bytes{'d'})), hk::SessionError);
    EXPECT_THROW(accessory.seal(Bytes{'e'}), hk::SessionError);
  }
}

}  // namespace
