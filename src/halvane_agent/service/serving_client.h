// What the supervisor asks of the client that carries its calls while the hub serves: the credential in use,
// the long-poll, the plan and its acknowledgement. It is an interface so that the supervisor's loops can be
// driven by a scripted stand-in; the wiring hands over the one agent-protocol client of the process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "halvane/async/async.h"
#include "halvane/error_types.h"
#include "halvane/errors.h"
#include "halvane/json/json.h"
#include "halvane/time/instant.h"
#include "halvane_agent/credential.h"

// ---- Provisional: the agent-protocol client's failures and answers. ------------------------------------------
// Declared here only until halvane_agent/client.h provides them; then this block becomes an include of it.
// The supervisor reads exactly these fields.
namespace halvane_agent::client {

// The base of the three failures of a call.
class AgentClientError : public halvane::Error {
 public:
  explicit AgentClientError(const std::string& message, std::optional<int> status = std::nullopt,
                            std::optional<halvane::ErrorCode> code = std::nullopt,
                            halvane::json::Json details = halvane::json::Json::object(),
                            std::optional<double> retry_after_s = std::nullopt)
      : halvane::Error(message),
        status_(status),
        code_(code),
        details_(details.is_object() ? std::move(details) : halvane::json::Json::object()),
        retry_after_s_(retry_after_s) {}
  std::optional<int> status() const { return status_; }
  std::optional<halvane::ErrorCode> code() const { return code_; }
  const halvane::json::Json& details() const { return details_; }
  std::optional<double> retry_after_s() const { return retry_after_s_; }

 private:
  std::optional<int> status_;
  std::optional<halvane::ErrorCode> code_;
  halvane::json::Json details_;
  std::optional<double> retry_after_s_;
};

// No usable answer: tried again later.
class UnreachableError : public AgentClientError {
 public:
  using AgentClientError::AgentClientError;
  std::string_view kind() const noexcept override { return "UnreachableError"; }
};
// The server read the call and said no.
class RefusedError : public AgentClientError {
 public:
  using AgentClientError::AgentClientError;
  std::string_view kind() const noexcept override { return "RefusedError"; }
};
// The server no longer knows the token.
class RevokedError : public AgentClientError {
 public:
  using AgentClientError::AgentClientError;
  std::string_view kind() const noexcept override { return "RevokedError"; }
};

struct WaitAnswer {
  std::int64_t plan_revision = 0;
  bool orders = false;
  halvane::time::Instant server_time;
  friend bool operator==(const WaitAnswer&, const WaitAnswer&) = default;
};

struct PlanAnswer {
  std::int64_t revision = 0;
  std::optional<halvane::json::Json> plan;  // an object, or none when the server answered no plan
  std::optional<std::string> digest;
  std::optional<std::string> signature;
  friend bool operator==(const PlanAnswer&, const PlanAnswer&) = default;
};

struct AckAnswer {
  std::int64_t acked_revision = 0;
  halvane::time::Instant serving_since;
  halvane::time::Instant handover_at;
  friend bool operator==(const AckAnswer&, const AckAnswer&) = default;
};

}  // namespace halvane_agent::client
// ---- end of the provisional part -------------------------------------------------------------------------

namespace halvane_agent::service {

class ServingClient {
 public:
  virtual ~ServingClient() = default;

  // The credential every call is sent with: the very same object on every read until it is replaced, or
  // none for a client made without one.
  virtual std::shared_ptr<const credential::Credential> credential() const = 0;
  // Every call from now on is sent with `credential`.
  virtual void use(credential::Credential credential) = 0;

  // GET /agent/v1/wait?plan_revision=N, held by the server while nothing changed.
  virtual halvane::async::Awaitable<client::WaitAnswer> wait(std::int64_t plan_revision) = 0;
  // GET /agent/v1/plan.
  virtual halvane::async::Awaitable<client::PlanAnswer> plan() = 0;
  // POST /agent/v1/plan/ack with {"revision", "cached_until"}.
  virtual halvane::async::Awaitable<client::AckAnswer> ack(std::int64_t revision,
                                                           std::optional<halvane::time::Instant> cached_until) = 0;
};

}  // namespace halvane_agent::service
