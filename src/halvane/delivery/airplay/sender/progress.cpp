// Reading the programs' lines. The patterns are matched by hand: lines may be 64 KiB long, and word characters
// are ASCII letters, digits and "_" plus any non-ASCII byte (the programs write ASCII).
#include "halvane/delivery/airplay/sender/progress.h"

#include <chrono>
#include <limits>

#include "halvane/delivery/airplay/sender.h"
#include "halvane/redact.h"
#include "halvane/text/ascii.h"
#include "halvane/text/number.h"
#include "halvane/text/text.h"

namespace halvane::delivery::airplay {
namespace {

using text::ascii::is_digit;
using text::ascii::is_hex_digit;
using text::ascii::lower;

using text::ascii::is_word_byte;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The digits of the first "at_unix_ms=<digits>" with a word boundary before it.
std::optional<std::string_view> started_at_digits(std::string_view text) {
  constexpr std::string_view key = "at_unix_ms=";
  for (auto at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    if (at > 0 && is_word_byte(text[at - 1])) continue;
    std::size_t end = at + key.size();
    while (end < text.size() && is_digit(text[end])) ++end;
    if (end > at + key.size()) return text.substr(at + key.size(), end - at - key.size());
  }
  return std::nullopt;
}

// The whole text is a word, "=", then anything but a line break.
bool is_progress_line(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && is_word_byte(text[at])) ++at;
  if (at == 0 || at == text.size() || text[at] != '=') return false;
  return text.find('\n') == std::string_view::npos;
}

}  // namespace

std::string scrub_media(std::string_view text, std::string_view media_url) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    if (!media_url.empty() && text.substr(at, media_url.size()) == media_url) {
      out += logging::REDACTED;
      at += media_url.size();
      continue;
    }
    if (text.substr(at, 3) == "/m/" && text.size() - at >= 67) {
      std::size_t digits = 0;
      while (digits < 64 && is_hex_digit(text[at + 3 + digits])) ++digits;
      if (digits == 64) {
        out += "/m/";
        out += logging::REDACTED;
        at += 67;
        continue;
      }
    }
    out += text[at++];
  }
  return out;
}

bool is_auth_refusal(std::string_view line) {
  const std::string folded = lower(line);
  if (folded.find("auth") != std::string::npos || folded.find("pair") != std::string::npos ||
      folded.find("password") != std::string::npos) {
    return true;
  }
  for (std::string_view code : {"401", "403", "470"}) {
    for (auto at = folded.find(code); at != std::string::npos; at = folded.find(code, at + 1)) {
      const bool open = at == 0 || !is_word_byte(folded[at - 1]);
      const bool close = at + 3 == folded.size() || !is_word_byte(folded[at + 3]);
      if (open && close) return true;
    }
  }
  return false;
}

Progress::Progress(const async::Clock& clock, std::string media_url)
    : clock_(&clock), media_url_(std::move(media_url)) {}

double Progress::wall() const { return std::chrono::duration<double>(clock_->now().time_since_epoch()).count(); }

void Progress::read(std::string_view stream, std::string_view raw) {
  const std::string text = scrub_media(raw, media_url_);
  if (stream == "decoder") {
    read_decoder(text);
    return;
  }
  if (stream == "sender" && !text.empty()) last_sender_line = text;
  if (text == "[STATUS] connected") {
    connected = true;
  } else if (starts_with(text, "[STATUS] started")) {
    const auto digits = started_at_digits(text);
    const auto millis = digits ? halvane::text::decimal_u64(*digits) : std::nullopt;
    started_at_unix = millis ? static_cast<double>(*millis) / 1000.0 : wall();
  } else if (text == "[STATUS] eof") {
    eof_at = clock_->monotonic();
  } else if (starts_with(text, "[STATUS] error")) {
    error = text;
  }
}

void Progress::read_decoder(const std::string& text) {
  if (!is_progress_line(text)) {
    decoder_error = text;
    return;
  }
  constexpr std::string_view total = "total_size=";
  if (starts_with(text, total)) {
    const std::string_view digits = std::string_view(text).substr(total.size());
    if (text::ascii::all_digits(digits)) {
      if (const auto bytes = halvane::text::decimal_u64(digits)) fed_bytes = *bytes;
      return;
    }
  }
  if (text == "progress=end") fed_s = static_cast<double>(fed_bytes) / PCM_BYTES_PER_SECOND;
}

std::optional<double> Progress::sound_ends_at() const {
  if (!eof_at || !started_at_unix) return std::nullopt;
  if (!fed_s) return *eof_at + EOF_TAIL_S;
  const double last_sample = *started_at_unix + *fed_s + END_GRACE_S;
  const double monotonic = clock_->monotonic();
  return monotonic + (last_sample - wall());
}

bool Progress::has_failed() const {
  if (error) return true;
  return eof_at && decoder_error && !decoder_error->empty();
}

}  // namespace halvane::delivery::airplay
