#include "halvane/net/blocking_socket.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>

#include "halvane/net/address.h"
#include "halvane/net/lookup.h"
#include "halvane/net/native.h"
#include "halvane/net/race.h"
#include "halvane/time/span.h"

namespace halvane::net {
namespace {

// Windows' poll is not woken by a shutdown from another thread: a wait there looks at the flag between slices.
#if defined(_WIN32)
constexpr int WAIT_SLICE_MS = 100;
#else
constexpr int WAIT_SLICE_MS = std::numeric_limits<int>::max();
#endif

// What a connect that a shutdown cut short fails with when no attempt had failed by then.
#if defined(_WIN32)
constexpr int CONNECTION_ABORTED = WSAECONNABORTED;
#else
constexpr int CONNECTION_ABORTED = ECONNABORTED;
#endif

}  // namespace

void BlockingSocket::fail(int error) { throw SocketError(socket_error_text(error)); }

void BlockingSocket::connect(const std::string& host, int port) {
  // The lookup and the race share one step limit: a resolver that never answers holds this thread no longer than
  // a silent peer does, and the race has what the lookup left of it.
  const Deadline deadline = step_deadline();
  ResolvedAddresses found;
  try {
    const auto left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    found = resolve_tcp_within(host, static_cast<std::uint16_t>(port), left);
  } catch (const ResolveError& error) {
    throw SocketError(error.what());
  } catch (const TimeoutError&) {
    throw SocketError("it timed out");
  }
  if (found.in_hand.empty() && !found.late.pending()) throw SocketError("no address");
  race(std::move(found.in_hand), deadline, std::move(found.late));
}

void BlockingSocket::connect(const std::vector<Resolved>& peers) { race(peers, step_deadline(), {}); }

void BlockingSocket::connect(const Resolved& peer) { connect(std::vector<Resolved>{peer}); }

bool BlockingSocket::start_attempt(const Resolved& peer, std::string& failure) {
  // The address is numeric already: this asks the resolver for no name, only for the system's form of it.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(peer.address.c_str(), std::to_string(peer.port).c_str(), &hints, &found);
  if (status != 0) {
    failure = ::gai_strerror(status);
    return false;
  }
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, ::freeaddrinfo);
  Socket opened = open_socket(found->ai_family, found->ai_socktype, found->ai_protocol, true);
  if (!opened.valid()) {
    failure = socket_error_text(last_socket_error());
    return false;
  }
  if (::connect(opened.get(), found->ai_addr, static_cast<socklen_t>(found->ai_addrlen)) != 0) {
    const int error = last_socket_error();
    if (!connection_pending(error)) {
      failure = socket_error_text(error);
      return false;
    }
  }
  // Connected at once or under way: either way the next poll tells.
  std::lock_guard lock(mutex_);
  attempts_.push_back(std::move(opened));
  return true;
}

void BlockingSocket::drop_attempts() noexcept {
  std::lock_guard lock(mutex_);
  attempts_.clear();
}

namespace {

std::vector<Family> peer_families(const std::vector<Resolved>& peers) {
  return families_of(peers, [](const Resolved& peer) {
    const auto address = Address::parse(peer.address);
    return address && address->is_v6();
  });
}

// How often a race that waits on its attempts looks whether the family still to come has answered.
constexpr int LATE_FAMILY_LOOK_MS = 10;

}  // namespace

void BlockingSocket::race(std::vector<Resolved> peers, Deadline deadline, LateAddresses late) {
  using Kind = RaceSchedule::Step::Kind;
  {
    std::lock_guard lock(mutex_);
    socket_.reset();
    attempts_.clear();
    shut_down_ = false;
  }
  // Whatever way the race ends, no attempt but the one kept stays open.
  struct Drop {
    BlockingSocket& owner;
    ~Drop() { owner.drop_attempts(); }
  } drop{*this};
  RaceSchedule schedule(peer_families(peers), deadline, ATTEMPT_DELAY_S, late.pending());
  std::optional<std::string> failure;  // the last attempt's to fail
  for (;;) {
    // Shut down meanwhile: no attempt starts, and the connect fails as the attempts did.
    if (shut_down_) throw SocketError(failure.value_or(socket_error_text(CONNECTION_ABORTED)));
    if (const auto more = late.pending() ? late.taken() : std::nullopt) {
      peers.insert(peers.end(), more->begin(), more->end());
      schedule.add(peer_families(*more));
      late = {};
    }
    const RaceSchedule::Step step = schedule.next(std::chrono::steady_clock::now());
    if (step.kind == Kind::timed_out) throw SocketError("it timed out");
    if (step.kind == Kind::lost) throw SocketError(failure.value_or("no address"));
    if (step.kind == Kind::start) {
      std::string failed_at_once;
      if (!start_attempt(peers[step.address], failed_at_once)) {
        failure = failed_at_once;
        schedule.failed();
      }
      continue;
    }
    const int slice_ms = late.pending() ? LATE_FAMILY_LOOK_MS : WAIT_SLICE_MS;
    if (poll_attempts(step.until, slice_ms, schedule, failure)) return;
  }
}

