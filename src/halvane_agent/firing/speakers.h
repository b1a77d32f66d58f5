// The home's speakers as this process plays them: one play at a time on each speaker (a fair lock per speaker,
// shared by the firer's moments and the orders' plays), which speakers play now and for which order, which of
// those plays a person's Stop reached, which orders a Stop halted, and the address a re-find found a speaker at
// since the plan was made. It also turns a plan's or an order's speaker entry into the target delivery plays.
//
// Everything here runs on the hub's one event loop; only hold() suspends, so a test-and-change such as
// take_stopped() is never interleaved with another task. Nothing is written to disk or to the log.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "halvane/async/async.h"
#include "halvane/delivery/records.h"
#include "halvane/json/json.h"
#include "halvane/time/uuid.h"

namespace halvane_agent::firing {

// Orders speaker ids by their bytes, for the registry's maps.
struct UuidOrder {
  bool operator()(const halvane::time::Uuid& a, const halvane::time::Uuid& b) const { return a.bytes() < b.bytes(); }
};

class Speakers;

// The mark that a play runs on a speaker, from play() until it is ended or destroyed.
class PlayMark {
 public:
  PlayMark(PlayMark&& other) noexcept;
  PlayMark& operator=(PlayMark&&) = delete;
  PlayMark(const PlayMark&) = delete;
  PlayMark& operator=(const PlayMark&) = delete;
  ~PlayMark();
  // Removes the speaker's mark now (once; later calls and the destructor do nothing).
  void end();

 private:
  friend class Speakers;
  PlayMark(Speakers& speakers, halvane::time::Uuid speaker_id) : speakers_(&speakers), speaker_id_(speaker_id) {}
  Speakers* speakers_;
  halvane::time::Uuid speaker_id_;
};

// The target a speaker entry names, as Speakers::target reads it but at the entry's own address. Pure.
halvane::delivery::SpeakerTarget speaker_target(const halvane::json::Json& speaker);

class Speakers {
 public:
  // `sleep` measures the wait of hold() (the loop's own sleep when empty).
  explicit Speakers(halvane::async::Sleep sleep = {});
  Speakers(const Speakers&) = delete;
  Speakers& operator=(const Speakers&) = delete;

  // The speaker's lock for one play: waits in arrival order for at most SPEAKER_BUSY_WAIT_S. The guard, whose
  // end releases the lock; none when the wait ran out (the waiter has left the queue and never takes the lock
  // later). A cancellation while waiting passes on with the lock not taken. Not re-entrant: two holds of one
  // speaker for the same play wait for each other.
  halvane::async::Awaitable<std::optional<halvane::async::Guard>> hold(halvane::time::Uuid speaker_id);

  // Marks the speaker as playing for `owner` (an order's job id; none for a moment of the plan), replacing any
  // mark, until the returned mark ends. Open it only while holding the speaker.
  [[nodiscard]] PlayMark play(const halvane::time::Uuid& speaker_id, std::optional<std::string> owner = std::nullopt);
  // A play runs on the speaker, and (when `owner` is given) it is that owner's.
  bool playing(const halvane::time::Uuid& speaker_id, const std::optional<std::string>& owner = std::nullopt) const;

  // A person's Stop reached the speaker's running play (its entry becomes "played" with `stopped` true).
  void stopped(const halvane::time::Uuid& speaker_id);
  // The Stop did not reach the play after all.
  void not_stopped(const halvane::time::Uuid& speaker_id);
  // Whether a Stop reached the play that just ended on the speaker; consumes the mark.
  bool take_stopped(const halvane::time::Uuid& speaker_id);

  // A Stop came for the order: its targets whose turn has not come never play.
  void halt(const std::string& owner);
  // False for none.
  bool halted(const std::optional<std::string>& owner) const;
  // The order is over and its Stop spent.
  void forget(const std::string& owner);

  // A re-find found the speaker at `address`; every target built for it from now on goes there.
  void moved(const halvane::time::Uuid& speaker_id, std::string address);

  // The target of a plan's or an order's speaker entry: `id` (a UUID text), `platform`, `name`, `address`
  // (text or null; the key is required even when a re-found address replaces it), `identifier`, then `model`
  // and `capabilities` (an object, read as the senders use them; absent, null or empty for none) when present;
  // other keys are ignored.
  // KeyError for a missing required key, ValueError for an id that is not a UUID, TypeError for a value of the
  // wrong JSON type (a non-object entry or capabilities included). Changes nothing.
  halvane::delivery::SpeakerTarget target(const halvane::json::Json& speaker) const;
  // The target a plan's speaker was read as, at the address a re-find found it at since, if any.
  halvane::delivery::SpeakerTarget target(halvane::delivery::SpeakerTarget planned) const;

 private:
  friend class PlayMark;
  halvane::async::Sleep sleep_;
  std::map<halvane::time::Uuid, std::unique_ptr<halvane::async::FairTimedMutex>, UuidOrder> locks_;
  std::map<halvane::time::Uuid, std::string, UuidOrder> moved_to_;
  std::map<halvane::time::Uuid, std::optional<std::string>, UuidOrder> playing_;
  std::set<halvane::time::Uuid, UuidOrder> stopped_;
  std::set<std::string> halted_;
};

}  // namespace halvane_agent::firing
