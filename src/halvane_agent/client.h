// The hub's only way to talk to the server: the agent-protocol client. One method per route under "/agent/v1",
// all sent over one connection pool with fixed time limits and the hub's User-Agent; the held credential and its
// rotation; and every failed call turned into one of three failures by whether trying again can help
// (RevokedError: stop; RefusedError: do not send it again as it stands; UnreachableError: try later), with a text
// from which every secret of the call has been taken. Nothing here retries a call, except one resend after a 401
// when the credential was replaced while the call was out, and one resend of a beat whose capabilities the server
// refused.
//
// A client belongs to one event loop. Close it with aclose() on every way out, e.g.
//   co_await async::co_finally(serve(client), [&] { return client.aclose(); });
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvane/async/async.h"
#include "halvane/error_types.h"
#include "halvane/http/http.h"
#include "halvane/json/json.h"
#include "halvane/logging.h"
#include "halvane/time/instant.h"
#include "halvane/time/uuid.h"
#include "halvane_agent/credential.h"

namespace halvane {
enum class ErrorCode;  // halvane/errors.h
}  // namespace halvane
namespace halvane::json {
class Document;  // halvane/json/document.h
}  // namespace halvane::json

namespace halvane_agent::client {

using halvane::json::Json;
using halvane::time::Instant;
using halvane::time::Uuid;
using CredentialPtr = std::shared_ptr<const credential::Credential>;

inline constexpr std::string_view PREFIX = "/agent/v1";
inline constexpr double CONNECT_TIMEOUT_S = 10.0;     // TCP and TLS together, every call
inline constexpr double CALL_TIMEOUT_S = 20.0;        // every other phase of a call naming no read limit
inline constexpr double WAIT_READ_TIMEOUT_S = 35.0;   // the two long-polls: the wait and the claim poll
// A Retry-After is taken at most this long, so that a bad header can never stop a caller for good; one that is not
// a finite number counts as absent, a negative one as 0.
inline constexpr double RETRY_AFTER_MAX_S = 3600.0;
// An answer's body beyond this, or nested deeper than the JSON reader's cap, is not the protocol.
inline constexpr std::size_t MAX_ANSWER_BYTES = 16 * 1024 * 1024;

inline constexpr std::string_view CAPABILITIES = "capabilities";
inline constexpr std::string_view INSTALLATION_ID = "installation_id";
inline constexpr std::string_view ORDERS = "orders";
inline constexpr std::string_view RULE_TEST_PLAY = "rule.test_play";
inline constexpr std::string_view SPEAKER_STOP = "speaker.stop";
inline constexpr std::string_view HUB_DIAGNOSTICS = "hub.diagnostics";
// The order kinds this hub runs, listed in its beat while the server accepts "orders".
inline constexpr std::array<std::string_view, 3> ORDERS_RUN = {RULE_TEST_PLAY, SPEAKER_STOP, HUB_DIAGNOSTICS};

inline constexpr std::string_view NOT_ENROLLED = "this hub is not enrolled: run `halvane-hub enrol` with a code";

// ---- Failures ----------------------------------------------------------------------------------------------------
struct FailureFields {
  std::optional<int> status;             // the answer's failure status; none without an answer or protocol
  std::optional<halvane::ErrorCode> code;  // the envelope's code when it is one of ours
  Json details = Json::object();         // the envelope's details; always an object
  std::optional<double> retry_after_s;   // only an UnreachableError from a 429 or 5xx answer carries one
};

// The base of every failure of a call. Its message is concealed: no token (only its prefix and "…"), enrolment
// code or polling secret.
class AgentClientError : public halvane::Error {
 public:
  explicit AgentClientError(const std::string& message, FailureFields fields = {},
                            std::source_location where = std::source_location::current());
  std::string_view kind() const noexcept override { return "AgentClientError"; }

  std::optional<int> status() const { return fields_.status; }
  std::optional<halvane::ErrorCode> code() const { return fields_.code; }
  const Json& details() const { return fields_.details; }
  std::optional<double> retry_after_s() const { return fields_.retry_after_s; }

