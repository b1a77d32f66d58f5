// Opening the decoding libraries at run time, and the check that they can decode the hub's sounds without
// leaving them in the process.
#include "halvane/delivery/airplay_loopback/libav.h"

extern "C" {
#include <libavcodec/version.h>
#include <libavformat/version.h>
#include <libavutil/version.h>
#include <libswresample/version.h>
}

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
// The C library's header declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "halvane/delivery/airplay_loopback.h"

namespace halvane::delivery::airplay_loopback {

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
  return "lib" + std::string(library) + ".so." + std::to_string(major);
}

Library::Library(std::string name) : name_(std::move(name)) {
  handle_ = ::dlopen(name_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* reason = ::dlerror();
    throw MediaError(std::string(LOAD_FAILURE) + (reason != nullptr ? reason : name_ + " could not be opened"));
  }
}

Library::~Library() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

Library::Library(Library&& other) noexcept
    : name_(std::move(other.name_)), handle_(std::exchange(other.handle_, nullptr)) {}

void* Library::function(const char* symbol) const {
  ::dlerror();
  void* address = ::dlsym(handle_, symbol);
  if (address == nullptr) {
    throw MediaError(std::string(LOAD_FAILURE) + name_ + " has no function " + symbol);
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
constexpr int DECODER_CHECK_LIMIT_MS = 10'000;

// Whether the libraries load and carry an MP3 decoder, asked in this process.
bool decoder_loads_here(const libav::Functions& av) { return av.avcodec_find_decoder(AV_CODEC_ID_MP3) != nullptr; }

// The same question asked in a child of ours, which opens the libraries and ends: closing them again here would
// leave megabytes behind, because some of their dependencies can never be unloaded. The child only loads
// libraries and answers by its exit status; it holds none of our descriptors, so no pipe of ours stays open in
// it, and a signal meant for the hub's service group ends it.
bool decoder_loads_in_child() {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::close_range(3, ~0U, 0);
    for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::signal(number, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    int status = 1;
    try {
      const libav::LoadedLibraries loaded = libav::load_libraries();
      status = decoder_loads_here(loaded.functions) ? 0 : 1;
    } catch (...) {
    }
    ::_exit(status);
  }
  const int pidfd = ::pidfd_open(child, 0);
  if (pidfd >= 0) {
    pollfd ended{.fd = pidfd, .events = POLLIN, .revents = 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(DECODER_CHECK_LIMIT_MS);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
        break;
      }
      const int ready = ::poll(&ended, 1, static_cast<int>(left.count()));
      if (ready > 0 || (ready < 0 && errno != EINTR)) break;
    }
    ::close(pidfd);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool decoder_available() {
  if (libav::loaded()) return decoder_loads_here(libav::functions());
  return decoder_loads_in_child();
}

}  // namespace halvane::delivery::airplay_loopback
