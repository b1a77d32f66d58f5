// The media server's texts: UTF-8 back to ISO 8859-1, words, names, and the parts of an error answer.
#include "halvane_agent/media_server/texts.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>

#include "halvane/text/ascii.h"
#include "halvane/text/latin1.h"
#include "halvane/text/text.h"

namespace halvane_agent::media_server::texts {

namespace {

constexpr std::string_view REQUEST_PREFIX = "/m/";
constexpr std::string_view REQUEST_SUFFIX = ".mp3";
constexpr std::size_t NAME_LENGTH = 64;

using halvane::text::ascii::is_hex_digit;
using halvane::text::ascii::is_lower_hex_digit;

}  // namespace


std::vector<std::string> split_words(std::string_view bytes) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < bytes.size()) {
    while (at < bytes.size() && halvane::text::latin1::is_space(bytes[at])) ++at;
    std::size_t start = at;
    while (at < bytes.size() && !halvane::text::latin1::is_space(bytes[at])) ++at;
    if (at > start) words.emplace_back(bytes.substr(start, at - start));
  }
  return words;
}


std::optional<std::string> requested_name(std::string_view target) {
  if (target.size() != REQUEST_PREFIX.size() + NAME_LENGTH + REQUEST_SUFFIX.size()) return std::nullopt;
  if (!target.starts_with(REQUEST_PREFIX) || !target.ends_with(REQUEST_SUFFIX)) return std::nullopt;
  std::string_view name = target.substr(REQUEST_PREFIX.size(), NAME_LENGTH);
  if (!std::all_of(name.begin(), name.end(), is_lower_hex_digit)) return std::nullopt;
  return std::string(name);
}

std::string redact_names(std::string_view line) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    std::size_t found = line.find(REQUEST_PREFIX, at);
    if (found == std::string_view::npos) break;
    std::size_t start = found + REQUEST_PREFIX.size();
    out.append(line.substr(at, start - at));
    at = start;
    if (line.size() - start >= NAME_LENGTH &&
        std::all_of(line.begin() + static_cast<std::ptrdiff_t>(start),
                    line.begin() + static_cast<std::ptrdiff_t>(start + NAME_LENGTH), is_hex_digit)) {
      out += "[redacted]";
      at = start + NAME_LENGTH;
    }
  }
  out.append(line.substr(at));
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string http_date() {
  static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", DAYS[weekday{day}.c_encoding()],
                static_cast<unsigned>(date.day()), MONTHS[static_cast<unsigned>(date.month()) - 1],
                static_cast<int>(date.year()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return text;
}

std::string shown_message(std::string_view message) {
  constexpr std::string_view MARK = "...";
  if (message.size() <= MAX_SHOWN_MESSAGE_BYTES) return std::string(message);
  const std::size_t cut = halvane::text::character_start(message, MAX_SHOWN_MESSAGE_BYTES - MARK.size());
  return std::string(message.substr(0, cut)) + std::string(MARK);
}

std::string error_page(int code, std::string_view message, std::string_view explanation) {
  std::string code_text = std::to_string(code);
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Error " + code_text +
         "</title>\n</head>\n<body>\n<h1>Error " + code_text + "</h1>\n<p>" + html_escape(message) + ".</p>\n<p>" +
         html_escape(explanation) + ".</p>\n</body>\n</html>\n";
}

}  // namespace halvane_agent::media_server::texts
