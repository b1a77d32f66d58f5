#include "halvane_agent/credential.h"

#include <algorithm>
#include <ostream>

#include "halvane/fs/durable.h"
#include "halvane/json/json.h"
#include "halvane/json/member.h"
#include "halvane/text/ascii.h"

namespace halvane_agent::credential {
namespace {

namespace fs = std::filesystem;
using halvane::json::Json;

constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";  // U+2026
constexpr mode_t DIRECTORY_MODE = 0700;
// Far beyond any credential the hub writes; a larger file is not one of them.
constexpr std::size_t MAX_FILE_BYTES = 64 * 1024;

bool token_shaped(std::string_view token) {
  if (token.size() != TOKEN_TAG.size() + 64 || !token.starts_with(TOKEN_TAG)) return false;
  for (char c : token.substr(TOKEN_TAG.size())) {
    if (!halvane::text::ascii::is_lower_hex_digit(c)) return false;
  }
  return true;
}

fs::path file_of(const fs::path& state_dir) { return state_dir / CREDENTIAL_FILE; }

[[noreturn]] void unreadable(const fs::path& path) {
  throw CredentialUnreadableError(path.string() +
                                  " is not a credential this hub wrote; run `halvane-hub forget`, then enrol again "
                                  "from This home's hub");
}

// What a failure here says is never shown (it could quote the token): every one is "not a credential this hub
// wrote".
const std::string& required_text(const Json& document, const char* name) {
  const Json& value = halvane::json::required_member(document, name);
  if (!value.is_string()) throw halvane::ValueError("a member is not text");
  return value.get_ref<const std::string&>();
}

Credential credential_of(const Json& document) {
  if (!document.is_object()) throw halvane::ValueError("not an object");
  const std::string& token = required_text(document, "token");
  auto home_id = halvane::time::Uuid::parse(required_text(document, "home_id"));
  if (!home_id) throw halvane::ValueError("not a home id");
  // A name that is not text is kept as its JSON text rather than refusing the whole credential.
  std::string home_name = halvane::json::as_text(halvane::json::required_member(document, "home_name"));
  auto issued_at = halvane::time::parse_instant(required_text(document, "issued_at"));
  return Credential(token, *home_id, std::move(home_name), issued_at);
}

}  // namespace

Credential::Credential(std::string token, halvane::time::Uuid home_id, std::string home_name,
                       halvane::time::Instant issued_at)
    : token_(std::move(token)), home_id_(home_id), home_name_(std::move(home_name)), issued_at_(issued_at) {
  if (!token_shaped(token_)) throw halvane::ValueError("not a hub token (hv_ag_ and 64 hex characters)");
}

std::string Credential::prefix() const { return token_.substr(0, PREFIX_LENGTH); }

std::string Credential::authorization() const { return "Bearer " + token_; }

Credential Credential::rotated(std::string token, halvane::time::Instant issued_at) const {
  return Credential(std::move(token), home_id_, home_name_, issued_at);
}

std::string Credential::conceals(std::string_view message) const {
  const std::string shown = text();
  std::string out;
  out.reserve(message.size());
  for (std::size_t at = 0;;) {
    std::size_t found = message.find(token_, at);
    if (found == std::string_view::npos) {
      out.append(message.substr(at));
      return out;
    }
    out.append(message.substr(at, found - at));
    out.append(shown);
    at = found + token_.size();
  }
}

std::string Credential::repr() const {
  return "Credential(prefix='" + prefix() + "', home_id='" + home_id_.text() + "')";
}

std::string Credential::text() const { return prefix() + std::string(ELLIPSIS); }

std::ostream& operator<<(std::ostream& out, const Credential& credential) { return out << credential.repr(); }

void ensure_state_dir(const fs::path& state_dir) { halvane::fs::make_directories(state_dir, DIRECTORY_MODE); }

std::optional<Credential> read_credential(const fs::path& state_dir) {
  const fs::path path = file_of(state_dir);
  std::optional<std::string> bytes;
  try {
    bytes = halvane::fs::read_small_file(path, MAX_FILE_BYTES);
  } catch (const halvane::fs::NotRegularFileError&) {
    unreadable(path);  // a FIFO or a device was never written by this hub
  }
  if (!bytes) return std::nullopt;
  try {
    return credential_of(halvane::json::parse(*bytes, MAX_FILE_BYTES));
  } catch (const halvane::Error&) {
    // The parser's own message could quote the content (the token among it): only the file is named.
  } catch (const nlohmann::json::exception&) {
  }
  unreadable(path);
}

std::string Reservation::file_text(const Credential& credential) {
  Json document = Json::object();
  document["token"] = credential.token_;
  document["home_id"] = credential.home_id_.text();
  document["home_name"] = credential.home_name_;
  document["issued_at"] = halvane::time::isoformat(credential.issued_at_);
  return halvane::json::dumps(document);
}

Reservation::Reservation() = default;
Reservation::Reservation(Reservation&&) noexcept = default;
Reservation& Reservation::operator=(Reservation&&) noexcept = default;
Reservation::~Reservation() = default;

CredentialHeldError::CredentialHeldError(Credential stored, std::source_location where)
    : halvane::Error("a credential (" + stored.text() + ") was stored first", where), stored_(std::move(stored)) {}

// The service and the rotate command may write at once and share the staging name: they take turns, from
// removing a leftover staging file until the durable replace has returned, and in each step of a reservation.
void Reservation::commit(const Credential& credential, const platform::Platform& platform) {
  const std::string bytes = file_text(credential);
  halvane::fs::DirectoryLock turn(state_dir_);
  store_in_turn(bytes, platform);
}

// `enrol` and a claiming service may both be handed a first credential: whichever comes second in the turn finds
// the other's and keeps nothing, so that neither replaces a credential (nor empties a store) that the other serves.
void Reservation::commit_first(const Credential& credential, const platform::Platform& platform,
                               const std::function<void()>& before) {
  const std::string bytes = file_text(credential);
  halvane::fs::DirectoryLock turn(state_dir_);
  std::optional<Credential> stored;
  try {
    stored = read_credential(state_dir_);
  } catch (const CredentialUnreadableError&) {
    // Not a credential this hub wrote: replaced, as any first credential replaces it.
  }
  if (stored) {
    room_.reset();
    throw CredentialHeldError(std::move(*stored));
  }
  before();
  store_in_turn(bytes, platform);
}

void Reservation::store_in_turn(const std::string& bytes, const platform::Platform& platform) {
  const auto replace = [&platform](const fs::path& source, const fs::path& target) {
    platform.replace_durably(source, target);
  };
  if (!room_) {
    halvane::fs::write_durably(file_of(state_dir_), bytes, replace);
    return;
  }
  room_->commit(bytes, replace);
  room_.reset();
}

void Reservation::release() noexcept {
  if (!room_) return;
  std::optional<halvane::fs::DirectoryLock> turn;
  try {
    turn.emplace(state_dir_);
  } catch (const std::exception&) {
    // Without the turn the room still goes: the reservation only removes a staging file that is still its own.
  }
  room_.reset();
}

Reservation reserve(const fs::path& state_dir, const Credential* current) {
  // A rotation keeps the home: the new file differs only by its token (of one fixed length) and its instant.
  constexpr std::size_t LONGEST_INSTANT = std::string_view("2000-01-01T00:00:00.000000+00:00").size();
  std::size_t size = RESERVED_BYTES;
  if (current != nullptr) size = std::max(size, Reservation::file_text(*current).size() + LONGEST_INSTANT);
  ensure_state_dir(state_dir);
  Reservation reservation;
  reservation.state_dir_ = state_dir;
  halvane::fs::DirectoryLock turn(state_dir);
  reservation.room_ = std::make_unique<halvane::fs::ReservedWrite>(file_of(state_dir), size);
  return reservation;
}

void write_credential(const fs::path& state_dir, const Credential& credential, const platform::Platform& platform) {
  ensure_state_dir(state_dir);
  Reservation unreserved;
  unreserved.state_dir_ = state_dir;
  unreserved.commit(credential, platform);
}

bool forget(const fs::path& state_dir, const platform::Platform& platform) {
  if (!halvane::fs::remove_if_exists(file_of(state_dir))) return false;
  platform.sync_directory(state_dir);
  return true;
}

}  // namespace halvane_agent::credential
