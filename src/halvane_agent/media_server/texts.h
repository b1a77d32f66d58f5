// The texts of the media server's HTTP side: a request's bytes read as ISO 8859-1 and split into words, the name a
// request target asks for, issued names kept out of log lines, and the parts of an error answer. Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane_agent::media_server::texts {

inline constexpr std::string_view SERVER_TOKEN = "halvane-agent";

// A request line's words, split on ASCII blanks and the separators of ISO 8859-1.
std::vector<std::string> split_words(std::string_view bytes);

// The name in a target of exactly "/m/" + 64 lower-case hex digits + ".mp3", or absent: the target is taken as
// sent, so a query, an escape, an upper-case digit or an absolute form never names a file.
std::optional<std::string> requested_name(std::string_view target);

// A log line never carries a served name: 64 hex digits after "/m/" become "[redacted]" (upper-case ones too,
// since they spell the same name).
std::string redact_names(std::string_view line);

std::string html_escape(std::string_view text);

// The current time as an HTTP date (IMF-fixdate), spelled without the locale.
std::string http_date();

struct ErrorStatus {
  int code;
  const char* reason;
  const char* explanation;
};

inline constexpr ErrorStatus BAD_REQUEST{400, "Bad Request", "The request could not be read"};
inline constexpr ErrorStatus NOT_FOUND{404, "Not Found", "Nothing is served under this address"};
inline constexpr ErrorStatus URI_TOO_LONG{414, "URI Too Long", "The request line is longer than 65536 bytes"};
inline constexpr ErrorStatus FIELDS_TOO_LARGE{431, "Request Header Fields Too Large",
                                              "A header line is longer than 65536 bytes or there are more than 100"};
inline constexpr ErrorStatus NOT_IMPLEMENTED{501, "Not Implemented", "Only GET is served"};
inline constexpr ErrorStatus VERSION_NOT_SUPPORTED{505, "HTTP Version Not Supported", "Only HTTP/1.x is served"};

// The most of an error's message its answer shows, in the status line and again in the page: a message may repeat
// the request's own words, a whole request line up to its 64 KiB, and an error answer stays short, so that it goes
// out whole at once even to a client that is slow to read it.
inline constexpr std::size_t MAX_SHOWN_MESSAGE_BYTES = 256;

// `message` as an error answer shows it: whole when it is no longer than MAX_SHOWN_MESSAGE_BYTES, else cut to its
// first bytes (never inside a character) and "...", within the same length.
std::string shown_message(std::string_view message);

// The short page of an error answer, naming its code, its message as shown and what it means.
std::string error_page(int code, std::string_view message, std::string_view explanation);

}  // namespace halvane_agent::media_server::texts
