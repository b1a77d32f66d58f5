/*
 * Checks PcmDecoder end to end against real audio. ffmpeg, which must be on the path, makes small
 * sounds in a temporary directory; a SoundServer answers with their bytes, a MediaReader fetches
 * them, and the decoder pulls from that reader until it has no more chunks. One test compares the
 * joined chunks with ffmpeg's own decoding, the other checks which message a bad body ends in. The
 * reader has to be opened before it is decoded.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "halvane/delivery/airplay/loopback.h"
#include "http_fixture.h"
#include "support/sound_server.h"

namespace halvane::delivery::airplay::loopback {
namespace {

using testing::message_of;
using halvane::test::ok_answer;
using halvane::test::SoundServer;

namespace fs = std::filesystem;

class PcmDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("halvane-decode-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs ffmpeg quietly; the test fails when it does.
  void ffmpeg(const std::string& arguments) {
    std::string command = "ffmpeg -hide_banner -loglevel error -y " + arguments;
    // A failed ASSERT returns from this helper only, so the caller runs on and slurp gives an
    // empty string for a file that was never made.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // An MP3 of a tone made now, with the PCM ffmpeg itself decodes it to.
  std::pair<std::string, std::string> sound(int channels, int rate, double seconds) {
    fs::path mp3 = dir_ / ("tone-" + std::to_string(channels) + "-" + std::to_string(rate) + ".mp3");
    fs::path pcm = mp3;
    pcm.replace_extension(".pcm");
    ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=" +
           std::to_string(seconds) + " -ac " + std::to_string(channels) + " -c:a libmp3lame -b:a 128k " + mp3.string());
    // Whatever the source, the reference is 16-bit stereo at 44100 Hz, so a frame is 4 bytes; the
    // mono 22050 Hz case therefore also covers upmixing and resampling.
    ffmpeg("-i " + mp3.string() + " -f s16le -ac 2 -ar 44100 " + pcm.string());
    return {slurp(mp3), slurp(pcm)};
  }
  static std::vector<std::string> decode(MediaReader& reader) {
    std::vector<std::string> chunks;
    PcmDecoder decoder(reader);
    while (std::optional<std::string> chunk = decoder.next()) chunks.push_back(*chunk);
    return chunks;
  }

  fs::path dir_;
};

TEST_F(PcmDecoderTest, DecodesMp3ToTheSamePcmAsFfmpeg) {
  struct Case {
    int channels;
    int rate;
  };
  for (const Case& c : {Case{2, 44100}, Case{1, 22050}}) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels at " + std::to_string(c.rate));
    auto [mp3, expected] = sound(c.channels, c.rate, 1.5);
    ASSERT_FALSE(expected.empty());
    SoundServer server(ok_answer(mp3));
    MediaReader reader(server.url());
    reader.open();
    std::vector<std::string> chunks = decode(reader);
    ASSERT_FALSE(chunks.empty());
    std::string pcm;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (i + 1 < chunks.size()) {
        // 16384 bytes are 4096 whole frames. A sound of 1.5 s is about 264600 bytes: 16 full
        // chunks and a shorter last one.
        EXPECT_EQ(chunks[i].size(), 16384u) << i;
      } else {
        EXPECT_LE(chunks[i].size(), 16384u);
        EXPECT_EQ(chunks[i].size() % 4, 0u);
      }
      pcm += chunks[i];
    }
    // The encoder's padding at both ends is dropped, as ffmpeg drops it from a file it can seek in.
    ASSERT_EQ(pcm.size(), expected.size());
    int worst = 0;
    // Each step is one sample of one channel; the sizes asserted equal above keep the reads from
    // pcm within bounds.
    for (std::size_t i = 0; i + 1 < expected.size(); i += 2) {
      std::int16_t ours = 0;
      std::int16_t theirs = 0;
      std::memcpy(&ours, pcm.data() + i, 2);
      std::memcpy(&theirs, expected.data() + i, 2);
      worst = std::max(worst, std::abs(ours - theirs));
    }
    EXPECT_LE(worst, 256);  // under 1% of full scale: ffmpeg's own pipeline resamples in another sample format
  }
}

TEST_F(PcmDecoderTest, BodiesThatAreNotAWholeSoundFail) {
  auto [mp3, expected] = sound(2, 44100, 1.0);
  // A WAV head announcing 33 MiB of samples, then that many zero bytes: decodes cheaply right up to the cap.
  std::string wav_head = slurp([&] {
    fs::path wav = dir_ / "head.wav";
    ffmpeg("-f lavfi -i anullsrc=r=44100:cl=stereo -t 0.01 -f wav -bitexact " + wav.string());
    return wav;
  }());
  // The first 44 bytes are the WAV header up to its samples; -bitexact keeps ffmpeg from adding a
  // tag chunk that would push them further back.
  std::string big = wav_head.substr(0, 44) + std::string(33 * 1048576, '\0');
  std::uint32_t announced = static_cast<std::uint32_t>(big.size() - 44);
  // Offset 40 holds the length of the data chunk, here 33 * 1048576 = 34603008.
  std::memcpy(big.data() + 40, &announced, 4);

  struct Case {
    std::string name;
    std::string answer;
    std::string expected;
  };
  // The head promises the whole MP3 but half of it follows, so the reader's own failure has to
  // come through the decoder unchanged.
  std::string truncated =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(mp3.size()) + "\r\n\r\n" + mp3.substr(0, mp3.size() / 2);
  for (const Case& c : std::vector<Case>{
           {"html page", ok_answer("<!doctype html><html><body>Not here</body></html>"),
            "the sound could not be decoded as audio"},
           {"empty body", ok_answer(""), "the sound could not be decoded as audio"},
           {"truncated body", truncated, "the sound could not be read: IncompleteRead"},
           {"33 MiB body", ok_answer(big), "the sound is larger than 32 MB"},
       }) {
    SCOPED_TRACE(c.name);
    SoundServer server(c.answer);
    MediaReader reader(server.url("/secret-name.mp3"));
    // Opened outside message_of, since each of these answers has a good head and must fail only
    // once its body is decoded.
    reader.open();
    EXPECT_EQ(message_of([&] { decode(reader); }), c.expected);
  }
}

}  // namespace
}  // namespace halvane::delivery::airplay::loopback
