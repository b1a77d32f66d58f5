#include "halvane_agent/client.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <limits>

#include <boost/asio/ip/host_name.hpp>
#include "halvane/errors.h"

#include "halvane/fs/durable.h"
#include "halvane/json/document.h"
#include "halvane/json/member.h"
#include "halvane/logging.h"
#include "halvane/redact.h"
#include "halvane/text/ascii.h"
#include "halvane/text/number.h"
#include "halvane/text/text.h"
#include "halvane_agent/version.h"

#include "halvane/async/coroutine_warning.h"

namespace halvane_agent::client {
namespace {

namespace async = halvane::async;
namespace http = halvane::http;
namespace json = halvane::json;
using halvane::json::find_member;
using halvane::json::text_member;
using halvane::json::truthy;

constexpr std::size_t HOSTNAME_MAX = 120;
constexpr std::string_view HOSTNAME_CHARACTERS_EXTRA = "._-";
constexpr std::string_view CAPABILITIES_REFUSED_NEXT =
    "the server does not accept capabilities; sending beats without them";

using log = halvane::logging::ModuleLogger<"halvane_agent.client">;

std::string full_path(std::string_view route) {
  if (route.starts_with(PREFIX)) return std::string(route);
  return std::string(PREFIX) + std::string(route);
}

UnreachableError not_the_protocol(std::string_view method, std::string_view path) {
  return UnreachableError(std::string(method) + " " + full_path(path) +
                          " answered something that is not the hub protocol");
}

// Raised inside a route's reading of an answer: the route turns it into its not-the-protocol failure, and the
// reason itself is shown nowhere.
struct NotProtocol {};

// ---- reading numbers the way the protocol allows, range-checked before any conversion -----------------------------
// A decimal number in text: optional sign, digits with an optional fraction and exponent. Anything else,
// words such as "inf" and "nan" included, gives none.
std::optional<double> decimal_text(std::string_view text) {
  text = halvane::text::strip(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    bool allowed = halvane::text::ascii::is_digit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    if (!allowed) return std::nullopt;
  }
  const auto value = halvane::text::parse_double(text);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

// A JSON integer that fits 64 bits (never a boolean, never a float).
std::int64_t strict_integer(const Json& value) {
  if (const auto number = json::whole_number(value).integer()) return *number;
  throw NotProtocol{};
}

// An integer as the wait and the acknowledgement read one: an integer as it is, a finite number with its
// fraction cut toward zero, or a text holding a decimal integer as Python's int() reads one with ASCII digits
// (" +12 ", "1_2"); within 64 bits.
std::int64_t loose_integer(const Json& value) {
  using halvane::text::IntBeyond;
  using halvane::text::IntDigits;
  const auto number = value.is_string() ? halvane::text::python_int(value.get_ref<const std::string&>(),
                                                                    IntDigits::ascii, IntBeyond::refused)
                                        : json::whole_number(value, json::Floats::CUT).integer();
  if (!number) throw NotProtocol{};
  return *number;
}

// Seconds: a finite number, or a text holding one; a negative value counts as 0.
double seconds_value(const Json& value) {
  std::optional<double> number;
  if (value.is_number_integer()) {
    number = static_cast<double>(strict_integer(value));
  } else if (value.is_number_float()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    number = decimal_text(value.get_ref<const std::string&>());
  }
  if (!number || !std::isfinite(*number)) throw NotProtocol{};
  return std::max(*number, 0.0);
}

const Json& required(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  if (value == nullptr) throw NotProtocol{};
  return *value;
}

const std::string& text_of(const Json& value) {
  if (!value.is_string()) throw NotProtocol{};
  return value.get_ref<const std::string&>();
}

Uuid uuid_of(const Json& value) {
  auto parsed = Uuid::parse(text_of(value));
  if (!parsed) throw NotProtocol{};
  return *parsed;
}

Instant instant_of(const Json& value) {
  try {
    return halvane::time::parse_instant(value);
  } catch (const halvane::ValueError&) {
    throw NotProtocol{};
  }
}

// Reads a successful answer with `read`; anything the reading refuses is the route's not-the-protocol failure.
template <class Read>
auto read_answer(std::string_view method, std::string_view route, Read&& read) {
  try {
    return read();
  } catch (const NotProtocol&) {
    throw not_the_protocol(method, route);
  }
}

// ---- answers --------------------------------------------------------------------------------------------------------
std::optional<Json> parse_body(const std::string& body) {
  try {
    return json::parse(body, MAX_ANSWER_BYTES);
  } catch (const halvane::Error&) {
    return std::nullopt;
  }
}

// Answers longer than this (a plan runs to hundreds of kilobytes) are read on the worker pool: reading one takes
// milliseconds, and the event loop fires moments. Shorter ones take less than the hand-over would.
constexpr std::size_t READ_ON_LOOP_MAX_BYTES = 64 * 1024;

// A successful answer's body: a JSON object, else the route's not-the-protocol failure.
Json answer_object(std::string_view method, const std::string& path, std::optional<Json> body) {
  if (!body || !body->is_object()) throw not_the_protocol(method, path);
  return std::move(*body);
}

struct Envelope {
  std::optional<std::string> code;
  std::string message;
  Json details = Json::object();
};

Envelope envelope_of(const http::Response& response) {
  Envelope fallback{std::nullopt, "not the service's error envelope (" + response.reason + ")", Json::object()};
  auto body = parse_body(response.body);
  if (!body || !body->is_object()) return fallback;
  const Json* error = find_member(*body, "error");
  if (error == nullptr || !error->is_object()) return fallback;
  std::optional<std::string> code = text_member(*error, "code");
  std::optional<std::string> message = text_member(*error, "message");
  const Json* details = find_member(*error, "details");
  // Null, false, 0, "" and [] all count as no details; any other value that is not an object spoils the envelope.
  Json taken = Json::object();
  if (details != nullptr && details->is_object()) {
    taken = *details;
  } else if (details != nullptr && truthy(*details)) {
    return fallback;
  }
  if (!code || !message) return fallback;
  return Envelope{std::move(code), std::move(*message), std::move(taken)};
}

// A Retry-After as RETRY_AFTER_MAX_S says it is taken.
std::optional<double> retry_after_taken(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds)) return std::nullopt;
  return std::clamp(*seconds, 0.0, RETRY_AFTER_MAX_S);
}

std::optional<double> retry_after_value(std::string_view value) { return retry_after_taken(decimal_text(value)); }

void replace_all(std::string& text, std::string_view secret, std::string_view by) {
  if (secret.empty()) return;
  std::string result;
  std::size_t from = 0;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, from)) {
    result.append(text, from, at - from);
    result.append(by);
    from = at + secret.size();
  }
  result.append(text, from, std::string::npos);
  text = std::move(result);
}

