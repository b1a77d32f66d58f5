// What the supervisor asks of the client that carries its calls while the hub serves: the credential in use,
// the long-poll, the plan and its acknowledgement. It is an interface so that the supervisor's loops can be
// driven by a scripted stand-in; the wiring hands over the one agent-protocol client of the process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "halvane/async/async.h"
#include "halvane/json/json.h"
#include "halvane/time/instant.h"
#include "halvane_agent/client.h"
#include "halvane_agent/credential.h"

namespace halvane_agent::supervisor {

class ServingClient {
 public:
  virtual ~ServingClient() = default;

  // The credential every call is sent with: the very same object on every read until it is replaced, or
  // none for a client made without one.
  virtual client::CredentialPtr credential() const = 0;
  // Every call from now on is sent with `credential`.
  virtual void use(client::CredentialPtr credential) = 0;

  // GET /agent/v1/wait?plan_revision=N, held by the server while nothing changed.
  virtual halvane::async::Awaitable<client::WaitAnswer> wait(std::int64_t plan_revision) = 0;
  // GET /agent/v1/plan.
  virtual halvane::async::Awaitable<client::PlanAnswer> plan() = 0;
  // POST /agent/v1/plan/ack with {"revision", "cached_until"}.
  virtual halvane::async::Awaitable<client::AckAnswer> ack(std::int64_t revision,
                                                           std::optional<halvane::time::Instant> cached_until) = 0;
  // The optional beat fields the server's last status answer named; empty until one has.
  virtual client::Accepts accepts() const = 0;
  // POST /agent/v1/status with the beat.
  virtual halvane::async::Awaitable<client::StatusAnswer> status(halvane::json::Json beat) = 0;
  // POST /agent/v1/rotate: the new credential is in use, then `persist` is awaited with it, then it is answered.
  virtual halvane::async::Awaitable<client::CredentialPtr> rotate(client::Persist persist) = 0;
};

// The serving client as the agent-protocol client of the process, which must outlive it.
class ClientAdapter final : public ServingClient {
 public:
  explicit ClientAdapter(client::Client& client) : client_(client) {}
  client::CredentialPtr credential() const override { return client_.credential(); }
  void use(client::CredentialPtr credential) override { client_.use(std::move(credential)); }
  halvane::async::Awaitable<client::WaitAnswer> wait(std::int64_t plan_revision) override {
    return client_.wait(plan_revision);
  }
  halvane::async::Awaitable<client::PlanAnswer> plan() override { return client_.plan(); }
  halvane::async::Awaitable<client::AckAnswer> ack(std::int64_t revision,
                                                   std::optional<halvane::time::Instant> cached_until) override {
    return client_.ack(revision, cached_until);
  }
  client::Accepts accepts() const override { return client_.accepts(); }
  halvane::async::Awaitable<client::StatusAnswer> status(halvane::json::Json beat) override {
    return client_.status(std::move(beat));
  }
  halvane::async::Awaitable<client::CredentialPtr> rotate(client::Persist persist) override {
    return client_.rotate(std::move(persist));
  }

 private:
  client::Client& client_;
};

}  // namespace halvane_agent::supervisor
