// What the hub makes of a receiver's answer to /info, read off the network as the hub reads it: the input is
// every byte the receiver sends, served over loopback to the exchange the hub runs (its fixed request written,
// then the status line, the header block and a 200's body read under their limits), and the body of a 200 is read
// as a description, whose TXT record (the same bytes taken as a record too) is read into the capabilities kept
// with the speaker. The exchange never fails on an answer that arrived whole and was followed by the receiver's
// close; an answer it returns carries the status of the first line and, for a 200, a body that follows the blank
// line that ends the head. None of the readers may fail on any input but the property list reader's refusal; the
// record's keys come out once each.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "halvane/async/async.h"
#include "halvane/delivery/airplay/info.h"
#include "halvane/delivery/airplay/info/description.h"
#include "halvane/delivery/airplay/info/exchange.h"
#include "halvane/delivery/airplay/plist.h"
#include "support/loopback.h"

namespace {

namespace plist = halvane::delivery::airplay::plist;
namespace airplay = halvane::delivery::airplay;
namespace detail = halvane::delivery::airplay::detail;
using halvane_fuzz::finding;

// Well past anything a loopback exchange takes: reaching it is a finding, not a limit.
constexpr double EXCHANGE_TIMEOUT_S = 5.0;

void describe(const plist::Dict& description) {
  for (const char* key : {"name", "model", "deviceID", "pi"}) detail::text(description.find(key));
  detail::capabilities(description);
}

// The receiver's listening socket on loopback, made once for the run; each input is one connection to it.
int listener(std::uint16_t& port) {
  static std::uint16_t bound = 0;
  static const int fd = [] {
    const int made = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (made < 0) halvane_fuzz::cannot("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(made, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(made, 4) != 0 ||
        ::getsockname(made, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      halvane_fuzz::cannot("listen");
    }
    bound = ntohs(address.sin_port);
    return made;
  }();
  port = bound;
  return fd;
}

// The receiver's side of one connection: takes the request, sends `answer` (as far as the hub reads it) and
// closes.
void receive_and_answer(int listening, std::string_view answer) {
  const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) halvane_fuzz::cannot("accept");
  const timeval limit{static_cast<time_t>(EXCHANGE_TIMEOUT_S), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string request;
  char chunk[256];
  while (request.size() < airplay::INFO_REQUEST.size()) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    request.append(chunk, static_cast<std::size_t>(got));
  }
  if (request != airplay::INFO_REQUEST) finding("the exchange asked the receiver something other than /info");
  for (std::size_t sent = 0; sent < answer.size();) {
    const ssize_t wrote = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) break;  // the hub has read what it takes and gone
    sent += static_cast<std::size_t>(wrote);
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

// The answer the exchange returns, with the receiver serving `bytes`.
std::optional<detail::Answer> asked(std::string_view bytes) {
  std::uint16_t port = 0;
  const int listening = listener(port);
  std::thread receiver([listening, bytes] { receive_and_answer(listening, bytes); });
  halvane::async::Loop io;
  std::optional<detail::Answer> answer;
  std::exception_ptr failure;
  try {
    answer = halvane::async::run_until_complete(io, detail::ask("127.0.0.1", port, EXCHANGE_TIMEOUT_S));
  } catch (...) {
    failure = std::current_exception();
  }
  receiver.join();
  if (failure) finding("the exchange failed on an answer that arrived whole");
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::optional<detail::Answer> answer = asked(bytes);
  if (!answer) return 0;
  if (detail::status_of(bytes.substr(0, bytes.find('\n') + 1)) != answer->status) {
    finding("an answer whose status is not its first line's");
  }
  if (answer->status != 200) return 0;
  const std::string& body = answer->body;
  if (body.size() > detail::MAX_BODY_BYTES) finding("a body past the largest taken");
  if (bytes.find("\n\n" + body) == std::string_view::npos && bytes.find("\n\r\n" + body) == std::string_view::npos) {
    finding("a body that does not follow the head's blank line");
  }

  const auto entries = detail::txt_entries(body);
  std::set<std::string_view> keys;
  for (const auto& [key, value] : entries) {
    if (key.empty() || !keys.insert(key).second) finding("a TXT record key empty or twice");
  }
  plist::Dict record;
  record.set("txtAirPlay", plist::Data{body});
  describe(record);

  try {
    const plist::Value description = plist::read(body);
    if (const plist::Dict* top = description.get<plist::Dict>()) describe(*top);
  } catch (const plist::PlistError&) {
  }
  return 0;
}