std::string body_text(const Json& body) {
  return json::dumps(body, {.sort_keys = false, .ensure_ascii = false, .item_separator = ",", .key_separator = ":"});
}

Json facts_body(Json body, const Facts& facts) {
  for (const auto& [key, value] : facts) body[key] = value;
  return body;
}

Accepts accepts_of(const Json& answer) {
  Accepts names;
  const Json* list = find_member(answer, "accepts");
  if (list == nullptr || !list->is_array()) return names;
  for (const auto& entry : *list) {
    if (entry.is_string()) names.insert(entry.get<std::string>());
  }
  return names;
}

}  // namespace

// ---- failures ------------------------------------------------------------------------------------------------------
AgentClientError::AgentClientError(const std::string& message, FailureFields fields, std::source_location where)
    : halvane::Error(message, where), fields_(std::move(fields)) {
  // The details are the exception's own copy, and always an object.
  if (!fields_.details.is_object() || fields_.details.empty()) fields_.details = Json::object();
}

double retry_wait(double backoff_delay, const UnreachableError& error) {
  return std::max(backoff_delay, retry_after_taken(error.retry_after_s()).value_or(0.0));
}

UnreachableWait unreachable_wait(double backoff_delay, const UnreachableError& error) {
  const double delay = retry_wait(backoff_delay, error);
  return {.delay_s = delay,
          .fields = {{"error", halvane::logging::failure_message(error)},
                     {"retry_in_s", halvane::json::round_half_even(delay)}}};
}

