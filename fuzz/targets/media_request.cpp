// A request to the media server from anyone on the LAN: the input is every byte a client sends on one connection,
// and how it sends them; the server as the hub runs it answers over loopback. Its request reading lives inside the
// connection, so the target plays the client. Whatever was sent, the answer is one well-formed HTTP/1.0 answer of
// the codes the server gives, the file is served only for a GET of its exact issued name, whole and matching its
// Content-Length, and the table is only ever asked for a well-formed name. A request that asks something and whose
// head the server could read to its end gets its answer: the server ends a connection that failed under it with
// nothing but a line on standard error, so silence where an answer was due is how a failure shows. Only a limit
// explains silence: a blank request, a head never finished, a wait of the server's that ran out, or a reset that
// took the answer with the bytes the server left unread.
//
// A client may also be slow, as a speaker on a busy network is: it keeps its side open after its last byte, stops
// reading the file for a while, or holds its connection while a second client asks. Such a client is served by a
// hurried server: the same server with its waits cut to milliseconds and one connection at a time, so that its
// limits are reached within a run. A request that stops arriving is then given up unanswered, a file not taken is
// let go (its answer ends early, but what came is the file's beginning), an error answer still comes whole (it is
// short whatever the request held: the server shows a bounded part of it), and a client that asks while every
// place is taken is served whole, or closed unanswered once the first to find every place taken has waited for one
// as long as the server waits; the server ends every connection by its own limits, never ours. The bytes of any
// client may come with pauses between them. A crowded server has one place and waits long for a request: its first
// client holds the place with what it sends while two more ask for the file, a moment apart, so that they find
// every place taken past the server's wait and are turned away, the one held and the one still waiting to be
// accepted, which has waited less.
//
// Each input has servers of its own, made for it and shut down after it, so that no connection or thread of an
// input before holds a place, and a finding replays alone.
//
// The input: one byte of flags, then the bytes sent, where 0xFF starts a pause: 0xFF 0xFF is the byte 0xFF itself,
// 0xFF and any other byte a pause of one of three lengths (that byte modulo 3): a gap between packets, less than
// the hurried server's wait for the next bytes, and more. Flags: bit 0: our side stays open after the last byte;
// bit 1: nothing is read for a while after the last byte, by a client with a small receive buffer; bit 2: once
// the last byte is sent, a second client asks for the file. Any of the three makes the client a slow one. Bit 3:
// the crowded server instead, the other bits aside.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "halvane_agent/media_server/http_server.h"
#include "support/loopback.h"

