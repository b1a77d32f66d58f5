// A whole HomeKit connection, as a controller on the LAN holds one with the accessory server the hub runs (the
// hub's own accessories: a scene switch, the Quiet Mode switch, a rule's button and the Prayer Time sensor). The
// target plays the controller: it verifies with a paired identity when the input asks, then sends the input's
// plaintext as requests, sealed in the session's frames, so that fuzzed requests reach request handling (the
// database, characteristic reads and writes, subscriptions, the pairings list and its changes, pair-verify again)
// and not only the pairing messages. Whatever is sent:
//  - every answer is one HTTP message with its Content-Length, every frame the server seals opens, a TLV8 answer
//    reads as TLV8 with its state, and a JSON one as JSON; the answers come in the order of the requests;
//  - every well-framed request is answered before the server closes, unless the connection ends at it by a rule
//    the controller can see: a pairing body that is not TLV8, or the controller's own pairing removed by a request
//    before (a failure the server meets while handling a request ends the connection without a word, so a missing
//    answer is how it shows, and the answers to the requests before it still go out);
//  - a connection that has not verified gets 470 for everything but pair-setup, pair-verify and identify;
//  - only a verified admin changes the pairings: a stranger or a member leaves them as they were, but for a
//    pair-setup that completes on an unpaired accessory, which adds the one controller its sealed M5 names;
//  - every pair-setup proof passes the hub's pairing guard, installed as the hub installs it: the tenth wrong
//    code in a row locks pairing, the lock-out is reported once, and while pairing is locked no proof is judged
//    (nor taken, the right one included).
//
// Each input meets an accessory of its own, started afresh with the same identity and state file, so that nothing
// an input before changed (values, the momentary switch's timer, the pairings, the guard) reaches it and a finding
// replays alone. The SRP salt and secret are fixed, so that a seed can carry a whole pair-setup.
//
// The input: one byte of flags, then the plaintext. Bit 0: verify first (as the admin, or with bit 2 as a
// member without admin rights); bit 1: the accessory starts unpaired (nobody can verify then); bit 3: after
// verifying, send the rest on the wire as it is instead of sealing it (garbage frames); bit 4: pairing starts
// locked, as after a lock-out the hub recorded.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "bench/hap_client.h"
#include "halvane/error_types.h"
#include "halvane/homekit/accessory_set.h"
#include "halvane/homekit/crypto.h"
#include "halvane/homekit/driver.h"
#include "halvane/homekit/pairing_guard.h"
#include "halvane/homekit/server.h"
#include "halvane/homekit/session.h"
#include "halvane/homekit/tlv8.h"
#include "halvane/json/json.h"
#include "support/fixed_verifier.h"
#include "support/loopback.h"
#include "support/pair_setup.h"

namespace {

namespace hk = halvane::homekit;
using halvane_fuzz::finding;

constexpr const char* CODE = "314-15-926";
constexpr const char* ADMIN_ID = "A1B2C3D4-0000-4000-8000-00000000AD01";
constexpr const char* MEMBER_ID = "A1B2C3D4-0000-4000-8000-00000000ME02";
const hk::Bytes ADMIN_SEED(hk::ED25519_KEY_BYTES, 0x33);
const hk::Bytes MEMBER_SEED(hk::ED25519_KEY_BYTES, 0x44);
const hk::Bytes EPHEMERAL_SECRET(hk::X25519_KEY_BYTES, 0x55);

// The driver with its SRP verifier's salt and secret fixed; the proof still passes whatever guard is set, as the
// driver's own verifier does.
class FixedDriver : public hk::Driver {
 public:
  using hk::Driver::Driver;
  void set_proof_guard(hk::ProofGuard guard) override {
    guard_ = guard;
    hk::Driver::set_proof_guard(std::move(guard));
  }
  std::unique_ptr<hk::SetupVerifier> setup_srp_verifier() override {
    auto fixed = std::make_unique<halvane_fuzz::FixedVerifier>(CODE);
    if (!guard_) return fixed;
    return std::make_unique<hk::CountedVerifier>(std::move(fixed), guard_);
  }