// ---- one call -------------------------------------------------------------------------------------------------------
struct Client::CallOptions {
  std::optional<Json> json;
  std::optional<std::pair<std::string, std::int64_t>> param;
  bool authenticated = true;
  std::optional<std::string> bearer;
  std::optional<double> read_timeout_s;
  std::vector<std::string> secrets_in_play;
};

struct Client::Sent {
  http::Response response;
  CredentialPtr carried;
};

Client::Client(std::string server, CredentialPtr credential, ClientOptions options)
    : credential_(std::move(credential)), options_(std::move(options)) {
  if (options_.transport) {
    http_ = options_.transport;
  } else {
    http::PoolOptions pool;
    pool.base_url = std::move(server);
    pool.user_agent = options_.user_agent.empty() ? user_agent() : options_.user_agent;
    pool.max_body_bytes = MAX_ANSWER_BYTES;
    http_ = std::make_shared<http::Pool>(std::move(pool));
  }
}

Client::~Client() = default;

void Client::use(CredentialPtr credential) { credential_ = std::move(credential); }

async::Awaitable<void> Client::aclose() { co_await http_->close(); }

CredentialPtr Client::require_credential() const {
  if (!credential_) throw RevokedError(std::string(NOT_ENROLLED));
  return credential_;
}

std::string Client::conceal(std::string text, const std::vector<std::string>& secrets,
                            const CredentialPtr& sent_with) const {
  text = halvane::logging::redact(text);
  if (sent_with) text = sent_with->conceals(text);
  if (credential_) text = credential_->conceals(text);
  for (const auto& secret : secrets) replace_all(text, secret, halvane::logging::REDACTED);
  return text;
}

async::Awaitable<Client::Sent> Client::send(std::string_view method, const std::string& path,
                                            const CallOptions& options) {
  http::Request request;
  request.method = std::string(method);
  request.target = path;
  if (options.param) request.target += "?" + options.param->first + "=" + std::to_string(options.param->second);
  CredentialPtr carried;
  if (options.authenticated) {
    carried = require_credential();
    request.headers.push_back({"Authorization", carried->authorization()});
  } else if (options.bearer) {
    request.headers.push_back({"Authorization", "Bearer " + *options.bearer});
  }
  if (options.json) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body_text(*options.json);
  }
  request.timeouts.connect_s = options_.connect_timeout_s;
  request.timeouts.phase_s = options.read_timeout_s.value_or(options_.call_timeout_s);
  // The same limit bounds the whole answer too: a server that trickles a byte now and then holds no call past it.
  request.timeouts.answer_s = request.timeouts.phase_s;

  std::optional<std::string> failure;
  std::optional<http::Response> response;
  try {
    response = co_await http_->send(std::move(request));
  } catch (const http::BodyTooLargeError& error) {
    throw UnreachableError(std::string(method) + " " + path + " answered more than " + std::to_string(error.limit()) +
                           " bytes, the most this hub takes");
  } catch (const http::TransportError& error) {
    failure = std::string(method) + " " + path + " did not reach the server: " + std::string(error.kind()) + ": " +
              error.what();
  }
  if (failure) throw UnreachableError(conceal(std::move(*failure), options.secrets_in_play, carried));
  co_return Sent{std::move(*response), std::move(carried)};
}

