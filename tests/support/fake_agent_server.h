// A scriptable stand-in for the server, for tests of the hub's calls and, later, of the whole hub binary.
// It listens on 127.0.0.1 (plain HTTP, or TLS with a certificate the test authority signed), records every
// request it reads (method, target, headers, body, and which connection carried it), and answers each from a
// script kept per method and path: a queue of answers (the last one repeats), or a function of the request.
// An answer may wait before it is sent, never be sent (a stalled server), close the connection, or be raw bytes.
// Requests that no script covers get 404 with the service's NOT_FOUND envelope.
//
// It runs its own event loop on its own thread, so a test may drive the client on the test's loop and block
// on the server (wait_for_requests) from plain code. All methods are thread-safe.
//
//   FakeAgentServer server;
//   server.on("GET", "/agent/v1/wait", Answer::json({{"plan_revision", 3}, {"orders", false}, ...}));
//   server.on("POST", "/agent/v1/status", {Answer::error(503, "SERVICE_BUSY", "busy").header("Retry-After", "2"),
//                                           Answer::json({{"accepts", {"capabilities"}}})});
//   ... run the hub against server.url() ...
//   EXPECT_EQ(server.requests("POST", "/agent/v1/status").size(), 2);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvane/http/http.h"
#include "halvane/json/json.h"
#include "support/test_tls.h"

namespace halvane::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::string query;   // after "?", or ""
  http::Headers headers;
  std::string body;
  std::size_t connection = 0;  // 1 for the first connection the server accepted, 2 for the second, ...

  std::optional<std::string> header(std::string_view name) const { return http::find_header(headers, name); }
  // The body parsed as JSON (throws for a body that is not).
  json::Json json() const;
};

struct Answer {
  int status = 200;
  std::string reason;  // the status line's phrase; empty: the standard one (see raw for an empty phrase)
  http::Headers headers;
  std::string body;
  double delay_s = 0;          // waits this long (real time) before answering
  bool stall = false;  // never answers (after raw: never ends); the connection stays open until the client leaves
  bool close = false;  // closes the connection once the answer is written
  bool drop = false;  // closes the connection without answering
  std::optional<std::string> raw;  // written as it is in place of a formatted answer (then closes, or stalls)
  // Writes the head at once and then the body `trickle_bytes` at a time, waiting trickle_s before each piece.
  double trickle_s = 0;
  std::size_t trickle_bytes = 1;
  // Written as they are the moment the request has been read, ahead of anything else: interim answers such as the
  // 100 Continue or 103 Early Hints a proxy in front of the server sends before the server's own answer.
  std::string interim;

  // 200 (or `status`) with the body written compactly and Content-Type application/json.
  static Answer json(const json::Json& body, int status = 200);
  // The service's error envelope {"error": {"code", "message"[, "details"]}} with `status`.
  static Answer error(int status, std::string_view code, std::string_view message, const json::Json& details = nullptr);
  // Any body with any status, e.g. an HTML page or an empty 204.
  static Answer text(int status, std::string body, std::string content_type = "text/plain");
  static Answer stalled();
  static Answer dropped();

  Answer& header(std::string name, std::string value);
  Answer& after(double seconds);
  Answer& closing();
  Answer& trickled(double every_s, std::size_t bytes = 1);
  // Sends an interim answer of `status` (head only) ahead of this one; may be called again for several.
  Answer& preceded_by(int status, std::string_view reason);
};

using Responder = std::function<Answer(const RecordedRequest&)>;

struct FakeServerOptions {
  bool tls = false;
  TlsIdentity identity = localhost_identity();  // the certificate presented under TLS
  // Accepts connections and never reads or writes on them: a server that stalls before any TLS handshake.
  bool silent = false;
  // The host in url(): "127.0.0.1", or "localhost" (resolved by the client, name-checked under TLS).
  std::string url_host = "127.0.0.1";
};