 private:
  hk::ProofGuard guard_;
};

hk::HomekitAccessory record(const char* id, std::int64_t aid, std::string_view kind, const char* name,
                            std::optional<std::string> scene) {
  hk::HomekitAccessory made;
  made.id = *hk::Uuid::parse(id);
  made.aid = aid;
  made.kind = std::string(kind);
  made.name = name;
  made.scene = std::move(scene);
  if (kind == hk::RULE_EVENT) made.rule_id = hk::Uuid::parse("0c9d8e7f-6a5b-4c3d-8e1f-0a1b2c3d4e5f");
  return made;
}

std::map<std::string, hk::PairedController> initial_pairings(bool unpaired) {
  if (unpaired) return {};
  return {{ADMIN_ID, {hk::ed25519_public_key(ADMIN_SEED), true}},
          {MEMBER_ID, {hk::ed25519_public_key(MEMBER_SEED), false}}};
}

const std::filesystem::path& scratch() {
  static const std::filesystem::path folder = halvane_fuzz::scratch_folder("hap");
  return folder;
}

// The hub's accessory server for one input, on a loop and a thread of its own: made from a state file written
// afresh (the fixed identity and the input's pairings), with a pairing guard of its own (the hub makes one with
// each start of its bridge), and stopped and destroyed with everything it scheduled when the input is done.
class Accessory {
 public:
  Accessory(bool unpaired, bool locked)
      : guard_(
            std::make_shared<hk::PairingGuard>(locked, [this](int wrong_codes) { lockouts_.push_back(wrong_codes); })) {
    const auto state_file = scratch() / "homekit.state";
    std::ofstream(state_file, std::ios::binary | std::ios::trunc)
        << halvane_fuzz::fixed_state_file(initial_pairings(unpaired));
    hk::DriverOptions options;
    options.listen_address = "127.0.0.1";
    options.port = 0;
    options.state_file = state_file;
    options.setup_code = hk::to_bytes(CODE);
    options.advertiser = std::make_shared<halvane::bench::Silent>();  // stays off the network
    options.workers = 1;
    driver_ = std::make_unique<FixedDriver>(options);
    FixedDriver* driver = driver_.get();
    // As the hub installs its guard; the proof is judged on the loop.
    driver->set_proof_guard(
        [this](const hk::Bytes& proof, const hk::ProofCheck& check) { return guard_->verify(proof, check); });
    driver->set_setup_id("HLV1");
    hk::Bridge& bridge = driver->make_bridge(std::string(hk::BRIDGE_NAME));
    bridge.set_info(std::string(hk::BRIDGE_NAME), "Bridge", "5f0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b");
    hk::BridgeHooks hooks;
    hooks.start = [driver](std::function<halvane::async::Awaitable<void>()> body) {
      boost::asio::co_spawn(
          driver->loop().context(), [body = std::move(body)]() -> halvane::async::Awaitable<void> { co_await body(); },
          [](std::exception_ptr) {});
    };
    hooks.later = [driver](double delay_s, std::function<void()> call) {
      driver->loop().later(delay_s, std::move(call));
    };
    // The server takes every scene but turning Quiet Mode on, so that the switch's way back is taken too.
    hk::SceneRunner run = [](const std::string& scene, const std::optional<hk::Uuid>&,
                             std::int64_t) -> halvane::async::Awaitable<bool> { co_return scene != hk::DND_ON; };
    set_ = std::make_shared<hk::AccessorySet>(*driver, bridge, std::move(hooks), std::move(run));
    set_->apply({record("11111111-2222-4333-8444-555555555501", 2, hk::SCENE_SWITCH, "Adhan Now", "adhan_now"),
                 record("11111111-2222-4333-8444-555555555502", 3, hk::DND_SWITCH, "Halvane Quiet Mode", std::nullopt),
                 record("11111111-2222-4333-8444-555555555503", 4, hk::RULE_EVENT, "Fajr", std::nullopt),
                 record("11111111-2222-4333-8444-555555555504", 5, hk::PRAYER_OCCUPANCY, "Prayer Time", std::nullopt)});
    driver->add_bridge();
    loop_ = std::thread([driver] {
      driver->loop().run();
      driver->loop().close();
    });
    std::promise<void> started;
    boost::asio::co_spawn(driver->loop().context(), driver->start(), [&started](std::exception_ptr error) {
      if (error) {
        started.set_exception(error);
      } else {
        started.set_value();
      }
    });
    started.get_future().get();
    port_ = driver->http_server()->port();
  }