async::Awaitable<Client::Sent> Client::exchange(std::string_view method, const std::string& path,
                                                const CallOptions& options) {
  Sent sent = co_await send(method, path, options);
  if (sent.response.status == 401 && sent.carried && path != full_path("/rotate")) {
    bool replaced;
    {
      auto guard = co_await rotation_.lock();
      replaced = credential_ != sent.carried;
    }
    if (replaced) sent = co_await send(method, path, options);
  }
  co_return sent;
}

async::Awaitable<Json> Client::call(std::string_view method, std::string route, CallOptions options) {
  std::string path = std::string(PREFIX) + route;
  Sent sent = co_await exchange(method, path, options);
  if (sent.response.status >= 200 && sent.response.status <= 299 &&
      sent.response.body.size() > READ_ON_LOOP_MAX_BYTES) {
    std::string& body = sent.response.body;
    auto read = [&body] {
      std::optional<Json> parsed = parse_body(body);
      // The text goes here, not on the loop: giving back the pages of megabytes of text holds a thread for
      // milliseconds.
      std::string().swap(body);
      // Answers this large (a plan) come seldom: what reading one grew is given back rather than kept for good.
      json::release_spare_memory();
      return parsed;
    };
    std::optional<Json> parsed = co_await async::offload(std::move(read));
    co_return answer_object(method, path, std::move(parsed));
  }
  co_return answer(method, path, sent.response, sent.carried, options.secrets_in_play);
}

Json Client::answer(std::string_view method, const std::string& path, const http::Response& response,
                    const CredentialPtr& carried, const std::vector<std::string>& secrets) const {
  if (response.status >= 200 && response.status <= 299) return answer_object(method, path, parse_body(response.body));
  Envelope envelope = envelope_of(response);
  std::string code_text = envelope.code && !envelope.code->empty() ? *envelope.code : "without a code";
  std::string text = std::string(method) + " " + path + " answered " + std::to_string(response.status) + " " +
                     code_text + ": " + envelope.message;
  text = conceal(std::move(text), secrets, carried);
  FailureFields fields;
  fields.status = response.status;
  fields.code = envelope.code ? halvane::error_code_from_text(*envelope.code) : std::nullopt;
  fields.details = std::move(envelope.details);
  if (response.status == 401 && carried) throw RevokedError(text, std::move(fields));
  if (response.status == 429 || response.status >= 500) {
    if (auto value = response.header("Retry-After")) fields.retry_after_s = retry_after_value(*value);
    throw UnreachableError(text, std::move(fields));
  }
  throw RefusedError(text, std::move(fields));
}

// ---- rotation ------------------------------------------------------------------------------------------------------
async::Awaitable<CredentialPtr> Client::rotate(Persist persist) {
  auto guard = co_await rotation_.lock();
  Json answer = co_await call("POST", "/rotate", CallOptions{});
  CredentialPtr held = require_credential();
  const auto& clock = options_.clock != nullptr ? *options_.clock : async::system_clock();
  CredentialPtr fresh;
  try {
    std::optional<std::string> token = text_member(answer, "token");
    if (!token) throw NotProtocol{};
    fresh = std::make_shared<const credential::Credential>(held->rotated(std::move(*token), clock.now()));
  } catch (const NotProtocol&) {
    throw not_the_protocol("POST", "/rotate");
  } catch (const halvane::ValueError&) {
    throw not_the_protocol("POST", "/rotate");
  }
  credential_ = fresh;
  co_await persist(fresh);
  co_return fresh;
}

// ---- enrolment, claims, wait, plan, acknowledgement -----------------------------------------------------------------
async::Awaitable<CredentialPtr> Client::enrol(std::string code, Facts facts) {
  CallOptions options;
  options.json = facts_body(Json{{"code", code}}, facts);
  options.authenticated = false;
  options.secrets_in_play = {code};
  Json answer = co_await call("POST", "/enrol", std::move(options));
  const auto& clock = options_.clock != nullptr ? *options_.clock : async::system_clock();
  CredentialPtr fresh = read_answer("POST", "/enrol", [&] {
    const Json& token = required(answer, "token");
    Uuid home_id = uuid_of(required(answer, "home_id"));
    const std::string& home_name = text_of(required(answer, "home_name"));
    try {
      return std::make_shared<const credential::Credential>(text_of(token), home_id, home_name, clock.now());
    } catch (const halvane::ValueError&) {
      throw NotProtocol{};
    }
  });
  credential_ = fresh;
  accepts_ = accepts_of(answer);
  co_return fresh;
}

