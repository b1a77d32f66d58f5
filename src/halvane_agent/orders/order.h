// How the hub reads an order: once, when it is claimed, into a typed record. Each kind's members are read into
// the record by the kind's own rules (its job id, the speakers it names, its sound, volume and seconds, the play
// a Stop names), and the code that carries the order out reads the record, never the order's JSON.
//
// An order from the server may be malformed in any member, and each kind reads its members at its own points,
// some only after earlier effects (a scene answers that it names no speaker before it looks at its sound; a rule's
// test reads its seconds before its speakers). So what reading a member raised is kept with the record, as that
// very exception, and raised when the kind's code asks for the member: the same failure, with the same text,
// surfaces at the same point, after the same effects, as it would had the code read the JSON there itself. The
// failures are KeyError, TypeError and ValueError; their texts name the key and what was wrong with it, never the
// value, since an order may carry a signed URL. Reading never fails and never blocks; a record is a plain value.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "halvane/delivery/records.h"
#include "halvane/json/json.h"
#include "halvane/time/uuid.h"
#include "halvane_agent/firing/speakers.h"

namespace halvane_agent::orders {

// What an order asks of the hub, by its "kind".
enum class Kind : std::uint8_t {
  other,           // a kind this hub does not carry out, or none at all
  test_play,       // "speaker.test_play": the test chime on one speaker
  probe,           // "speaker.probe": a speaker search (mode "discover") or the nightly health probe
  announce,        // "announce.play": a scene's sentence, when "scene" is true
  rule_test_play,  // "rule.test_play": a rule's short test
  stop,            // "speaker.stop"
  diagnostics,     // "hub.diagnostics": the support report
};

// One member as it was read: its value, or what reading it raised (raised again by get()).
template <class T>
class Kept {
 public:
  Kept() = default;
  explicit Kept(T value) : value_(std::move(value)) {}
  explicit Kept(std::exception_ptr problem) : problem_(std::move(problem)) {}
  const T& get() const {
    if (problem_) std::rethrow_exception(problem_);
    return value_.value();  // a member the order's kind does not carry was never read
  }

 private:
  std::optional<T> value_;
  std::exception_ptr problem_;
};

// The sound an order plays. The download checks its url, sha256 and size itself (as it checks a plan's), so
// those stay the values the order gives (null when absent).
struct Media {
  halvane::json::Json url;
  halvane::json::Json sha256;
  halvane::json::Json bytes;
  double duration_s = 0.0;  // absent, null and zero all read as 0.0
};

class Order {
 public:
  // Reads the members the order's kind carries. Never fails: a member that does not read is kept as its failure.
  explicit Order(const halvane::json::Json& order);

  Kind kind = Kind::other;
  // "kind" and "job_id" exactly as the order gives them (null when absent), for the log lines about it.
  halvane::json::Json given_kind;
  halvane::json::Json given_id;
  // A probe asks for a speaker search: its "mode" is the text "discover".
  bool discover = false;
  // An announcement is a scene's: its "scene" is the JSON value true itself, not a text or number that reads true.
  bool scene = false;
  // The job id exactly as sent: the owner of the play the order starts, as a Stop names it.
  std::string owner;

  // The job id: required, and a UUID in one of its standard text forms. TypeError when the order is not an
  // object.
  const halvane::time::Uuid& job_id() const { return job_id_.get(); }
  // A rule's test: how long it plays, in seconds (required; see reading::seconds).
  double play_for_s() const { return play_for_s_.get(); }
  // The speakers the order names, as targets in its order, through the registry (a re-found speaker's newer
  // address in place of the entry's). The test chime's: only the first entry, of a "targets" list that is
  // required and names one at least. Every other kind's: each entry; "targets" absent or null names none.
  std::vector<halvane::delivery::SpeakerTarget> targets(const firing::Speakers& speakers) const;
  // The order's sound: its "media" object, which is required.
  const Media& media() const { return media_.get(); }
  // The play's volume, read as a plan entry's is; none when absent or null.
  std::optional<int> volume() const { return volume_.get(); }
  // The play a Stop names, as the play's order registered it; empty when none is named.
  const std::string& play_job_id() const { return play_job_id_.get(); }

 private:
  Kept<halvane::time::Uuid> job_id_;
  Kept<double> play_for_s_;
  Kept<std::vector<halvane::delivery::SpeakerTarget>> targets_;  // as the entries give them
  Kept<Media> media_;
  Kept<std::optional<int>> volume_;
  Kept<std::string> play_job_id_;
};

}  // namespace halvane_agent::orders
