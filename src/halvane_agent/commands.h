// The bodies of the hub's sub-commands that an administrator runs by hand (status, forget, ...), beside a running
// service or without one. Each answers the process's exit status; the command line (cli.h) dispatches to them and
// reports what they let through.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvane/async/async.h"
#include "halvane/json/json.h"
#include "halvane/time/instant.h"
#include "halvane_agent/capabilities.h"
#include "halvane_agent/config.h"
#include "halvane_agent/credential.h"
#include "halvane_agent/platform/platform.h"
#include "halvane_agent/store.h"

namespace halvane_agent::commands {

using Line = std::pair<std::string, std::string>;  // a label and its value

// ---- run -------------------------------------------------------------------------------------------------------
// `run`: takes the state directory's lock, reads the credential and serves until the platform says stop. 0 once
// serving has ended; 1 when another hub holds the state directory (its message on standard error).
int run_alone(const config::AgentConfig& config, platform::Platform& platform);

// ---- status ---------------------------------------------------------------------------------------------------
// The stored credential, or none after the not-enrolled sentence on standard error.
std::optional<credential::Credential> enrolled(const config::AgentConfig& config);

// The status of a hub without a credential: the claim code being shown or how to enrol, then what this machine
// can play. Always 1.
int status_unenrolled(const config::AgentConfig& config, const platform::Platform& platform);

// The status of an enrolled hub, printed once every fact is read and the measurement is done. 0 when it completes.
halvane::async::Awaitable<int> status(const config::AgentConfig& config, const platform::Platform& platform,
                                      credential::Credential credential);

// The facts an enrolled status reads from the store, as kept (null when absent).
struct StatusFacts {
  halvane::json::Json last_contact = nullptr;
  std::optional<platform::LastSync> last_sync = std::nullopt;
  halvane::json::Json cached_until = nullptr;
  halvane::json::Json serving_since = nullptr;
  halvane::json::Json revoked = nullptr;
  halvane::json::Json latest_version = nullptr;
  bool operator==(const StatusFacts&) const = default;
};

// The lines of an enrolled status, in order. Throws ValueError for a last contact that is not an instant.
std::vector<Line> status_lines(const config::AgentConfig& config, const credential::Credential& credential,
                               const StatusFacts& facts, halvane::time::Instant now, std::string_view service_hint,
                               const capabilities::Capabilities& measured, std::string_view version);

// Whether the offered release (X.Y.Z or X.Y.Z-bN) is newer than `mine` by major, minor and patch.
bool newer_release(const halvane::json::Json& offered, std::string_view mine);

// ---- enrol, and keeping a new enrolment ----------------------------------------------------------------------
// Keeping a new enrolment's credential, made ready before the code is spent: the store is open and the credential
// file's room is taken, so that a store that will not open or a full disk is met while the code is unspent and
// the server has issued nothing.
class Keeping {
 public:
  // Makes the state directory when missing, opens the store and takes the room; on a failure nothing stays open.
  static halvane::async::Awaitable<Keeping> prepare(const config::AgentConfig& config);

  // In one turn with the other writers of the state directory: the store begins the new enrolment (every plan
  // and every fact of the old one dropped), and only then is the credential written into its room; the store is
  // closed after. A credential another command stored first stops both (credential::CredentialHeldError, nothing
  // changed). A failure of the store step leaves the credential file as it was. Once only.
  halvane::async::Awaitable<void> keep(const platform::Platform& platform, const credential::Credential& credential);
  // Closes the store and gives back the room that keep() did not fill; due on every way out.
  halvane::async::Awaitable<void> close();

 private:
  store::Store store_;
  credential::Reservation room_;
};

// Spends a one-time code for the hub's first credential, keeps it with `keeping` and answers it. The client's
// failures pass on.
halvane::async::Awaitable<credential::Credential> spend(const config::AgentConfig& config,
                                                        const platform::Platform& platform, std::string code,
                                                        Keeping& keeping);

// `enrol`: refuses when a credential is held; reads the code (standard input with `code_from_stdin`, else a prompt
// that does not echo), spends it, and prints the enrolment, the service hint and what this machine can play.
int enrol(const config::AgentConfig& config, const platform::Platform& platform, bool code_from_stdin);

// ---- rotate ----------------------------------------------------------------------------------------------------
// Replaces the token now and stores the new credential before saying so. 0 when replaced, 1 when the server
// refused or could not be reached (the stored credential is then untouched).
halvane::async::Awaitable<int> rotate(const config::AgentConfig& config, const platform::Platform& platform,
                                      credential::Credential credential);

// ---- forget ----------------------------------------------------------------------------------------------------
// Removes the credential (and with `purge` the installation id and any claim shown). Always 0.
int forget(const config::AgentConfig& config, const platform::Platform& platform, bool purge);

}  // namespace halvane_agent::commands
