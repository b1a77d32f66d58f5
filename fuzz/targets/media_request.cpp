// A request to the media server from anyone on the LAN: the input is every byte a client sends on one connection,
// and how it takes the answer; the server's own request reading and answering take them through a wire of the
// target's, as the peer's bytes arrive, with no socket. Whatever was sent, the answer is one well-formed HTTP/1.0
// answer of the codes the server gives, the file is served only for a GET of its exact issued name, whole and
// matching its Content-Length, and the table is only ever asked for a well-formed name. A request that asks
// something and whose head the server could read to its end gets its answer: the server ends a connection that
// failed under it with nothing but a line on standard error, so silence where an answer was due is how a failure
// shows. Only a request that asks nothing, or a head never finished before the client went quiet, explains
// silence.
//
// The bytes arrive in the reads the server makes, each as much as its room takes, with a cut where the input says,
// so that every way a request can be cut between two arrivals is tried. A client may also keep its side open
// after its last byte (the server's next wait then runs out), or take no more than a little of the answer, as a
// speaker with a small receive buffer that stops reading does, and then stall or go away. Such a client is let go:
// a file not taken ends early (but what came is the file's beginning), and an error answer still comes whole (it
// is short whatever the request held: the server shows a bounded part of it). The waits themselves, a head that
// trickles past its deadline, a reader stalled past the stall limit, the connection limit and the threads are the
// server loop's, which its own tests hold.
//
// The input: one byte of flags, three bytes of the cut (little-endian, modulo one more than the bytes sent), then
// the bytes sent. Flags: bit 0: our side stays open after the last byte; bit 1: the client takes at most
// LITTLE bytes of the answer, then stalls, or with bit 2 goes away.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "halvane_agent/media_server/connection.h"
#include "halvane_agent/media_server/http_server.h"
#include "support/loopback.h"

namespace {

namespace ms = halvane_agent::media_server;
using halvane_fuzz::finding;

constexpr std::string_view NAME = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// What the server reads of a request: lines up to this length, and this many header fields.
constexpr std::size_t MAX_LINE = 65536;
constexpr std::size_t MAX_HEADER_FIELDS = 100;
// What a client slow to read takes of the answer before it takes no more: a small receive buffer's worth.
constexpr std::size_t LITTLE = 4096;

// The one file served: more than two of the server's blocks of 64 KiB, every value present.
const std::string& sound_bytes() {
  static const std::string bytes = [] {
    std::string made(2 * 65536 + 1000, '\0');
    for (std::size_t i = 0; i < made.size(); ++i) made[i] = static_cast<char>(i * 7 + 3);
    return made;
  }();
  return bytes;
}

bool is_lower_hex_name(const std::string& name) {
  return name.size() == NAME.size() &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The file served and its record, made once for the run.
const ms::Published& published() {
  static const ms::Published record = [] {
    const auto path = halvane_fuzz::scratch_folder("media") / "sound.mp3";
    std::ofstream(path, std::ios::binary) << sound_bytes();
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) halvane_fuzz::cannot("stat");
    const std::int64_t mtime_ns =
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
    return ms::Published{path, status.st_size, mtime_ns};
  }();
  return record;
}

// The client's end: the bytes it sends, handed over as the server reads them, and what it takes of the answer.
class HeldWire final : public ms::Wire {
 public:
  HeldWire(std::string_view sent, std::size_t cut, bool stays_open, std::optional<std::size_t> takes, bool goes)
      : sent_(sent), cut_(cut), stays_open_(stays_open), takes_(takes), goes_(goes) {}

  std::size_t receive(std::span<char> room) override {
    if (at_ == sent_.size()) {
      if (stays_open_) throw ms::TimedOut{};  // the server's wait for more runs out
      return 0;
    }
    const std::size_t until = at_ < cut_ ? cut_ : sent_.size();
    const std::size_t count = std::min(room.size(), until - at_);
    std::copy_n(sent_.data() + at_, count, room.data());
    at_ += count;
    return count;
  }

  void send(std::string_view data, double) override {
    if (!takes_ || received_.size() + data.size() <= *takes_) {
      received_.append(data);
      return;
    }
    received_.append(data.substr(0, *takes_ - received_.size()));
    cut_short_ = true;
    if (goes_) throw ms::PeerGone{};
    throw ms::TimedOut{};
  }

  // No system sender: the server copies the file through send.
  std::unique_ptr<halvane_agent::platform::FileSender> file_sender(const halvane::fs::FileReader&) override {
    return nullptr;
  }
  void send_by_system(halvane_agent::platform::FileSender&, std::int64_t, double) override {
    finding("a file sent by a sender the wire never gave");
  }

  const std::string& received() const { return received_; }
  // Whether the client stopped taking the answer before the server was done with it.
  bool cut_short() const { return cut_short_; }

 private:
  std::string_view sent_;
  std::size_t cut_;
  bool stays_open_;
  std::optional<std::size_t> takes_;
  bool goes_;
  std::size_t at_ = 0;
  std::string received_;
  bool cut_short_ = false;
};

// The request line's words as the server splits them: ASCII blanks and ISO 8859-1's separators.
std::vector<std::string_view> words_of(std::string_view line) {
  const auto space = [](unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0;
  };
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && space(static_cast<unsigned char>(line[at]))) ++at;
    const std::size_t start = at;
    while (at < line.size() && !space(static_cast<unsigned char>(line[at]))) ++at;
    if (at > start) words.push_back(line.substr(start, at - start));
  }
  return words;
}

