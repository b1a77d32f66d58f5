// Opening the decoding libraries at run time, and the check that they can decode the hub's sounds without
// leaving them in the process.
#include "halvane/delivery/airplay/loopback/libav.h"

extern "C" {
#include <libavcodec/version.h>
#include <libavformat/version.h>
#include <libavutil/version.h>
#include <libswresample/version.h>
}

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "halvane/delivery/airplay/loopback.h"
#include "halvane/process/process.h"

namespace halvane::delivery::airplay::loopback {

namespace libav {

namespace {

constexpr std::string_view LOAD_FAILURE = "the sound decoder could not be loaded: ";

// The four libraries, each before the ones that depend on it, and every function resolved from them.
struct LoadedLibraries {
  std::vector<Library> libraries;
  Functions functions;
};

LoadedLibraries load_libraries() {
  LoadedLibraries loaded;
  loaded.libraries.reserve(4);
  const Library& avutil = loaded.libraries.emplace_back(soname("avutil"));
  const Library& swresample = loaded.libraries.emplace_back(soname("swresample"));
  const Library& avcodec = loaded.libraries.emplace_back(soname("avcodec"));
  const Library& avformat = loaded.libraries.emplace_back(soname("avformat"));
#define HALVANE_LIBAV_RESOLVE(library, name) \
  loaded.functions.name = reinterpret_cast<decltype(loaded.functions.name)>(library.function(#name));
  HALVANE_LIBAV_FUNCTIONS(HALVANE_LIBAV_RESOLVE)
#undef HALVANE_LIBAV_RESOLVE
  return loaded;
}

std::mutex libav_load_mutex;
std::atomic<const Functions*> libav_loaded{nullptr};

}  // namespace

std::string soname(std::string_view library) {
  int major = 0;
  if (library == "avutil") major = LIBAVUTIL_VERSION_MAJOR;
  if (library == "swresample") major = LIBSWRESAMPLE_VERSION_MAJOR;
  if (library == "avcodec") major = LIBAVCODEC_VERSION_MAJOR;
  if (library == "avformat") major = LIBAVFORMAT_VERSION_MAJOR;
  return process::shared_library_file(library, major);
}

Library::Library(std::string name) : library_(std::move(name)) {
  if (!library_.is_open()) throw MediaError(std::string(LOAD_FAILURE) + library_.failure());
}

void* Library::function(const char* symbol) const {
  void* address = library_.symbol(symbol);
  if (address == nullptr) {
    throw MediaError(std::string(LOAD_FAILURE) + library_.name() + " has no function " + symbol);
  }
  return address;
}

const Functions& functions() {
  if (const Functions* ready = libav_loaded.load(std::memory_order_acquire)) return *ready;
  const std::lock_guard lock(libav_load_mutex);
  if (const Functions* ready = libav_loaded.load(std::memory_order_acquire)) return *ready;
  LoadedLibraries loaded = load_libraries();
  static Functions kept;
  kept = loaded.functions;
  for (Library& library : loaded.libraries) library.keep();
  // The library's own messages would reach the hub's standard error; its failures are told by the decoder.
  kept.av_log_set_level(AV_LOG_QUIET);
  libav_loaded.store(&kept, std::memory_order_release);
  return kept;
}

bool loaded() noexcept { return libav_loaded.load(std::memory_order_acquire) != nullptr; }

}  // namespace libav

namespace {

// How long the check in a child may take; opening the libraries cold takes a fraction of a second.
constexpr std::chrono::seconds DECODER_CHECK_LIMIT{10};

// Whether the libraries load and carry an MP3 decoder, asked in this process.
bool decoder_loads_here(const libav::Functions& av) { return av.avcodec_find_decoder(AV_CODEC_ID_MP3) != nullptr; }

// The same question asked in a child of ours, which opens the libraries and ends: closing them again here would
// leave megabytes behind, because some of their dependencies can never be unloaded.
bool decoder_loads_in_child() {
  return process::succeeds_in_child(
      [] {
        try {
          const libav::LoadedLibraries loaded = libav::load_libraries();
          return decoder_loads_here(loaded.functions);
        } catch (...) {
          return false;
        }
      },
      DECODER_CHECK_LIMIT);
}

}  // namespace

bool decoder_available() {
  if (libav::loaded()) return decoder_loads_here(libav::functions());
  return decoder_loads_in_child();
}

}  // namespace halvane::delivery::airplay::loopback
