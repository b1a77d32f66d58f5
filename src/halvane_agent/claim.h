// How a hub without a credential gets one without anyone typing on it: it asks the server for a claim, shows the
// claim's short code for the owner to type into the household's app, long-polls the claim with a secret held only
// in memory (the server keeps only its SHA-256), and enrols with the enrolment code the claim hands back. A claim
// that runs out, is used up or is refused is replaced by a new one; the flow goes on until the hub is enrolled,
// by its claim or by a credential another command (`enrol`) stored in the state directory meanwhile, which it then
// takes up.
//
// The module also owns the two small files around it in the state directory: `installation`, the hub's lasting
// id (kept across forgetting the credential, so the server knows the machine again), and `claim`, the code being
// shown and until when, so that the `status` command can show it too.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "halvane/async/async.h"
#include "halvane/time/instant.h"
#include "halvane/time/uuid.h"
#include "halvane_agent/client.h"
#include "halvane_agent/config.h"
#include "halvane_agent/platform/platform.h"

namespace halvane_agent::claim {

inline constexpr std::string_view INSTALLATION_FILE = "installation";
inline constexpr std::string_view CLAIM_FILE = "claim";
// The pause after the server refused to start a claim.
inline constexpr double REFUSED_PAUSE_S = 300.0;
// Random bytes in one polling secret (written as 64 lower-case hexadecimal characters).
inline constexpr std::size_t SECRET_BYTES = 32;
// How often the flow looks for a credential stored beside it (real time: not through the hooks' sleep).
inline constexpr double STORED_LOOK_EVERY_S = 0.5;

// Keeps the new credential (the caller's durable write) before the flow reports success.
using Keep = std::function<halvane::async::Awaitable<void>(client::CredentialPtr)>;

struct ClaimHooks {
  // Required; awaited once with the claimed credential, never for one found stored. When another command stored a
  // credential first it raises credential::CredentialHeldError, keeping nothing: the flow then ends as for a
  // credential found stored.
  Keep keep;
  halvane::async::Sleep sleep;  // every pause of the flow; empty: the event loop's own sleep
};

// Claims the hub until it holds a credential, and returns it once `keep` has returned. A credential stored in the
// state directory by another command before the claim's own is kept stops the claim (its call or wait is cut
// short, or its keeping finds it, the claim file goes, "agent.credential_found" is logged) and is returned as it
// is, not kept again.
// `client` is made for the server without a credential and stays the caller's to close. Never returns without a
// credential: only a failure it does not handle (the state directory, the installation file, the claim file,
// `keep`) or the task's cancellation ends it; either way nothing it started runs on.
halvane::async::Awaitable<client::CredentialPtr> claim_until_enrolled(const config::AgentConfig& config,
                                                                      const platform::Platform& platform,
                                                                      client::Client& client, ClaimHooks hooks);

// ---- the files (blocking: run them on a worker) ---------------------------------------------------------------------
// The hub's id from `installation`, or a new random one written there durably (owner-only) when the file is
// missing or unreadable. Any other failure to read it is raised, with nothing written.
halvane::time::Uuid installation_id(const std::filesystem::path& state_dir, const platform::Platform& platform);

// Removes the claim file and the installation file; true when an id was removed (the directory is then synced).
bool forget_installation(const std::filesystem::path& state_dir, const platform::Platform& platform);

// The one line printed with a claim's code.
std::string claim_block(std::string_view code);

struct ShownClaim {
  std::string code;
  halvane::time::Instant expires_at;  // UTC
  friend bool operator==(const ShownClaim&, const ShownClaim&) = default;
};

// The code the claim file holds while it is still valid at `now`; none for a missing, run-out or unreadable file.
std::optional<ShownClaim> shown_claim(const std::filesystem::path& state_dir, halvane::time::Instant now);

}  // namespace halvane_agent::claim
