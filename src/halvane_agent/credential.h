// The hub's credential: the bearer token it calls the server with and the home that token serves, and the one
// owner-only file in the state directory that keeps it. The server keeps only a hash of the token, so this file
// holds the only copy: it is replaced whole or not at all. The token is shown only by its prefix; no text form,
// error or log line of this module carries it.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "halvane/error_types.h"
#include "halvane/fs/durable.h"
#include "halvane/time/instant.h"
#include "halvane/time/uuid.h"
#include "halvane_agent/platform/platform.h"

namespace halvane_agent::credential {

// The fixed start of every hub token.
inline constexpr std::string_view TOKEN_TAG = "hv_ag_";
// How many leading characters of a token may be shown: the tag and six hexadecimal digits.
inline constexpr std::size_t PREFIX_LENGTH = 12;
// The credential file's name in the state directory.
inline constexpr std::string_view CREDENTIAL_FILE = "credential";

class Credential {
 public:
  // Raises ValueError "not a hub token (hv_ag_ and 64 hex characters)" unless `token` is the tag and exactly 64
  // lower-case hexadecimal digits; the message holds nothing of the token.
  Credential(std::string token, halvane::time::Uuid home_id, std::string home_name, halvane::time::Instant issued_at);

  const halvane::time::Uuid& home_id() const { return home_id_; }
  const std::string& home_name() const { return home_name_; }
  halvane::time::Instant issued_at() const { return issued_at_; }

  // The token's first PREFIX_LENGTH characters, which the server's own screens show too.
  std::string prefix() const;
  // The Authorization header's value: "Bearer " and the whole token.
  std::string authorization() const;
  // The same home's credential with a rotated token; raises as the constructor does.
  Credential rotated(std::string token, halvane::time::Instant issued_at) const;
  // `text` with every occurrence of the token replaced by its prefix and "…": the last guard on a message
  // about to leave the hub.
  std::string conceals(std::string_view text) const;

  // "Credential(prefix='hv_ag_xxxxxx', home_id='<uuid>')": what a debugger or a log of the object shows.
  std::string repr() const;
  // The prefix and "…".
  std::string text() const;

  friend bool operator==(const Credential&, const Credential&) = default;

 private:
  friend class Reservation;  // the one writer of the file, and so the one reader of the token

  std::string token_;
  halvane::time::Uuid home_id_;
  std::string home_name_;
  halvane::time::Instant issued_at_;
};

// Writes repr(), never the token.
std::ostream& operator<<(std::ostream& out, const Credential& credential);

// The credential file is there but is not one this hub wrote. The message names the file, never its content.
class CredentialUnreadableError : public halvane::Error {
 public:
  using halvane::Error::Error;
  std::string_view kind() const noexcept override { return "CredentialUnreadableError"; }
};

// Another command stored a credential first, between the start of a keeping and its turn to write: the one at hand
// was not kept and nothing changed. stored() is the credential that stands; the message shows its prefix only.
class CredentialHeldError : public halvane::Error {
 public:
  explicit CredentialHeldError(Credential stored, std::source_location where = std::source_location::current());
  std::string_view kind() const noexcept override { return "CredentialHeldError"; }
  const Credential& stored() const noexcept { return stored_; }

 private:
  Credential stored_;
};

// Makes the state directory (0700; missing parents with the default mode) unless a directory, or a link to one,
// already stands there, whose permissions are then kept.
void ensure_state_dir(const std::filesystem::path& state_dir);

// The stored credential, or nullopt before enrolment and after forget. Raises CredentialUnreadableError for a
// file that is not a credential this hub wrote; any other failure to read it passes on as the system's error.
std::optional<Credential> read_credential(const std::filesystem::path& state_dir);

// Stores `credential` in place of the one there, owner-only, whole or not at all: a staging file written and
// synced, then platform.replace_durably. Writers in any process take turns through an exclusive lock on the
// state directory. On failure the old file is as it was (unless only the final directory sync failed).
void write_credential(const std::filesystem::path& state_dir, const Credential& credential,
                      const platform::Platform& platform);

// Room for the next credential file, taken before the server is asked for the token it will hold: the staging
// file is made, filled to at least the size that file needs and synced, so that a full disk (or anything else in
// the way of the write) is met while the server still knows the token in the file. Without a commit the room is
// given back. Blocking, like the other file steps here: run each on a worker.
class Reservation {
 public:
  Reservation();  // holds no room and names no directory: only reserve() makes one to commit
  Reservation(Reservation&&) noexcept;
  Reservation& operator=(Reservation&&) noexcept;
  ~Reservation();  // gives the room back, without the writers' turn

  // Stores `credential` in the room as write_credential stores it (in turn with the other writers, whole or not
  // at all), and raises as it does.
  void commit(const Credential& credential, const platform::Platform& platform);
  // The first credential of a state directory: in one turn with the other writers, raises CredentialHeldError when
  // a credential (one this hub wrote) stands there already, giving the room back and running nothing more; else
  // runs `before` (what must change with the new credential) and then stores `credential` as commit() does.
  // Whatever `before` raises passes on, with nothing stored.
  void commit_first(const Credential& credential, const platform::Platform& platform,
                    const std::function<void()>& before);
  // Gives the room back unless it was committed, in turn with the other writers; done once, never raising.
  void release() noexcept;

 private:
  friend Reservation reserve(const std::filesystem::path&, const Credential*);
  friend void write_credential(const std::filesystem::path&, const Credential&, const platform::Platform&);
  static std::string file_text(const Credential& credential);
  void store_in_turn(const std::string& bytes, const platform::Platform& platform);  // the turn held by the caller

  std::filesystem::path state_dir_;
  std::unique_ptr<halvane::fs::ReservedWrite> room_;
};

// The size reserved for a credential whose home is not known yet (an enrolment): far more than a home's name
// takes.
inline constexpr std::size_t RESERVED_BYTES = 4096;

// Makes the state directory when missing and takes the room in it, in turn with the other writers: for a rotation
// of `current` enough for its home's file with any new token and issue instant, for an enrolment (no credential)
// RESERVED_BYTES. Raises the system's error when the room cannot be had; nothing is left behind then.
Reservation reserve(const std::filesystem::path& state_dir, const Credential* current = nullptr);

// Removes the credential file alone; true when there was one. The removal is made durable with
// platform.sync_directory.
bool forget(const std::filesystem::path& state_dir, const platform::Platform& platform);

}  // namespace halvane_agent::credential
