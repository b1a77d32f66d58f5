#include "halvane_agent/firing/speakers.h"

#include <utility>

#include "halvane/error_types.h"
#include "halvane/json/member.h"
#include "halvane_agent/firing/play.h"

namespace halvane_agent::firing {

namespace async = halvane::async;
using halvane::json::Json;
using halvane::json::required_member;
using halvane::time::Uuid;

namespace {

std::string text(const Json& value, const char* key) {
  if (!value.is_string()) throw halvane::TypeError(std::string("the speaker's ") + key + " is not text");
  return value.get<std::string>();
}

std::optional<std::string> text_or_none(const Json& value, const char* key) {
  if (value.is_null()) return std::nullopt;
  return text(value, key);
}

}  // namespace

PlayMark::PlayMark(PlayMark&& other) noexcept
    : speakers_(std::exchange(other.speakers_, nullptr)), speaker_id_(other.speaker_id_) {}

PlayMark::~PlayMark() { end(); }

void PlayMark::end() {
  if (speakers_) std::exchange(speakers_, nullptr)->playing_.erase(speaker_id_);
}

Speakers::Speakers(async::Sleep sleep) : sleep_(std::move(sleep)) {}

async::Awaitable<std::optional<async::Guard>> Speakers::hold(Uuid speaker_id) {
  auto& lock = locks_[speaker_id];
  if (!lock) lock = std::make_unique<async::FairTimedMutex>(sleep_);
  // The lock is never removed, so the reference stays good across the wait.
  async::FairTimedMutex& mutex = *lock;
  co_return co_await mutex.lock_for(SPEAKER_BUSY_WAIT_S);
}

PlayMark Speakers::play(const Uuid& speaker_id, std::optional<std::string> owner) {
  playing_.insert_or_assign(speaker_id, std::move(owner));
  return PlayMark(*this, speaker_id);
}

bool Speakers::playing(const Uuid& speaker_id, const std::optional<std::string>& owner) const {
  const auto found = playing_.find(speaker_id);
  if (found == playing_.end()) return false;
  return !owner || found->second == owner;
}

void Speakers::stopped(const Uuid& speaker_id) { stopped_.insert(speaker_id); }

void Speakers::not_stopped(const Uuid& speaker_id) { stopped_.erase(speaker_id); }

bool Speakers::take_stopped(const Uuid& speaker_id) { return stopped_.erase(speaker_id) > 0; }

void Speakers::halt(const std::string& owner) { halted_.insert(owner); }

bool Speakers::halted(const std::optional<std::string>& owner) const { return owner && halted_.contains(*owner); }

void Speakers::forget(const std::string& owner) { halted_.erase(owner); }

void Speakers::moved(const Uuid& speaker_id, std::string address) {
  moved_to_.insert_or_assign(speaker_id, std::move(address));
}

halvane::delivery::SpeakerTarget speaker_target(const Json& speaker) {
  if (!speaker.is_object()) throw halvane::TypeError("a speaker entry is not an object");
  const Json& id_value = required_member(speaker, "id");
  const auto id = id_value.is_string() ? Uuid::parse(id_value.get_ref<const std::string&>()) : std::nullopt;
  if (!id) throw halvane::ValueError("the speaker's id is not a UUID");
  const std::string platform = text(required_member(speaker, "platform"), "platform");
  std::string name = text(required_member(speaker, "name"), "name");
  std::optional<std::string> address = text_or_none(required_member(speaker, "address"), "address");
  std::string identifier = text(required_member(speaker, "identifier"), "identifier");
  std::optional<std::string> model;
  if (const auto found = speaker.find("model"); found != speaker.end()) model = text_or_none(*found, "model");
  halvane::delivery::SpeakerCapabilities capabilities;
  if (const auto found = speaker.find("capabilities"); found != speaker.end() && !found->empty()) {
    if (!found->is_object()) throw halvane::TypeError("the speaker's capabilities are not an object");
    capabilities = halvane::delivery::SpeakerCapabilities::from_json(*found);
  }
  halvane::delivery::SpeakerTarget target{.id = *id,
                                          .name = std::move(name),
                                          .address = std::move(address),
                                          .identifier = std::move(identifier),
                                          .model = std::move(model),
                                          .capabilities = std::move(capabilities)};
  target.set_platform(platform);
  return target;
}

halvane::delivery::SpeakerTarget Speakers::target(halvane::delivery::SpeakerTarget planned) const {
  if (const auto found = moved_to_.find(planned.id); found != moved_to_.end()) planned.address = found->second;
  return planned;
}

halvane::delivery::SpeakerTarget Speakers::target(const Json& speaker) const { return target(speaker_target(speaker)); }

}  // namespace halvane_agent::firing
