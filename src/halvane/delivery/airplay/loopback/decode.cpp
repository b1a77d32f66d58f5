// Decoding a sound to PCM with libavformat/libavcodec/libswresample, pulling the body through a custom read
// callback over the media reader: nothing seeks, nothing gathers the body, and a chunk is decoded only when it
// is asked for. The library's own error words never leave this file. The libraries are opened the first time a
// sound is decoded (libav.h).
#include <algorithm>
#include <exception>

#include "halvane/delivery/airplay/loopback.h"
#include "halvane/delivery/airplay/loopback/libav.h"

namespace halvane::delivery::airplay::loopback {

namespace {

constexpr int IO_BUFFER_BYTES = 32 * 1024;
constexpr int BYTES_PER_FRAME = CHANNELS * 2;
constexpr std::size_t CHUNK_BYTES = static_cast<std::size_t>(FRAMES_PER_CHUNK) * BYTES_PER_FRAME;

// The decoder's own failure; its words are dropped for the fixed text.
struct DecodeFailure {};

std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

// The start of an MP3 body as it streams past: the ID3v2 tag is skipped, and the window after it kept, where
// the first frame's Xing/Info tag tells the sound's length. An encoder pads the sound at both ends; the
// library drops the start's delay by itself, but over a stream that cannot seek it never learns where the
// padding at the end begins, so the sound's own count of samples ends the decoding there.
class Mp3Head {
 public:
  static constexpr std::size_t WINDOW = 4096;

  void feed(std::string_view data) {
    while (!data.empty() && !complete_) {
      if (skip_ < 0) {
        const std::size_t take = std::min<std::size_t>(10 - window_.size(), data.size());
        window_.append(data.substr(0, take));
        data.remove_prefix(take);
        if (window_.size() < 10) return;
        skip_ = 0;
        if (window_.compare(0, 3, "ID3") == 0) {
          std::int64_t size = 0;
          for (std::size_t i = 6; i < 10; ++i) size = size << 7 | (static_cast<unsigned char>(window_[i]) & 0x7f);
          skip_ = size + ((static_cast<unsigned char>(window_[5]) & 0x10) != 0 ? 10 : 0);
          window_.clear();
        }
      } else if (skip_ > 0) {
        const std::size_t drop =
            static_cast<std::size_t>(std::min<std::int64_t>(skip_, static_cast<std::int64_t>(data.size())));
        skip_ -= static_cast<std::int64_t>(drop);
        data.remove_prefix(drop);
      } else {
        const std::size_t take = std::min(WINDOW - window_.size(), data.size());
        window_.append(data.substr(0, take));
        data.remove_prefix(take);
        complete_ = window_.size() == WINDOW;
      }
    }
  }

  // The samples per channel the encoder was given, when the first frame carries a Xing/Info tag with a frame
  // count and the encoder's delay and padding after it.
  std::optional<std::int64_t> samples() const {
    const std::string& b = window_;
    for (std::size_t at = 0; at + 4 <= b.size(); ++at) {
      const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
      if (byte(at) != 0xff || (byte(at + 1) & 0xe0) != 0xe0) continue;
      const int version = (byte(at + 1) >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
      const int layer = (byte(at + 1) >> 1) & 3;    // 1: Layer III
      if (version == 1 || layer != 1 || (byte(at + 2) >> 4) == 15 || ((byte(at + 2) >> 2) & 3) == 3) continue;
      const bool mono = (byte(at + 3) >> 6) == 3;
      const std::size_t side_info = version == 3 ? (mono ? 17 : 32) : (mono ? 9 : 17);
      std::size_t tag = at + 4 + side_info;
      if (tag + 8 > b.size() || (b.compare(tag, 4, "Xing") != 0 && b.compare(tag, 4, "Info") != 0)) return std::nullopt;
      const std::uint32_t flags = big_endian(b, tag + 4);
      if ((flags & 1) == 0 || tag + 12 > b.size()) return std::nullopt;
      const std::int64_t frames = big_endian(b, tag + 8);
      std::size_t lame =
          tag + 12 + ((flags & 2) != 0 ? 4 : 0) + ((flags & 4) != 0 ? 100 : 0) + ((flags & 8) != 0 ? 4 : 0);
      // The encoder's extension: 9 bytes naming it, 12 more, then 12 bits of delay and 12 of padding.
      if (lame + 24 > b.size()) return std::nullopt;
      const std::int64_t delay = byte(lame + 21) << 4 | byte(lame + 22) >> 4;
      const std::int64_t padding = (byte(lame + 22) & 0x0f) << 8 | byte(lame + 23);
      const std::int64_t samples = frames * (version == 3 ? 1152 : 576) - delay - padding;
      if (samples <= 0) return std::nullopt;
      return samples;
    }
    return std::nullopt;
  }

 private:
  std::string window_;
  std::int64_t skip_ = -1;  // ID3 bytes still to drop; -1 until the first 10 bytes are seen
  bool complete_ = false;
};

int read_packet(void* opaque, std::uint8_t* buffer, int size);

}  // namespace

struct PcmDecoder::State {
  explicit State(const libav::Functions& functions) : av(functions) {}

