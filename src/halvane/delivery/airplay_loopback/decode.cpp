// Decoding a sound to PCM with libavformat/libavcodec/libswresample, pulling the body through a custom read
// callback over the media reader: nothing seeks, nothing gathers the body, and a chunk is decoded only when it
// is asked for. The library's own error words never leave this file.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <exception>

#include "halvane/delivery/airplay_loopback.h"

namespace halvane::delivery::airplay_loopback {

namespace {

constexpr int IO_BUFFER_BYTES = 32 * 1024;
constexpr int BYTES_PER_FRAME = CHANNELS * 2;
constexpr std::size_t CHUNK_BYTES = static_cast<std::size_t>(FRAMES_PER_CHUNK) * BYTES_PER_FRAME;

// The decoder's own failure; its words are dropped for the fixed text.
struct DecodeFailure {};

int read_packet(void* opaque, std::uint8_t* buffer, int size);

}  // namespace

struct PcmDecoder::State {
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

  ~State() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    swr_free(&resampler);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    if (io != nullptr) av_freep(&io->buffer);
    avio_context_free(&io);
  }

  void open() {
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(IO_BUFFER_BYTES));
    if (buffer == nullptr) throw std::bad_alloc();
    io = avio_alloc_context(buffer, IO_BUFFER_BYTES, 0, this, read_packet, nullptr, nullptr);
    if (io == nullptr) {
      av_free(buffer);
      throw std::bad_alloc();
    }
    io->seekable = 0;
    format = avformat_alloc_context();
    if (format == nullptr) throw std::bad_alloc();
    format->pb = io;
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (avformat_open_input(&format, nullptr, nullptr, nullptr) < 0) throw DecodeFailure{};
    if (avformat_find_stream_info(format, nullptr) < 0) throw DecodeFailure{};
    const AVCodec* decoder = nullptr;
    stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (stream < 0 || decoder == nullptr) throw DecodeFailure{};
    codec = avcodec_alloc_context3(decoder);
    if (codec == nullptr) throw std::bad_alloc();
    if (avcodec_parameters_to_context(codec, format->streams[stream]->codecpar) < 0) throw DecodeFailure{};
    if (avcodec_open2(codec, decoder, nullptr) < 0) throw DecodeFailure{};
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    if (packet == nullptr || frame == nullptr) throw std::bad_alloc();
  }

  void convert(const std::uint8_t** input, int input_frames) {
    if (resampler == nullptr) {
      AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
      AVChannelLayout source{};
      if (frame->ch_layout.nb_channels > 0) {
        if (av_channel_layout_copy(&source, &frame->ch_layout) < 0) throw DecodeFailure{};
      } else {
        av_channel_layout_default(&source, codec->ch_layout.nb_channels);
      }
      if (source.order == AV_CHANNEL_ORDER_UNSPEC) av_channel_layout_default(&source, source.nb_channels);
      int status = swr_alloc_set_opts2(&resampler, &stereo, AV_SAMPLE_FMT_S16, SAMPLE_RATE, &source,
                                       static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
      av_channel_layout_uninit(&source);
      if (status < 0 || swr_init(resampler) < 0) throw DecodeFailure{};
    }
    int room = swr_get_out_samples(resampler, input_frames);
    if (room < 0) throw DecodeFailure{};
    if (room == 0) return;
    std::size_t start = pending.size();
    pending.resize(start + static_cast<std::size_t>(room) * BYTES_PER_FRAME);
    auto* out = reinterpret_cast<std::uint8_t*>(pending.data() + start);
    int made = swr_convert(resampler, &out, room, input, input_frames);
    if (made < 0) throw DecodeFailure{};
    pending.resize(start + static_cast<std::size_t>(made) * BYTES_PER_FRAME);
  }

  void drain_frames() {
    for (;;) {
      int status = avcodec_receive_frame(codec, frame);
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
      if (status < 0) throw DecodeFailure{};
      convert(const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
      av_frame_unref(frame);
    }
  }

  // Decodes until a whole chunk is pending or the input has ended.
  void fill() {
    while (!input_done && pending.size() < CHUNK_BYTES) {
      int status = av_read_frame(format, packet);
      if (status == AVERROR_EOF) {
        input_done = true;
        if (avcodec_send_packet(codec, nullptr) < 0) throw DecodeFailure{};
        drain_frames();
        if (resampler != nullptr) convert(nullptr, 0);
        break;
      }
      if (status < 0) throw DecodeFailure{};
      if (packet->stream_index == stream) {
        status = avcodec_send_packet(codec, packet);
        av_packet_unref(packet);
        if (status < 0 && status != AVERROR(EAGAIN)) throw DecodeFailure{};
        drain_frames();
      } else {
        av_packet_unref(packet);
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
      state_ = std::make_unique<State>();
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

}  // namespace halvane::delivery::airplay_loopback