bool BlockingSocket::poll_attempts(Deadline until, int slice_ms, RaceSchedule& schedule,
                                   std::optional<std::string>& failure) {
  std::vector<pollfd> entries(attempts_.size(), pollfd{});
  for (std::size_t i = 0; i < attempts_.size(); ++i) {
    entries[i].fd = attempts_[i].get();
    entries[i].events = POLLOUT;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
  const int ready = native::poll_sockets(entries.data(), static_cast<unsigned long>(entries.size()),
                                         static_cast<int>(std::clamp<long long>(left, 0, slice_ms)));
  if (ready < 0) {
    const int error = last_socket_error();
    if (!interrupted(error)) fail(error);
    return false;
  }
  // The first attempt started that has connected is kept; those that failed are closed.
  std::optional<std::size_t> connected;
  std::vector<std::size_t> failed;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].revents == 0) continue;
    int outcome = 0;
    socklen_t length = sizeof outcome;
    if (::getsockopt(attempts_[i].get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&outcome), &length) != 0) {
      outcome = last_socket_error();
    }
    if (outcome != 0) {
      failure = socket_error_text(outcome);
      failed.push_back(i);
    } else if (!connected) {
      connected = i;
    }
  }
  std::lock_guard lock(mutex_);
  if (connected) {
    socket_ = std::move(attempts_[*connected]);
    return true;
  }
  for (auto i = failed.rbegin(); i != failed.rend(); ++i) {
    attempts_.erase(attempts_.begin() + static_cast<std::ptrdiff_t>(*i));
    schedule.failed();
  }
  return false;
}

std::string BlockingSocket::local_address() const {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) fail(last_socket_error());
  std::array<char, NI_MAXHOST> text{};
  const int status = ::getnameinfo(reinterpret_cast<const sockaddr*>(&local), length, text.data(), text.size(), nullptr,
                                   0, NI_NUMERICHOST);
  if (status != 0) throw SocketError(::gai_strerror(status));
  return text.data();
}

BlockingSocket::Deadline BlockingSocket::step_deadline() const {
  return std::chrono::steady_clock::now() + time::seconds_span(step_timeout_s_);
}

void BlockingSocket::check(Deadline deadline) {
  if (std::chrono::steady_clock::now() >= deadline) throw SocketError("it timed out");
}

void BlockingSocket::wait(short events, Deadline deadline) const {
  using std::chrono::steady_clock;
  for (;;) {
    // A connection shut down meanwhile is met by the step that follows: it ends or fails there.
    if (shut_down_) return;
    // Looked at whether or not the last poll found the socket ready: a peer that keeps it ready with bytes that
    // bring the step no nearer its end (TLS records that carry no data) is cut off at the deadline too.
    check(deadline);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
    pollfd entry{};
    entry.fd = socket_.get();
    entry.events = events;
    const int ready = native::poll_sockets(&entry, 1, static_cast<int>(std::clamp<long long>(left, 0, WAIT_SLICE_MS)));
    if (ready > 0) return;
    if (ready < 0) {
      const int error = last_socket_error();
      if (!interrupted(error)) fail(error);
    }
  }
}

void BlockingSocket::send_all(std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = send_quietly(socket_.get(), data.data(), data.size());
    if (sent >= 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    const int error = last_socket_error();
    if (would_block(error)) {
      wait(POLLOUT);
    } else if (!interrupted(error)) {
      fail(error);
    }
  }
}

std::size_t BlockingSocket::receive_some(char* into, std::size_t size, Deadline deadline) {
  for (;;) {
    const auto got = ::recv(socket_.get(), into, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    const int error = last_socket_error();
    if (would_block(error)) {
      wait(POLLIN, deadline);
    } else if (!interrupted(error)) {
      fail(error);
    }
  }
}

void BlockingSocket::shutdown() noexcept {
  std::lock_guard lock(mutex_);
  shut_down_ = true;
  const auto shut = [](const Socket& socket) {
#if defined(_WIN32)
    if (socket.valid()) ::shutdown(socket.get(), SD_BOTH);
#else
    if (socket.valid()) ::shutdown(socket.get(), SHUT_RDWR);
#endif
  };
  shut(socket_);
  for (const Socket& attempt : attempts_) shut(attempt);
}

void BlockingSocket::close() noexcept {
  std::lock_guard lock(mutex_);
  socket_.reset();
  attempts_.clear();
}

NativeSocket BlockingSocket::native_handle() const noexcept {
  std::lock_guard lock(mutex_);
  return socket_.get();
}

}  // namespace halvane::net