async::Awaitable<ClaimStarted> Client::start_claim(Uuid installation_id, std::string secret_hash, Facts facts) {
  CallOptions options;
  options.json = facts_body(Json{{"installation_id", installation_id.text()}, {"secret_hash", secret_hash}}, facts);
  options.authenticated = false;
  Json answer = co_await call("POST", "/claims", std::move(options));
  co_return read_answer("POST", "/claims", [&] {
    ClaimStarted started;
    started.claim_id = uuid_of(required(answer, "claim_id"));
    started.code = text_of(required(answer, "code"));
    started.expires_at = instant_of(required(answer, "expires_at"));
    started.poll_after_s = seconds_value(required(answer, "poll_after_s"));
    started.accepts = accepts_of(answer);
    return started;
  });
}

async::Awaitable<ClaimAnswer> Client::poll_claim(Uuid claim_id, std::string secret) {
  std::string route = "/claims/" + claim_id.text();
  CallOptions options;
  options.authenticated = false;
  options.bearer = secret;
  options.read_timeout_s = options_.wait_read_timeout_s;
  options.secrets_in_play = {secret};
  Json answer = co_await call("GET", route, std::move(options));
  co_return read_answer("GET", route, [&] {
    const Json* state = find_member(answer, "state");
    const Json* enrol_code = find_member(answer, "enrol_code");
    if (state == nullptr || !state->is_string()) throw NotProtocol{};
    const auto& name = state->get_ref<const std::string&>();
    if (name == CLAIM_WAITING) {
      return ClaimAnswer{std::string(CLAIM_WAITING), instant_of(required(answer, "expires_at")), std::nullopt};
    }
    if (name == CLAIM_CLAIMED && enrol_code != nullptr && enrol_code->is_string() &&
        !enrol_code->get_ref<const std::string&>().empty()) {
      return ClaimAnswer{std::string(CLAIM_CLAIMED), std::nullopt, enrol_code->get<std::string>()};
    }
    if (name == CLAIM_DONE) return ClaimAnswer{std::string(CLAIM_DONE), std::nullopt, std::nullopt};
    throw NotProtocol{};
  });
}

async::Awaitable<WaitAnswer> Client::wait(std::int64_t plan_revision) {
  CallOptions options;
  options.param = std::pair<std::string, std::int64_t>{"plan_revision", plan_revision};
  options.read_timeout_s = options_.wait_read_timeout_s;
  Json answer = co_await call("GET", "/wait", std::move(options));
  co_return read_answer("GET", "/wait", [&] {
    return WaitAnswer{loose_integer(required(answer, "plan_revision")), truthy(required(answer, "orders")),
                      instant_of(required(answer, "server_time"))};
  });
}

namespace {

// What the hub keeps in a plan answer's head: the plan less the lists of items it is made of.
constexpr std::array<std::string_view, 3> PLAN_ITEM_LISTS = {"entries", "audio", "speakers"};

// The plan route's answer text read as plan_answer reads its object, with the plan kept as its document (and
// its head) rather than as a tree; the text is read where it lies and freed once read.
PlanAnswer read_plan_answer(std::string& body) {
  std::optional<json::Document> read;
  try {
    read.emplace(json::Document::taking(std::move(body), MAX_ANSWER_BYTES));
  } catch (const halvane::Error&) {  // a text that is not JSON is not the protocol either
  }
  if (!read || !read->is_object()) throw not_the_protocol("GET", "/plan");
  json::Document& document = *read;
  constexpr std::array<std::string_view, 1> PLAN = {"plan"};
  PlanAnswer answer = plan_answer(document.without(PLAN));
  const auto shape = document.shape("plan");
  if (shape == json::Document::Shape::absent || shape == json::Document::Shape::null) return answer;
  document.enter("plan");
  if (!document.is_object()) throw not_the_protocol("GET", "/plan");
  answer.plan = document.without(PLAN_ITEM_LISTS);
  answer.document = std::make_shared<const json::Document>(std::move(document));
  return answer;
}

}  // namespace

