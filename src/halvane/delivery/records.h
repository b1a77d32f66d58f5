// What crosses the delivery interface, shared by every speaker platform: the speaker a play goes to, a device a
// search or a probe found, one play's request and the settings it reads, one speaker's outcome and its JSON form,
// the answer of a stop, and the timing of one delivery call. Records only: nothing here opens a connection or
// starts anything.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvane/config/constants.h"
#include "halvane/enum_names.h"
#include "halvane/json/json.h"
#include "halvane/time/uuid.h"

namespace halvane {
enum class ErrorCode;
}
namespace halvane::async {
class Clock;
}

namespace halvane::delivery {

// Seconds allowed to connect to a speaker (the Cast connect, its wait until ready and its disconnect; the window
// in which the AirPlay sender must say it connected).
inline constexpr double CONNECT_TIMEOUT_S = 10.0;
// Seconds a Cast search listens, and the default limit for describing the Cast device at one address.
inline constexpr double DISCOVERY_TIMEOUT_S = 5.0;
// Added by the firer to a sound's duration to make a play's time limit.
inline constexpr double PLAY_TIMEOUT_MARGIN_S = 15.0;

// The home's Home Assistant, for an "ha" speaker. The token never shows in the text form.
struct HaConnection {
  std::string url;
  std::string token;
  bool public_only = false;
  friend bool operator==(const HaConnection&, const HaConnection&) = default;
};

// The home's Sonos link, for a "sonos" speaker. The two functions take no part in equality, hash or text form.
struct SonosConnection {
  std::string access_token;
  std::optional<std::string> household_id;
  std::function<std::string(const std::string& token)> renew{};
  bool refresh_due = false;
  std::function<std::string(const std::string& text, double number)> clip_url{};
  friend bool operator==(const SonosConnection& a, const SonosConnection& b) {
    return a.access_token == b.access_token && a.household_id == b.household_id && a.refresh_due == b.refresh_due;
  }
};

// The speaker platforms delivery knows by name. OTHER stands for any other name the server sends: the target
// keeps that name itself, so that what is said about such a speaker names its platform as the server did.
// clang-format off
HALVANE_NAMED_ENUM(PLATFORM_NAMES, enum class Platform { AIRPLAY, CAST, HA, SONOS, OTHER };)
// clang-format on
// "airplay", "cast", "ha", "sonos"; "other" for OTHER (a target's own name for it is SpeakerTarget::platform_name).
std::string_view to_text(Platform platform);
// The platform of a name as the server writes it (exactly, case included); OTHER for any other name.
Platform platform_named(std::string_view name);
// A platform in JSON is its text, never its number.
void to_json(json::Json& value, Platform platform);

// A receiver's TXT record as the hub keeps it: keys and values as text, in the record's order, each key once.
using TxtRecord = std::vector<std::pair<std::string, std::string>>;

// What identification learnt of a speaker that its senders and the sweep read: read once where it enters (a
// receiver's own description, or a plan's speaker entry), typed from there on. Members the hub does not read are
// not kept: nothing writes a plan speaker's capabilities back, and identification makes only these two.
struct SpeakerCapabilities {
  std::optional<std::string> airplay_features{};  // the feature bits as hexadecimal text ("0x…")
  TxtRecord airplay_txt{};                        // the receiver's TXT record; empty when none is known

  friend bool operator==(const SpeakerCapabilities&, const SpeakerCapabilities&) = default;
  bool empty() const { return !airplay_features && airplay_txt.empty(); }
  // The value of a TXT key; none when the record has no such key.
  const std::string* txt(std::string_view key) const;
  // Stored capabilities as a plan's speaker entry carries them (an object; anything else is read as none):
  // "airplay_features" when it is text, "airplay_txt" when it is an object, each value as text the way the
  // record's writer shows scalars (text as it is, True/False, None, floats as their repr, anything else as its
  // JSON text). Other members and other types are passed over, as the senders always have.
  static SpeakerCapabilities from_json(const json::Json& stored);
  // {["airplay_features"][, "airplay_txt": {key: value, …}]}: what is known, in that order.
  json::Json to_json() const;
};

// What delivery needs to know about one speaker. `platform` is not checked here: dispatch answers an unknown one.
struct SpeakerTarget {
  time::Uuid id;
  Platform platform = Platform::OTHER;
  std::string name;
  std::optional<std::string> address;  // an IP address literal; none when unknown
  std::string identifier;              // the platform's own identity of the device
  std::optional<std::string> credentials{};
  std::optional<std::string> model{};
  SpeakerCapabilities capabilities{};  // as identification learnt them
  std::optional<HaConnection> ha{};
  std::optional<SonosConnection> sonos{};
  std::string other_platform{};  // the server's name of an OTHER platform; empty for the four

