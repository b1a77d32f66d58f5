// Loaded into a program with LD_PRELOAD, it moves that program's wall clock and nothing else, as a person or a
// battery-less machine setting the clock would: clock_gettime of CLOCK_REALTIME and CLOCK_REALTIME_COARSE,
// gettimeofday and time answer the system's wall clock plus a whole number of seconds read from the file named
// by HALVANE_TEST_WALL_SHIFT_FILE, which a test replaces (by a rename) to step the clock while the program runs.
// The monotonic clocks, timer deadlines and file times stay the system's own. A read of the kernel clock's status
// (adjtimex or ntp_adjtime changing nothing) says "not synchronised", as on a machine without a time service, so
// that the program judges its clock by its agreements with the server on any machine the tests run on.
//
// It is built without the sanitizers: it is loaded into the sanitized hub, whose runtime then comes second.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace {

using ClockGettime = int (*)(clockid_t, timespec*);
using Adjtimex = int (*)(timex*);

// The next definition of `name` after this library's: the C library's, or a sanitizer's interceptor of it.
template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

ClockGettime system_clock_gettime() {
  static const ClockGettime real = next<ClockGettime>("clock_gettime");
  return real;
}

// How often the shift file is read again, in nanoseconds of the monotonic clock.
constexpr long long REREAD_NS = 10'000'000;

std::atomic<long long> shift_s{0};
std::atomic<long long> next_read_ns{0};

long long monotonic_ns() {
  timespec now{};
  system_clock_gettime()(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The file's whole seconds; a file that is missing, empty or unreadable leaves the shift as it was (none at start).
void read_shift() {
  const char* path = std::getenv("HALVANE_TEST_WALL_SHIFT_FILE");
  if (path == nullptr) return;
  const int file = ::open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return;
  char text[32];
  const ssize_t got = ::read(file, text, sizeof text - 1);
  ::close(file);
  if (got <= 0) return;
  text[got] = '\0';
  char* end = nullptr;
  const long long seconds = std::strtoll(text, &end, 10);
  if (end != text) shift_s.store(seconds, std::memory_order_relaxed);
}

long long shift() {
  const long long now = monotonic_ns();
  if (now >= next_read_ns.load(std::memory_order_relaxed)) {
    next_read_ns.store(now + REREAD_NS, std::memory_order_relaxed);
    read_shift();
  }
  return shift_s.load(std::memory_order_relaxed);
}

int shifted_clock_gettime(clockid_t clock, timespec* now) {
  const int result = system_clock_gettime()(clock, now);
  if (result == 0 && now != nullptr && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
    now->tv_sec += static_cast<time_t>(shift());
  }
  return result;
}

int unsynchronised(Adjtimex real, timex* buffer) {
  const bool asks_only = buffer != nullptr && buffer->modes == 0;
  const int state = real(buffer);
  if (state < 0 || !asks_only) return state;
  buffer->status |= STA_UNSYNC;
  return TIME_ERROR;
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t clock, timespec* now) noexcept { return shifted_clock_gettime(clock, now); }

int gettimeofday(timeval* __restrict now, void* __restrict zone) noexcept {
  static const auto real = next<int (*)(timeval*, void*)>("gettimeofday");
  const int result = real(now, zone);
  if (result == 0) now->tv_sec += static_cast<time_t>(shift());
  return result;
}

time_t time(time_t* out) noexcept {
  timespec now{};
  shifted_clock_gettime(CLOCK_REALTIME, &now);
  if (out != nullptr) *out = now.tv_sec;
  return now.tv_sec;
}

int adjtimex(timex* buffer) noexcept {
  static const Adjtimex real = next<Adjtimex>("adjtimex");
  return unsynchronised(real, buffer);
}

int ntp_adjtime(timex* buffer) noexcept {
  static const Adjtimex real = next<Adjtimex>("ntp_adjtime");
  return unsynchronised(real, buffer);
}

}  // extern "C"