// The value of Content-Length in the head's lines, which are each "Name: value" with no stray CR or LF.
std::optional<std::size_t> checked_head(std::string_view head) {
  std::optional<std::size_t> length;
  std::size_t at = head.find("\r\n") + 2;  // past the status line
  while (at < head.size()) {
    const std::size_t end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end - at);
    at = end + 2;
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos || colon == 0) finding("a header line that is not a name and a value");
    if (line.substr(0, colon) == "Content-Length") {
      length = 0;
      for (char c : line.substr(colon + 2)) {
        if (c < '0' || c > '9') finding("a Content-Length that is not a number");
        *length = *length * 10 + static_cast<std::size_t>(c - '0');
      }
    }
  }
  return length;
}

// One line as the server reads it off `bytes` from `at`: up to its line feed, or MAX_LINE + 1 bytes; what is
// left when neither comes (complete only once the client has shut its side).
std::string_view line_at(std::string_view bytes, std::size_t at) {
  const std::string_view rest = bytes.substr(at);
  return rest.substr(0, std::min(rest.find('\n'), MAX_LINE) + 1);
}

// Whether the server owes `request` an answer: it asks something (a request line past the cap, or one that is
// not blank) and the head is complete as the server reads it, ended by a blank line, a line past the cap, one
// field too many, or the end of what the client sends once it has shut its side.
bool answer_due(std::string_view request, bool shut) {
  const std::string_view first = line_at(request, 0);
  if (first.size() > MAX_LINE) return true;
  if (words_of(first).empty()) return false;
  if (!first.ends_with('\n')) return shut;
  std::size_t fields = 0;
  for (std::size_t at = first.size(); at < request.size();) {
    const std::string_view line = line_at(request, at);
    if (line.size() > MAX_LINE || line == "\n" || line == "\r\n" || ++fields > MAX_HEADER_FIELDS) return true;
    if (!line.ends_with('\n')) break;
    at += line.size();
  }
  return shut;
}

// What came back for `request`: `got`, of which the client took no more where `cut_short`. Nothing at all came back
// only where `silence_explained`.
void check_answer(std::string_view request, std::string_view got, bool cut_short, bool silence_explained) {
  if (got.empty()) {
    if (!silence_explained) finding("a request that asked something went unanswered");
    return;
  }

  // "HTTP/1.0 " and a code the server gives, then a reason without line breaks.
  if (got.size() < 13) finding("an answer shorter than its status line");
  const auto digit = [&](std::size_t at) { return got[at] >= '0' && got[at] <= '9'; };
  if (got.compare(0, 9, "HTTP/1.0 ") != 0 || !digit(9) || !digit(10) || !digit(11) || got[12] != ' ') {
    finding("an answer that is not HTTP/1.0");
  }
  const int code = std::stoi(std::string(got.substr(9, 3)));
  static constexpr int CODES[] = {200, 400, 404, 414, 431, 501, 505};
  if (std::find(std::begin(CODES), std::end(CODES), code) == std::end(CODES)) finding("a status code never given");
  // An error answer is short, whatever the request held: no longer than the little a client slow to read takes
  // before it reads, so that it goes out whole at once within any limit on a send.
  if (code != 200 && (cut_short || got.size() > LITTLE)) finding("an error answer too long to go out whole at once");

  const std::string_view first_line = request.substr(0, request.find('\n'));
  const auto words = words_of(first_line);
  const std::string target = "/m/" + std::string(NAME) + ".mp3";
  if (code == 200 && (words.size() != 3 || words[0] != "GET" || words[1] != target)) {
    finding("the file served for a request that did not name it");
  }

  const std::size_t head_end = got.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    if (!cut_short) finding("an answer whose head never ends");
    return;
  }
  const std::optional<std::size_t> length = checked_head(got.substr(0, head_end + 2));
  if (!length) finding("an answer without Content-Length");
  const std::string_view body = got.substr(head_end + 4);
  if (cut_short) {
    if (body.size() > *length || !std::string_view(sound_bytes()).starts_with(body)) {
      finding("what came of the file served is not the file's beginning");
    }
    return;
  }
  const bool head_only = words.size() == 3 && words[0] == "HEAD";
  if (body.size() != *length && !(head_only && body.empty())) finding("a body that is not its Content-Length");
  if (code == 200 && body != sound_bytes()) finding("the file served is not the file checked");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint8_t flags = data[0];
  const bool stays_open = (flags & 1) != 0;
  const std::optional<std::size_t> takes = (flags & 2) != 0 ? std::optional<std::size_t>(LITTLE) : std::nullopt;
  const bool goes = (flags & 4) != 0;
  const std::string_view request(reinterpret_cast<const char*>(data + 4), size - 4);
  const std::size_t cut = (std::size_t{data[1]} | std::size_t{data[2]} << 8 | std::size_t{data[3]} << 16) %
                          (request.size() + 1);

  static const ms::Lookup lookup = [](const std::string& name) {
    if (!is_lower_hex_name(name)) finding("the table was asked for a name no request may carry");
    return name == NAME ? std::optional<ms::Published>(published()) : std::nullopt;
  };
  static const ms::ServingLimits limits;
  HeldWire wire(request, cut, stays_open, takes, goes);
  ms::serve_request(wire, "192.0.2.7", lookup, limits);
  check_answer(request, wire.received(), wire.cut_short(), !answer_due(request, !stays_open));
  return 0;
}