async::Awaitable<PlanAnswer> Client::plan() {
  const std::string path = std::string(PREFIX) + "/plan";
  const CallOptions options;
  Sent sent = co_await exchange("GET", path, options);
  if (sent.response.status < 200 || sent.response.status > 299) {
    (void)answer("GET", path, sent.response, sent.carried, options.secrets_in_play);  // throws the failure
  }
  std::string& body = sent.response.body;
  if (body.size() <= READ_ON_LOOP_MAX_BYTES) co_return read_plan_answer(body);
  auto read = [&body] {
    PlanAnswer answer = read_plan_answer(body);
    // Answers this large come seldom: what reading one grew is given back rather than kept for good.
    json::release_spare_memory();
    return answer;
  };
  co_return co_await async::offload(std::move(read));
}

PlanAnswer plan_answer(Json answer) {
  return read_answer("GET", "/plan", [&] {
    if (!answer.is_object()) throw NotProtocol{};
    PlanAnswer result;
    result.revision = strict_integer(required(answer, "revision"));
    if (Json* plan = find_member(answer, "plan"); plan != nullptr && !plan->is_null()) {
      if (!plan->is_object()) throw NotProtocol{};
      // Moved out, not copied: the answer is dropped once read, and a plan is large.
      result.plan = std::move(*plan);
    }
    auto optional_text = [&](std::string_view key) -> std::optional<std::string> {
      const Json* value = find_member(answer, key);
      if (value == nullptr || value->is_null()) return std::nullopt;
      return text_of(*value);
    };
    result.digest = optional_text("digest");
    result.signature = optional_text("signature");
    return result;
  });
}

async::Awaitable<AckAnswer> Client::ack(std::int64_t revision, std::optional<Instant> cached_until) {
  CallOptions options;
  Json body = Json::object();
  body["revision"] = revision;
  body["cached_until"] = cached_until ? Json(halvane::time::utc_text(*cached_until)) : Json(nullptr);
  options.json = std::move(body);
  Json answer = co_await call("POST", "/plan/ack", std::move(options));
  co_return read_answer("POST", "/plan/ack", [&] {
    return AckAnswer{loose_integer(required(answer, "acked_revision")), instant_of(required(answer, "serving_since")),
                     instant_of(required(answer, "handover_at"))};
  });
}

// ---- beat, orders, outcomes, HomeKit --------------------------------------------------------------------------------
async::Awaitable<StatusAnswer> Client::status(Json beat) {
  if (!beat.is_object()) throw halvane::TypeError("a beat is a JSON object");
  Json* capabilities = find_member(beat, CAPABILITIES);
  if (accepts_.contains(std::string(ORDERS)) && capabilities != nullptr && capabilities->is_object()) {
    Json kinds = Json::array();
    for (auto kind : ORDERS_RUN) kinds.push_back(std::string(kind));
    (*capabilities)[std::string(ORDERS)] = std::move(kinds);
  }
  CallOptions options;
  options.json = beat;
  std::optional<std::string> refused;
  std::optional<Json> answer;
  try {
    answer = co_await call("POST", "/status", options);
  } catch (const RefusedError& error) {
    if (error.status() != 422 || find_member(beat, CAPABILITIES) == nullptr) throw;
    refused = error.what();
  }
  if (refused) {
    // A server rolled back to a release that refuses the field before it could have said so.
    accepts_.erase(std::string(CAPABILITIES));
    log().warning("agent.capabilities_refused", {{"error", *refused}, {"next", CAPABILITIES_REFUSED_NEXT}});
    beat.erase(std::string(CAPABILITIES));
    options.json = beat;
    answer = co_await call("POST", "/status", options);
  }
  accepts_ = accepts_of(*answer);
  StatusAnswer result;
  result.accepts = accepts_;
  result.latest_version = text_member(*answer, "latest_version");
  co_return result;
}

