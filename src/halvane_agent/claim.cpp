#include "halvane_agent/claim.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "halvane/async/limit.h"
#include "halvane/fs/durable.h"
#include "halvane/fs/files.h"
#include "halvane/hash/sha256.h"
#include "halvane/json/json.h"
#include "halvane/json/member.h"
#include "halvane/logging.h"
#include "halvane/random.h"
#include "halvane/redact.h"
#include "halvane/text/hex.h"
#include "halvane/text/text.h"
#include "halvane_agent/backoff.h"
#include "halvane_agent/credential.h"

#include "halvane/async/coroutine_warning.h"

namespace halvane_agent::claim {
namespace {

namespace async = halvane::async;
namespace fs = std::filesystem;
namespace json = halvane::json;
using client::ClaimStarted;
using client::CredentialPtr;
using client::Facts;
using client::RefusedError;
using client::UnreachableError;
using halvane::logging::failure_message;
using halvane::time::Instant;
using halvane::time::Uuid;

constexpr std::string_view NEW_CODE_NEXT = "showing a new code";
constexpr std::string_view NO_CLAIMS_NEXT =
    "the server offers no claims; run `halvane-hub enrol` with a code from This home's hub, or wait for it to be "
    "switched on";
constexpr std::size_t CLAIM_FILE_MAX_BYTES = 1024 * 1024;
// An id and a line end; far more is not an id this hub wrote.
constexpr std::size_t INSTALLATION_FILE_MAX_BYTES = 4096;

using log = halvane::logging::ModuleLogger<"halvane_agent.claim">;

// The lower-case hexadecimal SHA-256 of the secret's text: all the server ever keeps of it.
std::string digest(std::string_view secret) { return halvane::hash::sha256_hex(secret); }

std::string new_secret() {
  unsigned char bytes[SECRET_BYTES];
  halvane::random_bytes(bytes);
  return halvane::text::hex::encode(bytes);
}

// Replaces the named file whole, owner-only from its first byte. With a platform the write is durable (synced,
// then moved over the target so that a power cut keeps the old or the new file); without one it is a plain
// rename of an unsynced file, enough for what serves display alone.
void write_private(const fs::path& state_dir, std::string_view name, std::string_view text,
                   const platform::Platform* platform) {
  fs::path target = state_dir / name;
  if (platform != nullptr) {
    halvane::fs::write_durably(target, text, [platform](const fs::path& source, const fs::path& destination) {
      platform->replace_durably(source, destination);
    });
    return;
  }
  fs::path staging = halvane::fs::staging_path(target);
  halvane::fs::remove_if_exists(staging);
  halvane::fs::Descriptor file(halvane::fs::create_exclusive(staging));
  halvane::fs::finish_staged(file, staging, target, text, halvane::fs::rename_over, false);
}

// Keeps the code being shown, and until when, for the `status` command.
void record(const fs::path& state_dir, const std::string& code, Instant expires_at) {
  json::Json document = json::Json::object();
  document["code"] = code;
  document["expires_at"] = halvane::time::utc_text(expires_at);
  write_private(state_dir, CLAIM_FILE, json::dumps(document), nullptr);
}

// Prints the claim block among the log lines, logs that a code is shown (never the code), and keeps it.
void show(const fs::path& state_dir, const std::string& code, Instant expires_at) {
  halvane::logging::write_stdout(claim_block(code) + "\n");
  log().info("agent.claim_shown", {{"expires_at", halvane::time::utc_text(expires_at)}});
  record(state_dir, code, expires_at);
}

// A call's result, or the one of the two failures the flow acts on; anything else passes through.
template <class T>
struct Attempt {
  std::optional<T> value;
  std::optional<UnreachableError> unreachable;
  std::optional<RefusedError> refused;
};

template <class T>
async::Awaitable<Attempt<T>> attempt(async::Awaitable<T> call) {
  Attempt<T> outcome;
  try {
    outcome.value = co_await std::move(call);
  } catch (const UnreachableError& error) {
    outcome.unreachable = error;
  } catch (const RefusedError& error) {
    outcome.refused = error;
  }
  co_return outcome;
}

// An unreachable server: wait the larger of the backoff's next delay (drawn every time, so it keeps growing) and
// the server's Retry-After.
async::Awaitable<void> wait_after(Backoff& backoff, const UnreachableError& error, const async::Sleep& sleep) {
  const client::UnreachableWait wait = client::unreachable_wait(backoff.next_delay(), error);
  log().info("agent.server_unreachable", wait.fields);
  co_await sleep(wait.delay_s);
}

// Polls one claim until it hands over its enrolment code; none when the claim ended without one.
async::Awaitable<std::optional<std::string>> claimed(const fs::path& state_dir, client::Client& client,
                                                     const ClaimStarted& claim, const std::string& secret,
                                                     const async::Sleep& sleep) {
  Backoff polls;
  for (;;) {
    auto polled = co_await attempt(client.poll_claim(claim.claim_id, secret));
    if (polled.unreachable) {
      co_await wait_after(polls, *polled.unreachable, sleep);
      continue;
    }
    if (polled.refused) {
      log().info("agent.claim_ended", {{"error", failure_message(*polled.refused)}, {"next", NEW_CODE_NEXT}});
      co_return std::nullopt;
    }
    polls.reset();
    const client::ClaimAnswer& answer = *polled.value;
    if (answer.state == client::CLAIM_CLAIMED) co_return answer.enrol_code;
    if (answer.state == client::CLAIM_DONE) {
      log().warning("agent.claim_spent", {{"next", NEW_CODE_NEXT}});
      co_return std::nullopt;
    }
    // Waiting: the server moves the claim's end on with every poll.
    Instant end = *answer.expires_at;
    co_await async::offload([&] { record(state_dir, claim.code, end); });
    co_await sleep(claim.poll_after_s);
  }
}

// Spends the enrolment code; none when the server refused it.
async::Awaitable<CredentialPtr> enrolled(client::Client& client, const std::string& code, const Facts& facts,
                                         const async::Sleep& sleep) {
  Backoff enrolments;
  for (;;) {
    auto enrolment = co_await attempt(client.enrol(code, facts));
    if (enrolment.value) co_return *enrolment.value;
    if (enrolment.unreachable) {
      co_await wait_after(enrolments, *enrolment.unreachable, sleep);
      continue;
    }
    log().warning("agent.claim_enrol_refused",
                  {{"error", failure_message(*enrolment.refused)}, {"next", NEW_CODE_NEXT}});
    co_return nullptr;
  }
}

// The facts an enrolment carries: the hub's id too, only when the claim said the server takes it (an older
// server's strict enrolment body would refuse a field it does not know).
Facts enrol_facts(const Facts& facts, const Uuid& id, const ClaimStarted& claim) {
  Facts copy = facts;
  if (claim.accepts.contains(std::string(client::INSTALLATION_ID))) {
    copy.emplace_back(std::string(client::INSTALLATION_ID), id.text());
  }
  return copy;
}

}  // namespace

// ---- the flow -------------------------------------------------------------------------------------------------------
namespace {

// Claims until a code is spent, and keeps the credential with `keep`. `keeping` turns true once the credential is
// in hand: from there on nothing may stop the flow but a stop of the whole claim, delivered before `keep` starts.
async::Awaitable<CredentialPtr> claim_rounds(const fs::path& state_dir, const platform::Platform& platform,
                                             client::Client& client, const Keep& keep, const async::Sleep& sleep,
                                             const Uuid& id, bool& keeping) {
  const Facts facts = client::agent_facts(platform.name());
  Backoff claims;

  for (;;) {
    // A new secret for every attempt: the server keeps only its hash, and a claim is polled with it alone.
    std::string secret = new_secret();
    const std::string secret_hash = digest(secret);
    auto started = co_await attempt(client.start_claim(id, secret_hash, facts));
    if (started.unreachable) {
      co_await wait_after(claims, *started.unreachable, sleep);
      continue;
    }
    if (started.refused) {
      // A refusal neither advances nor resets the backoff.
      log().warning(
          "agent.claim_refused",
          {{"error", failure_message(*started.refused)}, {"retry_in_s", REFUSED_PAUSE_S}, {"next", NO_CLAIMS_NEXT}});
      co_await sleep(REFUSED_PAUSE_S);
      continue;
    }
    claims.reset();
    const ClaimStarted claim = std::move(*started.value);
    co_await async::offload([&] { show(state_dir, claim.code, claim.expires_at); });

    auto code = co_await claimed(state_dir, client, claim, secret, sleep);
    if (!code) continue;
    const Facts enrolment_facts = enrol_facts(facts, id, claim);
    CredentialPtr credential = co_await enrolled(client, *code, enrolment_facts, sleep);
    if (!credential) continue;

    keeping = true;
    // A credential found beside the claim a moment ago has stopped the flow: that one is served, this one is not
    // kept. Delivered here, the stop never cuts the keeping short.
    async::throw_if_cancelled();
    co_await keep(credential);
    halvane::fs::remove_if_exists(state_dir / CLAIM_FILE);
    log().info("agent.claimed", {{"prefix", credential->prefix()}, {"home_id", credential->home_id().text()}});
    co_return credential;
  }
}

// A credential in the state directory, as another command (`enrol`) stores it beside the claim; none while there is
// none, or what stands there is not one this hub wrote.
std::optional<credential::Credential> stored_beside(const fs::path& state_dir) {
  try {
    return credential::read_credential(state_dir);
  } catch (const credential::CredentialUnreadableError&) {
    return std::nullopt;
  }
}

// Looks for a stored credential while the flow runs, and stops the flow for the first one found before the flow
// has its own in hand. None once the flow has ended by itself.
async::Awaitable<std::optional<credential::Credential>> found_beside(const fs::path& state_dir, const async::Task& flow,
                                                                     const bool& keeping) {
  for (;;) {
    // Named first: g++ 12 cannot build a braced list inside a co_await expression.
    std::vector<async::Task> running{flow};
    const async::WaitResult waited = co_await async::wait_some(std::move(running), STORED_LOOK_EVERY_S);
    if (waited.pending.empty()) co_return std::nullopt;
    if (keeping) continue;
    auto look = [&state_dir] { return stored_beside(state_dir); };
    std::optional<credential::Credential> stored = co_await async::offload(std::move(look));
    if (stored && !keeping && !flow.done()) {
      flow.cancel();
      co_return stored;
    }
  }
}

}  // namespace

async::Awaitable<CredentialPtr> claim_until_enrolled(const config::AgentConfig& config,
                                                     const platform::Platform& platform, client::Client& client,
                                                     ClaimHooks hooks) {
  if (!hooks.keep) throw halvane::ValueError("claiming needs a step that keeps the credential");
  async::Sleep sleep = hooks.sleep ? hooks.sleep : async::Sleep([](double seconds) { return async::sleep(seconds); });
  const fs::path state_dir = config.state_dir;

  credential::ensure_state_dir(state_dir);
  const Uuid id = co_await async::offload([&] { return installation_id(state_dir, platform); });

  // The flow runs as a task of its own beside the look for a stored credential; both end before this returns.
  CredentialPtr claimed_credential;
  bool keeping = false;
  auto flow_body = [&]() -> async::Awaitable<void> {
    claimed_credential = co_await claim_rounds(state_dir, platform, client, hooks.keep, sleep, id, keeping);
  };
  const async::Executor executor = co_await boost::asio::this_coro::executor;
  const async::Task flow = async::Task::spawn(executor, "claim", std::move(flow_body));
  // Whichever way the look ends (this task's stop, a state directory that cannot be read), the flow has ended
  // before this goes on; a look that failed ends the flow with it.
  // Named first: a capturing lambda made inside a co_await expression is destroyed twice by g++ 12.
  auto end_flow = [flow]() -> async::Awaitable<void> { co_await async::end_within(flow, 0); };
  std::optional<credential::Credential> stored =
      co_await async::co_finally(found_beside(state_dir, flow, keeping), std::move(end_flow));
  const std::exception_ptr ended = co_await flow.join_shielded();
  if (!stored && ended) {
    try {
      std::rethrow_exception(ended);
    } catch (const credential::CredentialHeldError& held) {
      // Another command kept its credential just before this claim's turn came: that one is served, as one found
      // beside is.
      stored = held.stored();
    }
  }
  if (!stored) co_return claimed_credential;
  halvane::fs::remove_if_exists(state_dir / CLAIM_FILE);
  log().info("agent.credential_found", {{"prefix", stored->prefix()},
                                        {"home_id", stored->home_id().text()},
                                        {"next", "stopped claiming; serving with the credential stored beside"}});
  co_return std::make_shared<const credential::Credential>(std::move(*stored));
}

// ---- the files ------------------------------------------------------------------------------------------------------
Uuid installation_id(const fs::path& state_dir, const platform::Platform& platform) {
  fs::path path = state_dir / INSTALLATION_FILE;
  std::optional<std::string> content;
  try {
    content = halvane::fs::read_small_file(path, INSTALLATION_FILE_MAX_BYTES);
  } catch (const halvane::fs::NotRegularFileError&) {
    content = "";  // a FIFO or a device holds no id of ours
  }
  if (content) {
    if (content->size() <= INSTALLATION_FILE_MAX_BYTES && halvane::text::valid_utf8(*content)) {
      if (auto id = Uuid::parse(halvane::text::strip(*content))) return *id;
    }
    log().warning("agent.installation_unreadable", {{"path", path.string()}, {"next", "made a new id"}});
  }
  Uuid id = Uuid::v4();
  write_private(state_dir, INSTALLATION_FILE, id.text() + "\n", &platform);
  log().info("agent.installation_made", {{"installation_id", id.text()}});
  return id;
}

bool forget_installation(const fs::path& state_dir, const platform::Platform& platform) {
  halvane::fs::remove_if_exists(state_dir / CLAIM_FILE);
  if (!halvane::fs::remove_if_exists(state_dir / INSTALLATION_FILE)) return false;
  platform.sync_directory(state_dir);
  return true;
}

std::string claim_block(std::string_view code) {
  return "This hub's claim code: " + std::string(code) +
         " \u2014 in Halvane, More \u2192 This home's hub \u2192 Connect your hub. Valid for 15 minutes; a new code "
         "is shown when it runs out.";
}

std::optional<ShownClaim> shown_claim(const fs::path& state_dir, Instant now) {
  try {
    auto content = halvane::fs::read_small_file(state_dir / CLAIM_FILE, CLAIM_FILE_MAX_BYTES);
    if (!content) return std::nullopt;
    json::Json document = json::parse(*content, CLAIM_FILE_MAX_BYTES);
    std::optional<std::string> code = json::text_member(document, "code");
    const json::Json* expires = json::find_member(document, "expires_at");
    if (!code || expires == nullptr) return std::nullopt;
    Instant expires_at = halvane::time::parse_instant(*expires);
    if (expires_at <= now) return std::nullopt;
    return ShownClaim{std::move(*code), expires_at};
  } catch (const std::exception&) {
    // Whatever stands there (nothing readable, a directory, not this hub's file) shows no code.
    return std::nullopt;
  }
}

}  // namespace halvane_agent::claim
