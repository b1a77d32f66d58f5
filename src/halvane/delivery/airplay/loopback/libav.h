// The decoding libraries (libavutil, libswresample, libavcodec, libavformat), opened at run time the first time a
// sound is decoded rather than linked into the program: together with their dependencies they are several times
// the size of the hub itself, and a hub that never plays over the loopback sender should not carry them. The
// headers still give every function's type, so a call through the table is checked as a direct call would be.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <string>
#include <string_view>

#include "halvane/process/shared_library.h"

namespace halvane::delivery::airplay::loopback::libav {

// Every function the decoder calls, with the library that exports it.
#define HALVANE_LIBAV_FUNCTIONS(X)          \
  X(avutil, av_channel_layout_copy)         \
  X(avutil, av_channel_layout_default)      \
  X(avutil, av_channel_layout_uninit)       \
  X(avutil, av_frame_alloc)                 \
  X(avutil, av_frame_free)                  \
  X(avutil, av_frame_unref)                 \
  X(avutil, av_free)                        \
  X(avutil, av_freep)                       \
  X(avutil, av_log_set_level)               \
  X(avutil, av_malloc)                      \
  X(swresample, swr_alloc_set_opts2)        \
  X(swresample, swr_convert)                \
  X(swresample, swr_free)                   \
  X(swresample, swr_get_out_samples)        \
  X(swresample, swr_init)                   \
  X(avcodec, av_packet_alloc)               \
  X(avcodec, av_packet_free)                \
  X(avcodec, av_packet_unref)               \
  X(avcodec, avcodec_alloc_context3)        \
  X(avcodec, avcodec_find_decoder)          \
  X(avcodec, avcodec_free_context)          \
  X(avcodec, avcodec_open2)                 \
  X(avcodec, avcodec_parameters_to_context) \
  X(avcodec, avcodec_receive_frame)         \
  X(avcodec, avcodec_send_packet)           \
  X(avformat, av_find_best_stream)          \
  X(avformat, av_read_frame)                \
  X(avformat, avformat_alloc_context)       \
  X(avformat, avformat_close_input)         \
  X(avformat, avformat_find_stream_info)    \
  X(avformat, avformat_open_input)          \
  X(avformat, avio_alloc_context)           \
  X(avformat, avio_context_free)

// The functions, typed as the headers declare them.
struct Functions {
#define HALVANE_LIBAV_MEMBER(library, name) decltype(&::name) name = nullptr;
  HALVANE_LIBAV_FUNCTIONS(HALVANE_LIBAV_MEMBER)
#undef HALVANE_LIBAV_MEMBER
};

// The file name of one of the four libraries ("avcodec", ...) for the major version of the headers this program
// was built with, e.g. "libavcodec.so.59" ("avcodec-59.dll" on Windows): another major version has another binary
// interface.
std::string soname(std::string_view library);

// One shared library, opened by name when made and closed when destroyed. A failure is a MediaError whose text
// names the library or the function and the system's reason.
class Library {
 public:
  explicit Library(std::string name);

  // The address of the exported function `symbol`. Throws MediaError when there is none.
  void* function(const char* symbol) const;
  // Keeps the library loaded for the rest of the process: the destructor no longer closes it.
  void keep() noexcept { library_.keep(); }

 private:
  process::SharedLibrary library_;
};

// The functions, the four libraries opened (and kept) the first time this is called, from any thread. Throws
// MediaError ("the sound decoder could not be loaded: " and the reason) when a library or function is missing;
// nothing stays loaded then, and the next call tries again.
const Functions& functions();

// Whether functions() has loaded the libraries into this process.
bool loaded() noexcept;

}  // namespace halvane::delivery::airplay::loopback::libav
