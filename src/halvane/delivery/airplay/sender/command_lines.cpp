// Command lines and the TXT record of an AirPlay play.
#include "halvane/delivery/airplay/sender/command_lines.h"

#include <cstdint>

#include "halvane/delivery/airplay/sender.h"
#include "halvane/delivery/airplay/sender/course.h"
#include "halvane/json/json.h"
#include "halvane/text/ascii.h"
#include "halvane/text/hex.h"
#include "halvane/text/number.h"
#include "halvane/text/text.h"

namespace halvane::delivery::airplay {
namespace {

constexpr std::string_view CYGWIN_COMMAND_LINE_CHARACTERS = "'\"\\*?[]{}";

// Feature bits as hexadecimal digits of either case with an optional 0x prefix: the low 32 bits as a number
// and the bits above them as upper-case digits without leading zeros ("0" when none), however many there are.
std::optional<std::pair<std::uint32_t, std::string>> read_feature_bits(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!text::ascii::is_hex_digit(c)) return std::nullopt;
  }
  const std::size_t split = text.size() > 8 ? text.size() - 8 : 0;
  const auto low = *text::parse_integer<std::uint32_t>(text.substr(split), 16);
  std::string high = text::ascii::upper(text.substr(0, split));
  const auto first = high.find_first_not_of('0');
  high = first == std::string::npos ? "0" : high.substr(first);
  return std::pair{low, high};
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool cygwin_special(char32_t c) {
  return c < 0x80 && CYGWIN_COMMAND_LINE_CHARACTERS.find(static_cast<char>(c)) != std::string_view::npos;
}

// Each character of `text` in turn, ill-formed bytes as U+FFFD.
template <class Visit>
void each_character(std::string_view text, Visit visit) {
  for (std::size_t at = 0; at < text.size();) {
    const auto step = text::decode_step(text, at);
    visit(step.valid ? step.code_point : char32_t{0xFFFD});
    at += step.length;
  }
}

enum class Verdict { kept, skipped, refused };

Verdict judge(const std::string& key, const std::string& value, bool cygwin) {
  if (key.empty()) return Verdict::skipped;
  bool spaced = false;
  bool refused = key.front() == '-';
  each_character(key + value, [&](char32_t c) {
    spaced = spaced || text::is_space(c);
    refused = refused || is_control(c) || (cygwin && cygwin_special(c));
  });
  if (spaced) return Verdict::skipped;
  return refused ? Verdict::refused : Verdict::kept;
}

}  // namespace

std::vector<std::string> sender_argv(const std::string& binary, const std::string& address, std::optional<int> volume,
                                     const std::string& txt, const std::string& cmdpipe,
                                     const std::optional<std::string>& publish_ip) {
  std::vector<std::string> argv{binary, "--protocol", "airplay2", "--port", std::to_string(AIRPLAY_PORT)};
  if (volume) argv.insert(argv.end(), {"--volume", std::to_string(*volume)});
  argv.insert(argv.end(), {"--cmdpipe", cmdpipe, "--txt", txt});
  if (publish_ip) argv.insert(argv.end(), {"--publish-ip", *publish_ip});
  argv.push_back(address);
  return argv;
}

std::vector<std::string> decoder_argv(const std::string& media_url) {
  return {
      std::string(FFMPEG), "-nostdin", "-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:2", "-i",
      media_url,           "-f",       "s16le",        "-ar",       "44100", "-ac",      "2",         "pipe:1"};
}

std::optional<std::string> address_refusal(std::string_view address, bool cygwin_command_line) {
  if (address.starts_with('-')) {
    return "the speaker's address begins with \"-\", which the sender would take for an option";
  }
  bool blank = false;
  bool special = false;
  each_character(address, [&](char32_t c) {
    blank = blank || text::is_space(c) || is_control(c);
    special = special || (cygwin_command_line && cygwin_special(c));
  });
  if (blank) return "the speaker's address holds a blank or a control character";
  if (special) return "the speaker's address holds a quoting or wildcard character of the sender's command line";
  return std::nullopt;
}

std::map<std::string, std::string> minimum_txt(const SpeakerTarget& target) {
  std::map<std::string, std::string> record{{"deviceid", target.identifier}};
  if (target.model && !target.model->empty()) record["model"] = *target.model;
  if (const auto& features = target.capabilities.airplay_features) {
    if (const auto bits = read_feature_bits(*features)) {
      record["features"] = "0x" + text::hex::number(bits->first, text::hex::Case::upper) + ",0x" + bits->second;
    }
  }
  return record;
}

std::string txt_record(const SpeakerTarget& target, const logging::Fields& context, bool cygwin_command_line) {
  std::map<std::string, std::string> entries;
  if (const TxtRecord& stored = target.capabilities.airplay_txt; !stored.empty()) {
    for (const auto& [key, value] : stored) entries[key] = value;
  } else {
    entries = minimum_txt(target);
    json::Json keys = json::Json::array();
    for (const auto& entry : entries) keys.push_back(entry.first);
    logging::Fields fields = context;
    fields.push_back({"keys", keys});
    fields.push_back({"fix", "add the speaker again by its address, so its full AirPlay TXT record is stored"});
    log().info("delivery.airplay_cli.txt_synthesized", std::move(fields));
  }
  std::string record;
  int left_out = 0;
  for (const auto& [key, value] : entries) {
    switch (judge(key, value, cygwin_command_line)) {
      case Verdict::skipped:
        break;
      case Verdict::refused:
        ++left_out;
        break;
      case Verdict::kept:
        if (!record.empty()) record += ' ';
        record += key + "=" + value;
        break;
    }
  }
  if (left_out > 0) {
    logging::Fields fields = context;
    fields.push_back({"count", left_out});
    log().info("delivery.airplay_cli.txt_entries_left_out", std::move(fields));
  }
  return record;
}

}  // namespace halvane::delivery::airplay