class FakeAgentServer {
 public:
  explicit FakeAgentServer(FakeServerOptions options = {});
  ~FakeAgentServer();
  FakeAgentServer(const FakeAgentServer&) = delete;
  FakeAgentServer& operator=(const FakeAgentServer&) = delete;

  // "http://127.0.0.1:<port>" or "https://<url_host>:<port>".
  std::string url() const;
  unsigned short port() const;

  // Scripts for requests of `method` to `path` (without query; a path ending in "*" matches every path that
  // starts with what comes before it, and an exact path wins over it). A new script for the same key replaces
  // the old one. Answers in a queue are taken in order and the last one repeats.
  void on(std::string_view method, std::string_view path, Answer answer);
  void on(std::string_view method, std::string_view path, std::vector<Answer> answers);
  void on(std::string_view method, std::string_view path, Responder responder);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  std::size_t connections() const;  // accepted so far
  // Blocks (real time) until at least `count` requests were read; false when `timeout_s` passed first.
  bool wait_for_requests(std::size_t count, double timeout_s = 10.0) const;
  // Forgets the recorded requests (the scripts and the connection count stay).
  void clear_requests();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The server's book of reported outcomes, kept as the real server keeps it: each moment (one rule id at one fire
// instant, whatever offset the text gives it) is recorded once, and every posted outcome is accepted, as a
// duplicate when the moment was recorded before, so a report sent again after a lost answer does no harm.
// Thread-safe: share one between a responder (on the server's thread) and the test.
class OutcomeLedger {
 public:
  // Records the outcomes of one POST /agent/v1/outcomes and gives the answer the server sends for them.
  json::Json answer(const RecordedRequest& request);
  // Each moment posted, as "<rule id>|<UTC text>", with how often it was posted.
  std::map<std::string, int> received() const;
  // The outcome documents recorded, once per moment, in the order they were first posted.
  std::vector<json::Json> recorded() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> received_;
  std::vector<json::Json> recorded_;
};

// `body` as a server sends it under a content coding: "gzip", "deflate" (zlib-wrapped) or "raw deflate" (the bare
// stream some servers send as "deflate").
std::string content_coded(std::string_view body, std::string_view coding);

// The plan route's answer the server gives for `plan`, signed with the committed test key as the real server
// signs: the digest (lower-case hex SHA-256) and the signature cover the plan's canonical form without its
// per-answer fields (each sound's "url" in "audio", the "pairing_code" in "homekit").
json::Json signed_plan_answer(std::int64_t revision, const json::Json& plan);
// The plan without its per-answer fields.
json::Json stripped_plan(const json::Json& plan);

// One accessory of a plan's "homekit" block as the server lists it ("kind": "rule_event", "scene_switch", ...).
json::Json bridged_accessory(std::int64_t aid, std::string_view kind, std::string name, json::Json scene = nullptr,
                             json::Json rule = nullptr);

// The bridge the HomeKit tests' plans describe: its pairing code and setup id, and four accessories: the event of
// the rule BRIDGE_RULE ("Fajr", aid RULE_EVENT_AID), the prayer occupancy (3), the quiet-mode switch (4) and the
// switch of the scene "Evening" (SCENE_AID).
inline const std::string BRIDGE_CODE = "314-15-926";
inline constexpr const char* BRIDGE_SETUP_ID = "HLV1";
inline constexpr const char* BRIDGE_RULE = "11111111-2222-3333-4444-555555555555";
inline constexpr std::int64_t RULE_EVENT_AID = 2;
inline constexpr std::int64_t SCENE_AID = 5;
json::Json bridge_accessories();
// A plan's "homekit" block for that bridge, with these accessories, prayer windows, reset token and code.
json::Json bridge_block(json::Json accessories = bridge_accessories(), json::Json windows = json::Json::array(),
                        json::Json reset_token = nullptr, const std::string& code = BRIDGE_CODE);

}  // namespace halvane::test