namespace {

namespace ms = halvane_agent::media_server;
using halvane_fuzz::finding;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::string_view NAME = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The hurried server's limits: each wait a few milliseconds, one connection at a time.
constexpr ms::ServingLimits HURRIED{
    .request_timeout_s = 0.01, .request_head_s = 0.03, .stream_stall_s = 0.01, .max_connections = 1};
// The crowded server's: one connection at a time, and every wait well past the server's wait for a place.
constexpr ms::ServingLimits CROWDED{
    .request_timeout_s = 3, .request_head_s = 3, .stream_stall_s = 3, .max_connections = 1};
// What the server reads of a request: lines up to this length, and this many header fields.
constexpr std::size_t MAX_LINE = 65536;
constexpr std::size_t MAX_HEADER_FIELDS = 100;
// The pauses a client may make: a gap, one the hurried server waits through, and one it does not.
constexpr milliseconds PAUSES[] = {milliseconds(1), milliseconds(5), milliseconds(20)};
// Pauses past this much in all are left out, so that a run stays short.
constexpr milliseconds PAUSES_IN_ALL(100);
// How long a slow client reads nothing: past the hurried server's stall limit.
constexpr milliseconds HOLD(30);
// The receive buffer of a client that stops reading: small, so that the file soon fills the way.
constexpr int HOLDING_RECEIVE_BYTES = 4096;
// Between the connects of the clients that crowd in after the first: a speaker a moment behind another.
constexpr milliseconds CLIENTS_APART(100);

// The one file served: large enough that a client reading none of it blocks the server's sending, every value
// present.
const std::string& sound_bytes() {
  static const std::string bytes = [] {
    std::string made(256 * 1024, '\0');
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

// A server for one input, serving on a thread of its own until the input is done.
class Served {
 public:
  explicit Served(const ms::ServingLimits& limits) {
    const ms::Published record = published();
    const ms::Lookup lookup = [record](const std::string& name) {
      if (!is_lower_hex_name(name)) finding("the table was asked for a name no request may carry");
      return name == NAME ? std::optional<ms::Published>(record) : std::nullopt;
    };
    server_ = std::make_unique<ms::HttpServer>("127.0.0.1", 0, lookup, limits);
    loop_ = std::thread([this] { server_->serve_forever(); });
  }
  ~Served() {
    server_->shutdown();
    loop_.join();
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  std::uint16_t port() const { return server_->port(); }

 private:
  std::unique_ptr<ms::HttpServer> server_;
  std::thread loop_;
};

// The bytes sent, each piece followed by its pause.
struct Piece {
  std::string bytes;
  milliseconds pause{0};
};

std::vector<Piece> pieces_of(std::string_view input) {
  std::vector<Piece> pieces(1);
  milliseconds paused(0);
  for (std::size_t at = 0; at < input.size(); ++at) {
    const char c = input[at];
    if (static_cast<unsigned char>(c) != 0xFF || at + 1 == input.size()) {
      pieces.back().bytes += c;
      continue;
    }
    const auto next = static_cast<unsigned char>(input[++at]);
    if (next == 0xFF) {
      pieces.back().bytes += c;
      continue;
    }
    const milliseconds pause = PAUSES[next % std::size(PAUSES)];
    if (paused + pause > PAUSES_IN_ALL) continue;
    paused += pause;
    pieces.back().pause = pause;
    pieces.emplace_back();
  }
  return pieces;
}

// Everything sent, as the server sees it.
std::string joined(const std::vector<Piece>& pieces) {
  std::string all;
  for (const Piece& piece : pieces) all += piece.bytes;
  return all;
}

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

// What came back for `request`. Only the hurried server may end a file's answer early: it lets a client go that
// takes too long, and at its limits the client itself may be slow enough. Nothing at all came back only where
// `silence_explained`.
void check_answer(std::string_view request, const halvane_fuzz::Exchanged& answer, bool hurried,
                  bool silence_explained) {
  const std::string& got = answer.received;
  if (got.empty()) {
    if (!silence_explained) finding("a request that asked something went unanswered");
    return;
  }

  // "HTTP/1.0 " and a code the server gives, then a reason without line breaks.
  if (got.size() < 13 && !answer.reset) finding("an answer shorter than its status line");
  if (got.size() < 13) return;
  const auto digit = [&](std::size_t at) { return got[at] >= '0' && got[at] <= '9'; };
  if (got.compare(0, 9, "HTTP/1.0 ") != 0 || !digit(9) || !digit(10) || !digit(11) || got[12] != ' ') {
    finding("an answer that is not HTTP/1.0");
  }
  const int code = std::stoi(got.substr(9, 3));
  static constexpr int CODES[] = {200, 400, 404, 414, 431, 501, 505};
  if (std::find(std::begin(CODES), std::end(CODES), code) == std::end(CODES)) finding("a status code never given");
  // An error answer is short, whatever the request held: no longer than the little a client slow to read takes
  // before it reads, so that it goes out whole at once within any limit on a send.
  if (code != 200 && got.size() > static_cast<std::size_t>(HOLDING_RECEIVE_BYTES)) {
    finding("an error answer too long to go out whole at once");
  }

  const std::string_view first_line = request.substr(0, request.find('\n'));
  const auto words = words_of(first_line);
  const std::string target = "/m/" + std::string(NAME) + ".mp3";
  if (code == 200 && (words.size() != 3 || words[0] != "GET" || words[1] != target)) {
    finding("the file served for a request that did not name it");
  }

  const std::size_t head_end = got.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    if (!answer.reset) finding("an answer whose head never ends");
    return;
  }
  const std::optional<std::size_t> length = checked_head(std::string_view(got).substr(0, head_end + 2));
  if (!length) finding("an answer without Content-Length");
  if (answer.reset) return;  // the client's unread bytes reset the connection: the answer's end may be lost
  const std::string_view body = std::string_view(got).substr(head_end + 4);
  const bool head_only = words.size() == 3 && words[0] == "HEAD";
  if (hurried && code == 200) {
    if (body.size() > *length || !std::string_view(sound_bytes()).starts_with(body)) {
      finding("what came of the file served is not the file's beginning");
    }
    return;
  }
  if (body.size() != *length && !(head_only && body.empty())) finding("a body that is not its Content-Length");
  if (code == 200 && body != sound_bytes()) finding("the file served is not the file checked");
}

// Clients that ask for the file once the first has sent its bytes, while it may still hold every place: each is
// served (whole, but by the hurried server), or turned away unanswered once the first of them has waited for a place
// as long as the server waits. The server holds the first that finds every place taken for that long, and turns it
// away with every one that came meanwhile, so a later one may have waited less itself. All connect first, a moment
// apart, so that one is held for a place while the others wait to be accepted.
void others_ask(std::uint16_t port, int count, bool hurried) {
  const std::string asked = "GET /m/" + std::string(NAME) + ".mp3 HTTP/1.0\r\n\r\n";
  const auto since = steady_clock::now();
  std::vector<int> clients;
  for (int i = 0; i < count; ++i) {
    if (i > 0) std::this_thread::sleep_for(CLIENTS_APART);
    clients.push_back(halvane_fuzz::connect_loopback(port));
  }
  for (const int fd : clients) {
    const halvane_fuzz::Exchanged answer = halvane_fuzz::exchange(fd, asked, true, {});
    const bool waited = steady_clock::now() - since >= std::chrono::duration<double>(ms::BUSY_WAIT_S);
    check_answer(asked, answer, hurried, waited);
    ::close(fd);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  const bool crowded = (flags & 8) != 0;
  const bool stays_open = !crowded && (flags & 1) != 0;
  const bool holds = !crowded && (flags & 2) != 0;
  const bool second = !crowded && (flags & 4) != 0;
  const bool hurried = stays_open || holds || second;
  const Served server(crowded ? CROWDED : hurried ? HURRIED : ms::ServingLimits{});
  const std::vector<Piece> pieces = pieces_of(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  const std::string request = joined(pieces);

  const auto began = steady_clock::now();
  const int fd = halvane_fuzz::connect_loopback(server.port(), holds ? HOLDING_RECEIVE_BYTES : 0);
  halvane_fuzz::Exchanged answer;
  for (const Piece& piece : pieces) {
    const halvane_fuzz::Exchanged sent = halvane_fuzz::exchange(fd, piece.bytes, false, [](const std::string&) {
      return true;  // on once the piece is out
    });
    answer.received += sent.received;
    answer.ended = sent.ended;
    answer.reset = sent.reset;
    if (answer.ended || !sent.all_sent) break;  // the server has gone, or went before it took this piece
    halvane_fuzz::read_during(fd, piece.pause, answer);
    if (answer.ended) break;
  }
  if (!answer.ended) {
    if (crowded) others_ask(server.port(), 2, false);
    if (!stays_open) ::shutdown(fd, SHUT_WR);
    if (second) others_ask(server.port(), 1, true);
    if (holds) std::this_thread::sleep_for(HOLD);
    const halvane_fuzz::Exchanged rest = halvane_fuzz::exchange(fd, {}, false, {});
    answer.received += rest.received;
    answer.ended = rest.ended;
    answer.reset = rest.reset;
  }
  const auto took = steady_clock::now() - began;
  ::close(fd);
  // The hurried server may give a request up once one of its waits has run out; a reset may take the answer
  // with it where the server left bytes of ours unread, which it may past the request line.
  const bool silence_explained = !answer_due(request, !stays_open) ||
                                 (hurried && took >= std::chrono::duration<double>(HURRIED.request_timeout_s)) ||
                                 (answer.reset && line_at(request, 0).size() < request.size());
  check_answer(request, answer, hurried, silence_explained);
  return 0;
}