  const libav::Functions& av;
  MediaReader* media = nullptr;
  std::exception_ptr foreign;  // a failure of the source that is not the reader's own
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* resampler = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;
  std::string pending;  // converted PCM not yet handed out
  bool input_done = false;
  Mp3Head head;
  // The decoded samples to keep (none: all), learnt at the first frame, once the head has streamed past.
  std::optional<std::optional<std::int64_t>> sample_limit;
  std::int64_t samples_in = 0;

  ~State() {
    av.av_frame_free(&frame);
    av.av_packet_free(&packet);
    av.swr_free(&resampler);
    av.avcodec_free_context(&codec);
    av.avformat_close_input(&format);
    if (io != nullptr) av.av_freep(&io->buffer);
    av.avio_context_free(&io);
  }

  void open() {
    auto* buffer = static_cast<std::uint8_t*>(av.av_malloc(IO_BUFFER_BYTES));
    if (buffer == nullptr) throw std::bad_alloc();
    io = av.avio_alloc_context(buffer, IO_BUFFER_BYTES, 0, this, read_packet, nullptr, nullptr);
    if (io == nullptr) {
      av.av_free(buffer);
      throw std::bad_alloc();
    }
    io->seekable = 0;
    format = av.avformat_alloc_context();
    if (format == nullptr) throw std::bad_alloc();
    format->pb = io;
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (av.avformat_open_input(&format, nullptr, nullptr, nullptr) < 0) throw DecodeFailure{};
    if (av.avformat_find_stream_info(format, nullptr) < 0) throw DecodeFailure{};
    const AVCodec* decoder = nullptr;
    stream = av.av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (stream < 0 || decoder == nullptr) throw DecodeFailure{};
    codec = av.avcodec_alloc_context3(decoder);
    if (codec == nullptr) throw std::bad_alloc();
    if (av.avcodec_parameters_to_context(codec, format->streams[stream]->codecpar) < 0) throw DecodeFailure{};
    if (av.avcodec_open2(codec, decoder, nullptr) < 0) throw DecodeFailure{};
    packet = av.av_packet_alloc();
    frame = av.av_frame_alloc();
    if (packet == nullptr || frame == nullptr) throw std::bad_alloc();
  }

