// What the fuzz targets that play a peer of one of our servers share: a connection to it over the loopback
// interface, an exchange that writes the peer's bytes while it reads the answer (so that neither side waits for
// the other to read), and a scratch folder removed when the program ends. A server that neither answers nor
// closes within the exchange's time is a finding: the target stops there.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace halvane_fuzz {

// A finding the target itself detects: stops the program where libFuzzer (or the replay) sees it.
[[noreturn]] inline void finding(const char* what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what);
  __builtin_trap();
}

// A failure of the target's own setting up, not of the code under test: the run cannot go on.
[[noreturn]] inline void cannot(const char* what) {
  std::fprintf(stderr, "fuzz target cannot run: %s: %s\n", what, std::generic_category().message(errno).c_str());
  std::abort();
}

// A folder of its own under the system's scratch space (the shared memory one when there is one, so that
// state files written per input cost no disk), removed at exit.
inline std::filesystem::path scratch_folder(const char* name) {
  static std::filesystem::path made;
  const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(base) + "/halvane-fuzz-" + name + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) cannot("mkdtemp");
  made = pattern;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(made, ignored);
  });
  return made;
}

// A connected TCP socket to 127.0.0.1:port, non-blocking from then on. With `receive_bytes`, its receive buffer
// and the segments the server sends it are that small, so that a peer that stops reading soon fills the way.
inline int connect_loopback(std::uint16_t port, int receive_bytes = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) cannot("socket");
  if (receive_bytes > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_bytes, sizeof receive_bytes);
    const int segment = 536;
    ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) cannot("connect");
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

struct Exchanged {
  std::string received;
  bool ended = false;     // the server closed its side (an end of stream)
  bool reset = false;     // the server reset the connection: what it sent last may be lost
  bool all_sent = false;  // every byte of ours went out
};

// One receive on `fd`, which poll said is readable, into `result`: false once the server has closed or reset.
inline bool receive_some(int fd, Exchanged& result) {
  char chunk[65536];
  const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
  if (got > 0) {
    result.received.append(chunk, static_cast<std::size_t>(got));
  } else if (got == 0) {
    result.ended = true;
  } else if (errno == ECONNRESET || errno == EPIPE) {
    result.ended = true;
    result.reset = true;
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    cannot("recv");
  }
  return !result.ended;
}

// Reads what comes on `fd` into `result` for `span`, or until the server closes: a peer waiting before it sends
// more.
inline void read_during(int fd, std::chrono::milliseconds span, Exchanged& result) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (!result.ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd wait{fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) cannot("poll");
    if (ready > 0) receive_some(fd, result);
  }
}

// Writes `out` to `fd` while reading what comes back, until the server closes, or `enough` says what came
// is enough once everything is written. With `half_close`, our side is shut for writing after the last byte,
// as a peer that has said all it will. `limit` bounds the whole exchange.
inline Exchanged exchange(int fd, std::string_view out, bool half_close,
                          const std::function<bool(const std::string&)>& enough,
                          std::chrono::milliseconds limit = std::chrono::seconds(8)) {
  Exchanged result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t sent = 0;
  bool writing = true;
  bool shut = false;
  for (;;) {
    if (writing && sent == out.size()) {
      writing = false;
      result.all_sent = true;
    }
    if (!writing && half_close && !shut) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    if (!writing && enough && enough(result.received)) return result;
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) finding("the server neither answered nor closed the connection in time");
    pollfd wait{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) cannot("poll");
    if (ready <= 0) continue;
    if (writing && (wait.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t wrote = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (wrote > 0) {
        sent += static_cast<std::size_t>(wrote);
      } else if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        writing = false;  // the server went away before taking everything: what it answered is still read
      }
    }
    if ((wait.revents & (POLLIN | POLLERR | POLLHUP)) != 0 && !receive_some(fd, result)) return result;
  }
}

}  // namespace halvane_fuzz