  ~Accessory() {
    std::promise<void> stopped;
    boost::asio::co_spawn(driver_->loop().context(), driver_->stop(),
                          [&stopped](std::exception_ptr) { stopped.set_value(); });
    stopped.get_future().get();
    driver_->loop().stop();
    loop_.join();
    set_.reset();
    driver_.reset();  // waits for the blocking steps it started (the state file's writes)
  }

  Accessory(const Accessory&) = delete;
  Accessory& operator=(const Accessory&) = delete;

  std::uint16_t port() const { return port_; }

  // Runs `job` on the driver's loop and waits for it.
  template <class Job>
  auto on_loop(Job job) -> decltype(job()) {
    std::packaged_task<decltype(job())()> task(std::move(job));
    auto done = task.get_future();
    driver_->loop().post([&task] { task(); });
    return done.get();
  }

  // The guard as the input left it, and the count each lock-out was reported with.
  auto guard_state() {
    return on_loop([this] { return std::tuple(guard_->wrong_codes(), guard_->pairing_locked(), lockouts_); });
  }
  std::map<std::string, hk::PairedController> pairings() {
    return on_loop([this] { return driver_->state().paired_controllers(); });
  }

 private:
  // Touched on the loop only.
  std::shared_ptr<hk::PairingGuard> guard_;
  std::vector<int> lockouts_;
  std::unique_ptr<FixedDriver> driver_;
  std::shared_ptr<hk::AccessorySet> set_;
  std::thread loop_;
  std::uint16_t port_ = 0;
};

hk::ByteView bytes_of(std::string_view text) {
  return hk::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// One message of an answer stream: a status line or an event's, header lines and the body.
struct Message {
  bool event = false;
  int status = 0;
  std::string content_type;
  std::string body;
};

// Takes the first whole message off `stream`; nothing while it is incomplete. A message that is not HTTP, or
// has no Content-Length, is a finding: the server writes every one so.
std::optional<Message> take_message(std::string& stream) {
  const std::size_t head_end = stream.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  const std::string_view head(stream.data(), head_end + 2);
  Message message;
  if (head.starts_with("EVENT/1.0 200 OK\r\n")) {
    message.event = true;
  } else if (head.starts_with("HTTP/1.1 ") && head.size() > 13 && head[12] == ' ') {
    message.status = std::stoi(std::string(head.substr(9, 3)));
  } else {
    finding("an answer that is not HTTP/1.1 nor an event");
  }
  std::optional<std::size_t> length;
  for (std::size_t at = head.find("\r\n") + 2; at < head.size();) {
    const std::size_t end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end - at);
    at = end + 2;
    if (line.starts_with("Content-Type: ")) message.content_type = std::string(line.substr(14));
    if (line.starts_with("Content-Length: ")) length = std::stoul(std::string(line.substr(16)));
  }
  if (!length) finding("an answer without Content-Length");
  if (stream.size() < head_end + 4 + *length) return std::nullopt;
  message.body = stream.substr(head_end + 4, *length);
  stream.erase(0, head_end + 4 + *length);
  return message;
}

// The controller's end of one connection: in the clear until it verifies, then sealed both ways.
class Controller {
 public:
  explicit Controller(std::uint16_t port) : fd_(halvane_fuzz::connect_loopback(port)) {}
  ~Controller() { ::close(fd_); }
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  bool verified() const { return session_ != nullptr; }
  int fd() const { return fd_; }

