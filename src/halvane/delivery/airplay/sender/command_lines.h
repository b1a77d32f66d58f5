// The two argument vectors of a play (cliairplay's and ffmpeg's) and the TXT record handed to cliairplay. Nothing
// from a plan may become an option of the sender: a speaker's address (an IP literal or a host name, which
// cliairplay resolves itself) that would read as one is refused, and TXT entries that would read as an option or
// carry control characters are left out.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvane/delivery/records.h"
#include "halvane/logging.h"

namespace halvane::delivery::airplay {

// cliairplay's vector: path, --protocol airplay2, --port 7000, [--volume N], --cmdpipe C, --txt T,
// [--publish-ip P], address (always last).
std::vector<std::string> sender_argv(const std::string& binary, const std::string& address, std::optional<int> volume,
                                     const std::string& txt, const std::string& cmdpipe,
                                     const std::optional<std::string>& publish_ip);

// ffmpeg's seventeen elements: the sound fetched from media_url as raw s16le stereo 44100 Hz PCM on standard
// output; on standard error only errors and its progress report.
std::vector<std::string> decoder_argv(const std::string& media_url);

// Why the speaker's address cannot be the last item of cliairplay's command line, or none when it can: it begins
// with "-" (an option), or holds a blank or a control character; in the Cygwin kind also one of the characters
// that kind's own splitting of its command line treats specially.
std::optional<std::string> address_refusal(std::string_view address, bool cygwin_command_line);

// The least TXT record a speaker row gives: deviceid, model when set, features from airplay_features.
std::map<std::string, std::string> minimum_txt(const SpeakerTarget& target);

// The --txt argument: the stored airplay_txt record (or the minimum, logged as synthesized), entries in key
// order as key=value joined by single spaces. Entries with white space are left out silently; entries with a
// refused character (an option-like key, a control character, and in the Cygwin kind its quoting and
// wildcard characters) are left out and counted in one log line.
std::string txt_record(const SpeakerTarget& target, const logging::Fields& context, bool cygwin_command_line);

}  // namespace halvane::delivery::airplay