  friend bool operator==(const SpeakerTarget&, const SpeakerTarget&) = default;
  // Sets `platform` and `other_platform` from the platform's name as the server sent it.
  void set_platform(std::string_view name);
  // The platform's name as the server sent it.
  std::string_view platform_name() const;
  // The same speaker at another address (the re-find's copy).
  SpeakerTarget at_address(std::optional<std::string> new_address) const;
  // For log lines and diagnostics: credentials, capabilities and the links' secrets are left out.
  std::string text() const;
};

// Covers every field but `capabilities`, so targets serve as keys.
struct SpeakerTargetHash {
  std::size_t operator()(const SpeakerTarget& target) const;
};

// A device a discovery or a probe by address found, before it is added as a speaker. Note `model` comes before
// `address` here.
struct Candidate {
  std::string platform;
  std::string name;
  std::optional<std::string> model;
  std::optional<std::string> address;
  std::string identifier;
  SpeakerCapabilities capabilities{};

  friend bool operator==(const Candidate&, const Candidate&) = default;
  // {"platform", "name", "model", "address", "identifier"[, "capabilities" when not empty]}
  json::Json to_json() const;
};

// A speaker's status in a result entry, as the journal and the server read it.
// clang-format off
HALVANE_NAMED_ENUM(ENTRY_STATUS_NAMES, enum class EntryStatus { PLAYED, FAILED, SKIPPED };)
// clang-format on
// "played", "failed", "skipped"
std::string_view to_text(EntryStatus status);

// One speaker's outcome of a play. `code` and `error` are set when `ok` is false.
struct PlayResult {
  time::Uuid speaker_id;
  bool ok = false;
  double elapsed_s = 0.0;
  std::optional<ErrorCode> code{};
  std::optional<std::string> error{};
  json::Json details = json::Json::object();

  friend bool operator==(const PlayResult&, const PlayResult&) = default;
  EntryStatus status() const { return ok ? EntryStatus::PLAYED : EntryStatus::FAILED; }
  // {"speaker_id", "status": "played"|"failed", "code", "error", "elapsed_s" (two decimals, half to even on the
  // exact binary value)[, "details" when not empty]}
  json::Json to_json() const;
};

// The answer of a stop.
// clang-format off
HALVANE_NAMED_ENUM(STOP_OUTCOME_NAMES, enum class StopOutcome { STOPPED, NOT_PLAYING, FAILED };)
// clang-format on
// "stopped", "not_playing", "failed"
std::string_view to_text(StopOutcome outcome);

// What a play reads of the hub's settings, made once from them: the AirPlay sender program, the address it
// publishes, its kind, and where a re-find may sweep. The defaults are what a play assumes given none.
struct SenderSettings {
  std::string cliairplay_path{config::DEFAULT_CLIAIRPLAY_PATH};
  std::optional<std::string> publish_ip{};
  bool loopback_sender = false;                // the AirPlay sender runs its loopback kind, not the fifo kind
  std::vector<std::string> speaker_subnets{};  // CIDR texts a sweep may ask; empty: the /24 around the address
  friend bool operator==(const SenderSettings&, const SenderSettings&) = default;
};

// One play of one sound on one speaker, made by the firer or an order and passed whole down to the sender.
struct PlayRequest {
  SpeakerTarget target{};
  std::string media_url{};                // fetched by the speaker, or by the hub for AirPlay's loopback kind
  std::optional<int> volume{};            // percent; none: at the speaker's own volume
  double timeout_s = 0.0;                 // the longest the play is watched
  std::optional<time::Uuid> firing_id{};  // marks the senders' log lines only
  bool known_mismatch = false;            // another device answers at the stored address: play only where re-found
  SenderSettings settings{};
  friend bool operator==(const PlayRequest&, const PlayRequest&) = default;
};

// The elapsed time of one delivery call, from the monotonic clock.
class Stopwatch {
 public:
  Stopwatch();  // the real monotonic clock
  explicit Stopwatch(const async::Clock& clock);
  // Seconds since the stopwatch was made, rounded to milliseconds (half to even on the exact binary value).
  double elapsed() const;

 private:
  const async::Clock* clock_;
  double started_;
};

PlayResult played(const SpeakerTarget& target, const Stopwatch& stopwatch);
// `details` null or an empty object both give an empty object.
PlayResult failed(const SpeakerTarget& target, const Stopwatch& stopwatch, ErrorCode code, std::string error,
                  json::Json details = nullptr);

}  // namespace halvane::delivery