async::Awaitable<std::optional<Json>> Client::claim_order() {
  Json answer = co_await call("POST", "/orders/claim", CallOptions{});
  co_return read_answer("POST", "/orders/claim", [&]() -> std::optional<Json> {
    const Json* order = find_member(answer, "order");
    if (order == nullptr || order->is_null()) return std::nullopt;
    if (!order->is_object()) throw NotProtocol{};
    return *order;
  });
}

async::Awaitable<void> Client::order_result(Uuid job_id, Json result) {
  CallOptions options;
  options.json = Json{{"result", std::move(result)}};
  co_await call("POST", "/orders/" + job_id.text() + "/result", std::move(options));
}

async::Awaitable<std::vector<OutcomeAnswer>> Client::outcomes(std::vector<Json> rows) {
  CallOptions options;
  Json list = Json::array();
  for (auto& row : rows) list.push_back(std::move(row));
  options.json = Json{{"outcomes", std::move(list)}};
  Json answer = co_await call("POST", "/outcomes", std::move(options));
  co_return read_answer("POST", "/outcomes", [&] {
    const Json& entries = required(answer, "outcomes");
    if (!entries.is_array()) throw NotProtocol{};
    std::vector<OutcomeAnswer> taken;
    for (const auto& entry : entries) {
      if (!entry.is_object()) throw NotProtocol{};
      const Json& accepted = required(entry, "accepted");
      if (!(accepted.is_boolean() && accepted.get<bool>())) continue;
      taken.push_back(OutcomeAnswer{uuid_of(required(entry, "rule_id")), instant_of(required(entry, "fire_at")),
                                    truthy(required(entry, "duplicate"))});
    }
    return taken;
  });
}

async::Awaitable<bool> Client::homekit_scene(std::int64_t aid) {
  CallOptions options;
  options.json = Json{{"aid", aid}};
  Json answer = co_await call("POST", "/homekit/scene", std::move(options));
  const Json* ok = find_member(answer, "ok");
  co_return ok != nullptr && ok->is_boolean() && ok->get<bool>();
}

async::Awaitable<QuietAnswer> Client::homekit_quiet(bool on) {
  CallOptions options;
  options.json = Json{{"on", on}};
  Json answer = co_await call("POST", "/homekit/quiet", std::move(options));
  co_return read_answer("POST", "/homekit/quiet", [&] {
    QuietAnswer result;
    const Json* ok = find_member(answer, "ok");
    result.ok = ok != nullptr && ok->is_boolean() && ok->get<bool>();
    const Json* until = find_member(answer, "dnd_until");
    if (until != nullptr && !until->is_null()) result.dnd_until = instant_of(*until);
    return result;
  });
}

// ---- facts ----------------------------------------------------------------------------------------------------------
std::optional<std::string> hostname_fact(std::string_view host_name) {
  std::string kept;
  for (char c : host_name) {
    bool allowed = halvane::text::ascii::is_alnum(c) || HOSTNAME_CHARACTERS_EXTRA.find(c) != std::string_view::npos;
    if (allowed) kept.push_back(c);
    if (kept.size() == HOSTNAME_MAX) break;
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

Facts agent_facts(std::string_view platform_name) {
  boost::system::error_code failed;
  const std::string name = boost::asio::ip::host_name(failed);
  if (failed) halvane::fs::raise_error_code(failed);
  Facts facts{{"platform", std::string(platform_name)}, {"agent_version", version()}};
  if (auto host = hostname_fact(name)) facts.emplace_back("hostname", std::move(*host));
  return facts;
}

}  // namespace halvane_agent::client