  void convert(const std::uint8_t** input, int input_frames) {
    if (resampler == nullptr) {
      AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
      AVChannelLayout source{};
      if (frame->ch_layout.nb_channels > 0) {
        if (av.av_channel_layout_copy(&source, &frame->ch_layout) < 0) throw DecodeFailure{};
      } else {
        av.av_channel_layout_default(&source, codec->ch_layout.nb_channels);
      }
      if (source.order == AV_CHANNEL_ORDER_UNSPEC) av.av_channel_layout_default(&source, source.nb_channels);
      int status = av.swr_alloc_set_opts2(&resampler, &stereo, AV_SAMPLE_FMT_S16, SAMPLE_RATE, &source,
                                          static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
      av.av_channel_layout_uninit(&source);
      if (status < 0 || av.swr_init(resampler) < 0) throw DecodeFailure{};
    }
    if (input != nullptr) {
      // The sound's own length, where it tells one, ends what goes into the resampler.
      if (!sample_limit) sample_limit = head.samples();
      if (*sample_limit)
        input_frames = static_cast<int>(std::clamp<std::int64_t>(**sample_limit - samples_in, 0, input_frames));
      samples_in += input_frames;
      if (input_frames == 0) return;
    }
    int room = av.swr_get_out_samples(resampler, input_frames);
    if (room < 0) throw DecodeFailure{};
    if (room == 0) return;
    std::size_t start = pending.size();
    pending.resize(start + static_cast<std::size_t>(room) * BYTES_PER_FRAME);
    auto* out = reinterpret_cast<std::uint8_t*>(pending.data() + start);
    int made = av.swr_convert(resampler, &out, room, input, input_frames);
    if (made < 0) throw DecodeFailure{};
    pending.resize(start + static_cast<std::size_t>(made) * BYTES_PER_FRAME);
  }

  void drain_frames() {
    for (;;) {
      int status = av.avcodec_receive_frame(codec, frame);
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
      if (status < 0) throw DecodeFailure{};
      convert(const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
      av.av_frame_unref(frame);
    }
  }

  // Decodes until a whole chunk is pending or the input has ended.
  void fill() {
    while (!input_done && pending.size() < CHUNK_BYTES) {
      int status = av.av_read_frame(format, packet);
      if (status == AVERROR_EOF) {
        input_done = true;
        if (av.avcodec_send_packet(codec, nullptr) < 0) throw DecodeFailure{};
        drain_frames();
        if (resampler != nullptr) convert(nullptr, 0);
        break;
      }
      if (status < 0) throw DecodeFailure{};
      if (packet->stream_index == stream) {
        status = av.avcodec_send_packet(codec, packet);
        av.av_packet_unref(packet);
        if (status < 0 && status != AVERROR(EAGAIN)) throw DecodeFailure{};
        drain_frames();
      } else {
        av.av_packet_unref(packet);
      }
    }
  }
};

namespace {

int read_packet(void* opaque, std::uint8_t* buffer, int size) {
  auto* state = static_cast<PcmDecoder::State*>(opaque);
  try {
    std::string got = state->media->read(static_cast<std::size_t>(size));
    if (got.empty()) return AVERROR_EOF;
    state->head.feed(got);
    std::copy(got.begin(), got.end(), buffer);
    return static_cast<int>(got.size());
  } catch (const MediaError&) {
    return AVERROR(EIO);  // kept by the reader as its failure
  } catch (...) {
    state->foreign = std::current_exception();
    return AVERROR(EIO);
  }
}

}  // namespace

PcmDecoder::PcmDecoder(MediaReader& media) : media_(media) {}

PcmDecoder::~PcmDecoder() = default;

std::optional<std::string> PcmDecoder::next() {
  if (ended_) return std::nullopt;
  try {
    if (!state_) {
      const libav::Functions* av = nullptr;
      try {
        av = &libav::functions();
      } catch (const MediaError&) {
        ended_ = true;
        throw;
      }
      state_ = std::make_unique<State>(*av);
      state_->media = &media_;
      state_->open();
    }
    state_->fill();
  } catch (const DecodeFailure&) {
    ended_ = true;
    if (state_ && state_->foreign) std::rethrow_exception(state_->foreign);
    if (std::optional<MediaError> failure = media_.failure()) throw *failure;
    throw MediaError("the sound could not be decoded as audio");
  }
  if (state_->foreign) std::rethrow_exception(state_->foreign);
  // A body that ended early may still decode to a clean end; it is a failure all the same.
  if (std::optional<MediaError> failure = media_.failure()) {
    ended_ = true;
    throw *failure;
  }
  std::string& pending = state_->pending;
  if (pending.empty()) {
    ended_ = true;
    state_.reset();
    return std::nullopt;
  }
  std::size_t take = std::min(pending.size(), CHUNK_BYTES);
  std::string chunk = pending.substr(0, take);
  pending.erase(0, take);
  return chunk;
}

}  // namespace halvane::delivery::airplay::loopback
