// A request to the media server from anyone on the LAN: the input is every byte a client sends on one connection
// before it shuts its side, and the server as the hub runs it answers over loopback. Its request reading lives
// inside the connection, so the target plays the client. Whatever was sent, the answer is one well-formed
// HTTP/1.0 answer of the codes the server gives (or nothing, for a request that asks nothing), the file is served
// only for a GET of its exact issued name, whole and matching its Content-Length, and the table is only ever asked
// for a well-formed name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "halvane_agent/media_server/http_server.h"
#include "support/loopback.h"

namespace {

namespace ms = halvane_agent::media_server;
using halvane_fuzz::finding;

constexpr std::string_view NAME = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The one file served: a few frames' worth of bytes, every value present.
std::string sound_bytes() {
  std::string bytes(3000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  return bytes;
}

bool is_lower_hex_name(const std::string& name) {
  return name.size() == NAME.size() &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct Served {
  ms::Published record;
  std::unique_ptr<ms::HttpServer> server;
  std::thread loop;
};

Served& served() {
  static Served* running = [] {
    auto* made = new Served;  // lives as long as the program: its threads serve every input
    const auto path = halvane_fuzz::scratch_folder("media") / "sound.mp3";
    std::ofstream(path, std::ios::binary) << sound_bytes();
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) halvane_fuzz::cannot("stat");
    const std::int64_t mtime_ns =
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
    made->record = ms::Published{path, status.st_size, mtime_ns};
    const ms::Published record = made->record;
    made->server = std::make_unique<ms::HttpServer>("127.0.0.1", 0, [record](const std::string& name) {
      if (!is_lower_hex_name(name)) finding("the table was asked for a name no request may carry");
      return name == NAME ? std::optional<ms::Published>(record) : std::nullopt;
    });
    made->loop = std::thread([server = made->server.get()] { server->serve_forever(); });
    return made;
  }();
  return *running;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Served& server = served();
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  const int fd = halvane_fuzz::connect_loopback(server.server->port());
  const halvane_fuzz::Exchanged answer = halvane_fuzz::exchange(fd, request, true, {});
  ::close(fd);
  const std::string& got = answer.received;
  if (got.empty()) return 0;  // a blank or empty request gets nothing, and so may a client reset under its answer

  // "HTTP/1.0 " and a code the server gives, then a reason without line breaks.
  if (got.size() < 13 && !answer.reset) finding("an answer shorter than its status line");
  if (got.size() < 13) return 0;
  const auto digit = [&](std::size_t at) { return got[at] >= '0' && got[at] <= '9'; };
  if (got.compare(0, 9, "HTTP/1.0 ") != 0 || !digit(9) || !digit(10) || !digit(11) || got[12] != ' ') {
    finding("an answer that is not HTTP/1.0");
  }
  const int code = std::stoi(got.substr(9, 3));
  static constexpr int CODES[] = {200, 400, 404, 414, 431, 501, 505};
  if (std::find(std::begin(CODES), std::end(CODES), code) == std::end(CODES)) finding("a status code never given");

  const std::string_view first_line = request.substr(0, request.find('\n'));
  const auto words = words_of(first_line);
  const std::string target = "/m/" + std::string(NAME) + ".mp3";
  if (code == 200 && (words.size() != 3 || words[0] != "GET" || words[1] != target)) {
    finding("the file served for a request that did not name it");
  }

  const std::size_t head_end = got.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    if (!answer.reset) finding("an answer whose head never ends");
    return 0;
  }
  const std::optional<std::size_t> length = checked_head(std::string_view(got).substr(0, head_end + 2));
  if (!length) finding("an answer without Content-Length");
  if (answer.reset) return 0;  // the client's unread bytes reset the connection: the answer's end may be lost
  const std::string_view body = std::string_view(got).substr(head_end + 4);
  const bool head_only = words.size() == 3 && words[0] == "HEAD";
  if (body.size() != *length && !(head_only && body.empty())) finding("a body that is not its Content-Length");
  if (code == 200 && body != sound_bytes()) finding("the file served is not the file checked");
  return 0;
}