 private:
  FailureFields fields_;
};

#define HALVANE_AGENT_FAILURE(Name)                                             \
  class Name : public AgentClientError {                                        \
   public:                                                                      \
    explicit Name(const std::string& message, FailureFields fields = {},        \
                  std::source_location where = std::source_location::current()) \
        : AgentClientError(message, std::move(fields), where) {}                \
    std::string_view kind() const noexcept override { return #Name; }           \
  }
// The server no longer knows the token (or none is held): stop serving, never retry.
HALVANE_AGENT_FAILURE(RevokedError);
// The server read the call and said no: do not send the same call again as it stands.
HALVANE_AGENT_FAILURE(RefusedError);
// The server could not be reached or answered something else than the protocol: try again later, no sooner
// than retry_after_s.
HALVANE_AGENT_FAILURE(UnreachableError);
#undef HALVANE_AGENT_FAILURE

// The wait before the next try after `error`: the larger of `backoff_delay` (the next delay of the caller's
// Backoff, drawn every time so that it keeps growing) and the failure's Retry-After, taken as RETRY_AFTER_MAX_S
// says, so that a failure made with any value gives a finite wait.
double retry_wait(double backoff_delay, const UnreachableError& error);

// The wait after a try that could not reach the server, as each caller logs it before it sleeps: retry_wait's
// delay, and its log line's fields, the failure's redacted message and the wait in whole seconds ("error",
// "retry_in_s"). The event and its logger stay the caller's.
struct UnreachableWait {
  double delay_s;
  halvane::logging::Fields fields;
};
UnreachableWait unreachable_wait(double backoff_delay, const UnreachableError& error);

// ---- Records ------------------------------------------------------------------------------------------------------
using Accepts = std::set<std::string>;
// What the hub says about itself, in order: "platform", "agent_version", and "hostname" when there is one.
using Facts = std::vector<std::pair<std::string, std::string>>;

// A claim the server made for this hub. `code` is shown to the owner and never logged.
struct ClaimStarted {
  Uuid claim_id;
  std::string code;
  Instant expires_at;
  double poll_after_s = 0;
  Accepts accepts;  // the optional fields the enrolment that follows may carry
  friend bool operator==(const ClaimStarted&, const ClaimStarted&) = default;
};

inline constexpr std::string_view CLAIM_WAITING = "waiting";
inline constexpr std::string_view CLAIM_CLAIMED = "claimed";
inline constexpr std::string_view CLAIM_DONE = "done";

// One poll of a claim: "waiting" with its (moved-on) end, "claimed" with the enrolment code, or "done".
struct ClaimAnswer {
  std::string state;
  std::optional<Instant> expires_at;
  std::optional<std::string> enrol_code;  // never logged
  friend bool operator==(const ClaimAnswer&, const ClaimAnswer&) = default;
};

struct WaitAnswer {
  std::int64_t plan_revision = 0;
  bool orders = false;
  Instant server_time;
  friend bool operator==(const WaitAnswer&, const WaitAnswer&) = default;
};

struct PlanAnswer {
  std::int64_t revision = 0;
  // As sent, per-answer fields included; when `document` is set (the answer plan() reads), only its small
  // members: the plan less its lists of items ("entries", "audio", "speakers").
  std::optional<Json> plan;
  std::optional<std::string> digest;
  std::optional<std::string> signature;
  // The whole plan as sent, read without a tree (a busy plan's tree is megabytes); none without a plan.
  std::shared_ptr<const halvane::json::Document> document{};
  friend bool operator==(const PlanAnswer&, const PlanAnswer&) = default;
};

struct AckAnswer {
  std::int64_t acked_revision = 0;
  Instant serving_since;
  Instant handover_at;
  friend bool operator==(const AckAnswer&, const AckAnswer&) = default;
};

struct StatusAnswer {
  Accepts accepts;
  std::optional<std::string> latest_version;
  friend bool operator==(const StatusAnswer&, const StatusAnswer&) = default;
};

struct OutcomeAnswer {
  Uuid rule_id;
  Instant fire_at;
  bool duplicate = false;
  friend bool operator==(const OutcomeAnswer&, const OutcomeAnswer&) = default;
};

struct QuietAnswer {
  bool ok = false;
  std::optional<Instant> dnd_until;
  friend bool operator==(const QuietAnswer&, const QuietAnswer&) = default;
};

// ---- The client ---------------------------------------------------------------------------------------------------
struct ClientOptions {
  // Where calls go instead of a pool of its own to the server (tests that need no sockets).
  std::shared_ptr<halvane::http::Transport> transport{};
  // The hub's own time limits; tests pass shorter ones.
  double connect_timeout_s = CONNECT_TIMEOUT_S;
  double call_timeout_s = CALL_TIMEOUT_S;
  double wait_read_timeout_s = WAIT_READ_TIMEOUT_S;
  // The clock that dates a new credential; the real one when null.
  const halvane::async::Clock* clock = nullptr;
  // Empty: the hub's own User-Agent.
  std::string user_agent{};
};

// The durable write of a rotated credential, awaited by rotate().
using Persist = std::function<halvane::async::Awaitable<void>(CredentialPtr)>;

class Client {
 public:
  // `server` is the server's address from the settings (no trailing "/"). Connections open on demand.
  // Throws ValueError for an address the pool may not call.
  explicit Client(std::string server, CredentialPtr credential = nullptr, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The held credential: the very same record on every read until it is replaced, or null.
  CredentialPtr credential() const { return credential_; }
  // The optional fields the server's last enrolment or beat answer named.
  const Accepts& accepts() const { return accepts_; }
  // Adopts a credential at once (without waiting for a rotation under way: the last replacement wins).
  void use(CredentialPtr credential);
  // Closes the pool; later calls fail as unreachable. A closed client is not reopened.
  halvane::async::Awaitable<void> aclose();

  // Asks the server for a new token and holds it, then awaits `persist` with it. Rotations run one at a time.
  // A `persist` failure reaches the caller after the new credential is already held and in use.
  halvane::async::Awaitable<CredentialPtr> rotate(Persist persist);

  // ---- routes: enrolment, claims, wait, plan, acknowledgement ----
  // Spends an enrolment code (sent without the credential); on success the client holds the new credential and
  // takes the answer's accepts.
  halvane::async::Awaitable<CredentialPtr> enrol(std::string code, Facts facts);
  halvane::async::Awaitable<ClaimStarted> start_claim(Uuid installation_id, std::string secret_hash, Facts facts);
  // Long-polls a claim with its polling secret as the bearer.
  halvane::async::Awaitable<ClaimAnswer> poll_claim(Uuid claim_id, std::string secret);
  halvane::async::Awaitable<WaitAnswer> wait(std::int64_t plan_revision);
  halvane::async::Awaitable<PlanAnswer> plan();
  halvane::async::Awaitable<AckAnswer> ack(std::int64_t revision, std::optional<Instant> cached_until);

  // ---- routes: beat, orders, outcomes, HomeKit ----
  // Posts the beat (a copy: the order kinds are added inside "capabilities" while "orders" is accepted). A 422 to
  // a beat carrying "capabilities" drops them from accepts, logs a warning and posts once more without them.
  halvane::async::Awaitable<StatusAnswer> status(Json beat);
  // The waiting order, or none.
  halvane::async::Awaitable<std::optional<Json>> claim_order();
  halvane::async::Awaitable<void> order_result(Uuid job_id, Json result);
  // The outcomes the server took, in its answer's order.
  halvane::async::Awaitable<std::vector<OutcomeAnswer>> outcomes(std::vector<Json> rows);
  halvane::async::Awaitable<bool> homekit_scene(std::int64_t aid);
  halvane::async::Awaitable<QuietAnswer> homekit_quiet(bool on);

  struct CallOptions;

 private:
  halvane::async::Awaitable<Json> call(std::string_view method, std::string route, CallOptions options);
  struct Sent;
  halvane::async::Awaitable<Sent> send(std::string_view method, const std::string& path, const CallOptions& options);
  // send(), and once more after a 401 when the credential was replaced while the call was out.
  halvane::async::Awaitable<Sent> exchange(std::string_view method, const std::string& path,
                                           const CallOptions& options);
  Json answer(std::string_view method, const std::string& path, const halvane::http::Response& response,
              const CredentialPtr& carried, const std::vector<std::string>& secrets) const;
  std::string conceal(std::string text, const std::vector<std::string>& secrets, const CredentialPtr& sent_with) const;
  CredentialPtr require_credential() const;

  std::shared_ptr<halvane::http::Transport> http_;
  CredentialPtr credential_;
  Accepts accepts_;
  halvane::async::AsyncMutex rotation_;
  ClientOptions options_;
};

// The hub's facts for its enrolment, claims and beat: the platform's name, the installed version, and the
// machine's host name cleaned by hostname_fact when anything is left of it. Throws the system's error when the
// host name cannot be read.
Facts agent_facts(std::string_view platform_name);
// The host name's ASCII letters, digits, ".", "_" and "-", in order, cut to 120 characters; none when empty.
std::optional<std::string> hostname_fact(std::string_view host_name);

// The plan route's answer object read as plan() reads it (the plan moved out of it); UnreachableError, as the
// route's answer that is not the hub protocol, for anything else.
PlanAnswer plan_answer(Json answer);

}  // namespace halvane_agent::client