  // Pair-verify with the identity of `seed` under `id`, as a paired controller does; the session keys follow.
  void verify(const hk::Bytes& seed, const std::string& id) {
    const hk::Bytes ephemeral_public = hk::x25519_public_key(EPHEMERAL_SECRET);
    const auto m2 = hk::decode_tlv8(
        post_pairing(hk::encode_tlv8({{hk::tlv_type::state, {1}}, {hk::tlv_type::public_key, ephemeral_public}})));
    const hk::Bytes* accessory_public = hk::find_tlv(m2, hk::tlv_type::public_key);
    if (accessory_public == nullptr) finding("pair-verify M2 without the accessory's key");
    const hk::Bytes shared = hk::x25519_shared(EPHEMERAL_SECRET, *accessory_public);
    const hk::Bytes key = hk::hkdf_sha512(shared, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info");
    const hk::Bytes signature =
        hk::ed25519_sign(seed, halvane::bench::joined({ephemeral_public, hk::to_bytes(id), *accessory_public}));
    const hk::Bytes inner =
        hk::encode_tlv8({{hk::tlv_type::identifier, hk::to_bytes(id)}, {hk::tlv_type::signature, signature}});
    const auto m4 = hk::decode_tlv8(post_pairing(hk::encode_tlv8(
        {{hk::tlv_type::state, {3}},
         {hk::tlv_type::encrypted_data, hk::aead_seal(key, hk::pairing_nonce("PV-Msg03"), {}, inner)}})));
    if (hk::find_tlv(m4, hk::tlv_type::error) != nullptr) finding("a paired controller was refused pair-verify");
    session_ =
        std::make_unique<hk::EncryptedSession>(hk::hkdf_sha512(shared, "Control-Salt", "Control-Write-Encryption-Key"),
                                               hk::hkdf_sha512(shared, "Control-Salt", "Control-Read-Encryption-Key"));
  }

  // What goes on the wire for this plaintext.
  std::string wire(std::string_view plaintext) {
    if (!session_) return std::string(plaintext);
    const hk::Bytes sealed = session_->seal(bytes_of(plaintext));
    return std::string(sealed.begin(), sealed.end());
  }

  // Sends `bytes`, then reads until `answers` answers came (events aside) or the server closed; then shuts our
  // side and reads on to the server's close, so that it is done with this connection when this returns.
  std::vector<Message> converse(std::string_view bytes, std::size_t answers) {
    std::vector<Message> got;
    std::size_t read = 0;
    const auto take = [&](const std::string& received) {
      open_more(std::string_view(received).substr(read));
      read = received.size();
      while (auto message = take_message(plain_)) {
        if (!message->event) got.push_back(std::move(*message));
      }
      return got.size() >= answers;
    };
    auto first = halvane_fuzz::exchange(fd_, bytes, false, take);
    take(first.received);
    if (!first.ended) {
      read = 0;
      const auto rest = halvane_fuzz::exchange(fd_, {}, true, {});
      take(rest.received);
    }
    return got;
  }

 private:
  hk::Bytes post_pairing(const hk::Bytes& body) {
    const std::string request =
        "POST /pair-verify HTTP/1.1\r\nContent-Type: application/pairing+tlv8\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + std::string(body.begin(), body.end());
    std::optional<Message> answer;
    const auto exchanged = halvane_fuzz::exchange(fd_, request, false, [&](const std::string& received) {
      std::string copy = received;
      answer = take_message(copy);
      return answer.has_value();
    });
    if (!answer) {
      std::string copy = exchanged.received;
      answer = take_message(copy);
    }
    if (!answer || answer->status != 200) finding("pair-verify of a paired controller went unanswered");
    return hk::Bytes(answer->body.begin(), answer->body.end());
  }

  void open_more(std::string_view received) {
    if (received.empty()) return;
    if (!session_) {
      plain_.append(received);
      return;
    }
    try {
      const hk::Bytes opened = session_->open(bytes_of(received));
      plain_.append(opened.begin(), opened.end());
    } catch (const hk::SessionError&) {
      finding("a frame the server sealed does not open");
    }
  }

  int fd_;
  std::unique_ptr<hk::EncryptedSession> session_;
  std::string plain_;
};

// The requests the server takes from this plaintext, in order, as its framing reads them.
struct Framed {
  std::vector<hk::HttpRequest> requests;
};

Framed requests_in(std::string_view plaintext) {
  Framed framed;
  std::string pending(plaintext);
  try {
    while (auto request = hk::take_request(pending)) {
      framed.requests.push_back(std::move(*request));
    }
  } catch (const halvane::ValueError&) {
    // the connection goes at the request that does not frame
  }
  return framed;
}

bool open_before_verifying(const hk::HttpRequest& request) {
  return request.method == "POST" &&
         (request.path == "/pair-setup" || request.path == "/pair-verify" || request.path == "/identify");
}

void check_answer(const hk::HttpRequest& request, const Message& answer, bool verified, bool locked) {
  if (!verified && !open_before_verifying(request) && answer.status != 470) {
    finding("a connection that has not verified was served");
  }
  if (verified && request.method == "POST" && request.path == "/pair-verify" && answer.status != 400) {
    finding("pair-verify answered again inside a session");
  }
  if (answer.status == 204 && !answer.body.empty()) finding("a 204 answer with a body");
  if (answer.content_type == "application/pairing+tlv8") {
    try {
      const auto items = hk::decode_tlv8(hk::to_bytes(answer.body));
      const hk::Bytes* state = hk::find_tlv(items, hk::tlv_type::state);
      if (state == nullptr) finding("a pairing answer without its state");
      if (locked && request.path == "/pair-setup" && *state == hk::Bytes{4} &&
          hk::find_tlv(items, hk::tlv_type::error) == nullptr) {
        finding("a pair-setup proof was taken while pairing was locked");
      }
    } catch (const halvane::ValueError&) {
      finding("a pairing answer that is not TLV8");
    }
  } else if (answer.content_type == "application/hap+json") {
    try {
      (void)halvane::json::parse(answer.body, 1 << 24);
    } catch (const halvane::Error&) {
      finding("a JSON answer that is not JSON");
    }
  } else if (!answer.content_type.empty()) {
    finding("an answer of an unknown type");
  }
}

// Whether the server reads `request`'s body as a pairing message, on a connection verified or not: the
// connection goes at one that is not TLV8.
bool ends_at_unreadable_pairing(const hk::HttpRequest& request, bool verified) {
  if (request.method != "POST") return false;
  const bool read = request.path == "/pair-setup" || (request.path == "/pair-verify" && !verified) ||
                    (request.path == "/pairings" && verified);
  if (!read) return false;
  try {
    (void)hk::decode_tlv8(hk::to_bytes(request.body));
    return false;
  } catch (const halvane::ValueError&) {
    return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  const bool unpaired = (flags & 2) != 0;
  const bool verify = !unpaired && (flags & 1) != 0;
  const bool as_member = (flags & 4) != 0;
  const bool raw = verify && (flags & 8) != 0;
  const bool locked = (flags & 16) != 0;
  const std::string_view plaintext(reinterpret_cast<const char*>(data + 1), size - 1);
  Accessory hub(unpaired, locked);
  const std::string own_id = as_member ? MEMBER_ID : ADMIN_ID;

  // What the pairings must be once the input is done, as far as it may change them without a verified admin.
  auto expected = initial_pairings(unpaired);
  bool own_pairing_asked = false;  // a request that may remove the controller's own pairing was answered
  {
    Controller controller(hub.port());
    if (verify) controller.verify(as_member ? MEMBER_SEED : ADMIN_SEED, own_id);
    const Framed framed = raw ? Framed{} : requests_in(plaintext);
    const std::vector<hk::HttpRequest>& requests = framed.requests;
    const std::string bytes = raw ? std::string(plaintext) : controller.wire(plaintext);
    const std::vector<Message> answers = controller.converse(bytes, requests.size());
    if (answers.size() > requests.size() && !raw) finding("more answers than requests");
    halvane_fuzz::SetupWitness witness(CODE);
    for (std::size_t i = 0; i < answers.size() && i < requests.size(); ++i) {
      const hk::HttpRequest& request = requests[i];
      check_answer(request, answers[i], controller.verified(), locked);
      if (request.method == "POST" && request.path == "/pair-setup" && answers[i].status == 200) {
        if (auto added = witness.see(hk::to_bytes(request.body), hk::to_bytes(answers[i].body))) {
          expected.insert_or_assign(added->first, added->second);
        }
      }
      if (request.method == "POST" && request.path == "/pairings") own_pairing_asked = true;
    }
    if (answers.size() < requests.size()) {
      const std::size_t first = answers.size();
      const hk::HttpRequest& unanswered = requests[first];
      const bool own_removed = own_pairing_asked && !hub.pairings().contains(own_id);
      if (!own_removed && !ends_at_unreadable_pairing(unanswered, controller.verified())) {
        finding("a well-framed request went unanswered");
      }
    }
  }

  // The guard as the connection left it (the server is done with it: it has closed).
  const auto [wrong_codes, now_locked, lockouts] = hub.guard_state();
  if (locked && (wrong_codes != 0 || !lockouts.empty())) finding("a proof was judged while pairing was locked");
  if (wrong_codes >= hk::PAIR_SETUP_MAX_FAILURES && !now_locked) finding("ten wrong codes in a row left pairing open");
  if (lockouts.size() > 1) finding("one lock-out was reported more than once");
  if (!lockouts.empty() && (lockouts[0] != hk::PAIR_SETUP_MAX_FAILURES || !now_locked)) {
    finding("a lock-out reported at another count than the tenth wrong code");
  }

  if ((!verify || as_member) && hub.pairings() != expected) {
    finding("the pairings changed but by a verified admin or the pair-setup that completed");
  }
  return 0;
}
