// The parts of our accessory server a real controller cannot be made to exercise: refusals inside the pairing
// exchanges (a public key that would fix the shared secret, steps out of order, a second controller, a
// controller that is not an admin), garbage on the wire, the state file, values out of range, and the loop's
// closed state.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "halvane/error_types.h"
#include "halvane/homekit/crypto.h"
#include "halvane/homekit/mdns_responder.h"
#include "halvane/homekit/running_bridge.h"
#include "halvane/homekit/tlv8.h"
#include "halvane/net/blocking_socket.h"
#include "halvane/net/mdns_querier.h"
#include "halvane/net/mdns_socket.h"
#include "halvane/text/ascii.h"
#include "support/async_test.h"
#include "support/ports.h"

namespace halvane::test {
namespace {

namespace hk = halvane::homekit;
using hk::Bytes;
using hk::TlvItem;

Bytes message(std::vector<TlvItem> items) { return hk::encode_tlv8(items); }
TlvItem byte_item(std::uint8_t type, std::uint8_t value) { return TlvItem{type, Bytes{value}}; }

std::optional<std::uint8_t> error_in(const Bytes& reply) {
  const auto items = hk::decode_tlv8(reply);
  const Bytes* error = hk::find_tlv(items, hk::tlv_type::error);
  if (error == nullptr || error->size() != 1) return std::nullopt;
  return (*error)[0];
}

struct PairingFixture {
  TempDir dir;
  hk::State state{"127.0.0.1", 0};
  hk::Pairing pairing{state, [this] { return std::make_unique<hk::SrpSetupVerifier>(state.setup_code()); }};
  PairingFixture() {
    state.set_setup_code(TEST_CODE);
    state.load_or_create(dir.path() / "homekit.state");
  }
  Bytes m1(hk::PairingContext& context) {
    hk::PairingOutcome outcome;
    return pairing.pair_setup(context, message({byte_item(hk::tlv_type::state, 1), byte_item(hk::tlv_type::method, 0)}),
                              outcome);
  }
};

TEST(HapPairing, RefusesAPublicKeyThatFixesTheSecret) {
  // With A = 0 (or any multiple of the prime) the shared secret is 0, whatever the code: the exchange must
  // end there, before any proof is checked.
  for (const Bytes& client_public : {Bytes(hk::SRP_GROUP_BYTES, 0), Bytes{0}}) {
    PairingFixture fixture;
    hk::PairingContext context;
    ASSERT_EQ(error_in(fixture.m1(context)), std::nullopt);
    hk::PairingOutcome outcome;
    const Bytes reply = fixture.pairing.pair_setup(
        context,
        message({byte_item(hk::tlv_type::state, 3), TlvItem{hk::tlv_type::public_key, client_public},
                 TlvItem{hk::tlv_type::proof, Bytes(64, 0)}}),
        outcome);
    EXPECT_EQ(error_in(reply), hk::tlv_error::authentication);
    EXPECT_FALSE(outcome.pairings_changed);
    // The attempt is over: M5 now is out of order.
    const Bytes late = fixture.pairing.pair_setup(
        context, message({byte_item(hk::tlv_type::state, 5), TlvItem{hk::tlv_type::encrypted_data, Bytes(32, 1)}}),
        outcome);
    EXPECT_EQ(error_in(late), hk::tlv_error::unknown);
    EXPECT_FALSE(fixture.state.paired());
  }
}

TEST(HapPairing, OnePairSetupAtATimeAndNoneOncePaired) {
  PairingFixture fixture;
  hk::PairingContext first;
  hk::PairingContext second;
  EXPECT_EQ(error_in(fixture.m1(first)), std::nullopt);
  EXPECT_EQ(error_in(fixture.m1(first)), std::nullopt) << "M1 again restarts the controller's own attempt";
  EXPECT_EQ(error_in(fixture.m1(second)), hk::tlv_error::busy);
  // The first controller's connection goes: the second may start.
  fixture.pairing.forget(first);
  EXPECT_EQ(error_in(fixture.m1(second)), std::nullopt);
  fixture.pairing.forget(second);
  fixture.state.add_paired_controller("controller", hk::ed25519_generate().public_key, true);
  hk::PairingContext third;
  EXPECT_EQ(error_in(fixture.m1(third)), hk::tlv_error::unavailable);
}

TEST(HapPairing, PairingsAreForVerifiedAdminsOnly) {
  PairingFixture fixture;
  fixture.state.add_paired_controller("admin", hk::ed25519_generate().public_key, true);
  fixture.state.add_paired_controller("member", hk::ed25519_generate().public_key, false);
  const Bytes list = message({byte_item(hk::tlv_type::state, 1), byte_item(hk::tlv_type::method, 5)});
  const Bytes remove_admin = message({byte_item(hk::tlv_type::state, 1), byte_item(hk::tlv_type::method, 4),
                                      TlvItem{hk::tlv_type::identifier, hk::to_bytes("admin")}});
  struct Case {
    bool verified;
    std::string id;
    std::optional<std::uint8_t> error;
  };
  for (const Case& c :
       {Case{false, "admin", hk::tlv_error::authentication}, Case{true, "member", hk::tlv_error::authentication},
        Case{true, "stranger", hk::tlv_error::authentication}, Case{true, "admin", std::nullopt}}) {
    hk::PairingContext context;
    context.verified = c.verified;
    context.controller_id = c.id;
    hk::PairingOutcome outcome;
    EXPECT_EQ(error_in(fixture.pairing.pairings(context, list, outcome)), c.error) << c.id;
    if (c.error) {
      EXPECT_EQ(error_in(fixture.pairing.pairings(context, remove_admin, outcome)), c.error) << c.id;
      EXPECT_EQ(fixture.state.paired_controllers().size(), 2u);
    }
  }
  // The admin removing itself leaves no one to manage the others: every pairing goes.
  hk::PairingContext admin;
  admin.verified = true;
  admin.controller_id = "admin";
  hk::PairingOutcome outcome;
  EXPECT_EQ(error_in(fixture.pairing.pairings(admin, remove_admin, outcome)), std::nullopt);
  EXPECT_EQ(outcome.removed_controllers, (std::vector<std::string>{"admin", "member"}));
  EXPECT_FALSE(fixture.state.paired());
}

// The accessory's side of SRP with a fixed outcome, so that a test reaches M5 without a controller's SRP.
class KnownVerifier : public hk::SetupVerifier {
 public:
  static inline const Bytes CLIENT_PROOF = Bytes(hk::SHA512_BYTES, 0x11);
  const Bytes& salt() const override { return salt_; }
  const Bytes& public_key() const override { return public_; }
  void set_client_public_key(hk::ByteView) override {}
  std::optional<Bytes> verify(hk::ByteView proof) override {
    if (!std::equal(proof.begin(), proof.end(), CLIENT_PROOF.begin(), CLIENT_PROOF.end())) return std::nullopt;
    return Bytes(hk::SHA512_BYTES, 0x22);
  }
  const Bytes& session_key() const override { return key_; }

 private:
  Bytes salt_ = Bytes(hk::SRP_SALT_BYTES, 0x01);
  Bytes public_ = Bytes(hk::SRP_GROUP_BYTES, 0x02);
  Bytes key_ = Bytes(hk::SHA512_BYTES, 0x03);
};

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// One message of a pairing exchange, brought to the point where it is due: its items, and those it seals
// (with the key and nonce label the exchange has agreed by then).
struct Due {
  std::vector<TlvItem> items;
  std::vector<TlvItem> sealed;
  Bytes key;
  std::string label;
};

// An accessory in memory, with a paired admin controller whose keys the test holds.
struct Exchange {
  hk::State state{"127.0.0.1", 0};
  hk::Pairing pairing{state, [] { return std::make_unique<KnownVerifier>(); }};
  hk::PairingContext context;
  hk::KeyPair admin = hk::ed25519_generate();
  hk::KeyPair other = hk::ed25519_generate();
  explicit Exchange(bool paired) {
    state.create_identity();
    if (paired) state.add_paired_controller("admin", admin.public_key, true);
  }
  using Step = Bytes (hk::Pairing::*)(hk::PairingContext&, hk::ByteView, hk::PairingOutcome&);
  Bytes send(Step step, const Due& due, hk::PairingOutcome& outcome) {
    std::vector<TlvItem> items = due.items;
    if (!due.label.empty()) {
      items.push_back(TlvItem{hk::tlv_type::encrypted_data,
                              hk::aead_seal(due.key, hk::pairing_nonce(due.label), {}, message(due.sealed))});
    }
    return (pairing.*step)(context, message(items), outcome);
  }
};

struct MessageCase {
  const char* name;
  bool paired;
  Exchange::Step step;
  std::function<Due(Exchange&)> prepare;  // runs the exchange up to the message and answers it
  std::uint8_t answer_state;
};

std::vector<MessageCase> message_cases() {
  using P = hk::Pairing;
  const auto setup_m1 = [](Exchange&) {
    return Due{{byte_item(hk::tlv_type::state, 1), byte_item(hk::tlv_type::method, 0)}, {}, {}, {}};
  };
  const auto setup_m3 = [setup_m1](Exchange& exchange) {
    hk::PairingOutcome outcome;
    EXPECT_EQ(error_in(exchange.send(&P::pair_setup, setup_m1(exchange), outcome)), std::nullopt);
    return Due{{byte_item(hk::tlv_type::state, 3), TlvItem{hk::tlv_type::public_key, Bytes(hk::SRP_GROUP_BYTES, 5)},
                TlvItem{hk::tlv_type::proof, KnownVerifier::CLIENT_PROOF}},
               {},
               {},
               {}};
  };
  const auto setup_m5 = [setup_m3](Exchange& exchange) {
    hk::PairingOutcome outcome;
    EXPECT_EQ(error_in(exchange.send(&P::pair_setup, setup_m3(exchange), outcome)), std::nullopt);
    const Bytes session_key(hk::SHA512_BYTES, 0x03);
    const Bytes signed_key =
        hk::hkdf_sha512(session_key, "Pair-Setup-Controller-Sign-Salt", "Pair-Setup-Controller-Sign-Info");
    const Bytes id = hk::to_bytes("controller-1");
    return Due{{byte_item(hk::tlv_type::state, 5)},
               {TlvItem{hk::tlv_type::identifier, id}, TlvItem{hk::tlv_type::public_key, exchange.admin.public_key},
                TlvItem{hk::tlv_type::signature,
                        hk::ed25519_sign(exchange.admin.secret, joined({signed_key, id, exchange.admin.public_key}))}},
               hk::hkdf_sha512(session_key, "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info"),
               "PS-Msg05"};
  };
  auto ephemeral = std::make_shared<hk::KeyPair>(hk::x25519_generate());
  const auto verify_m1 = [ephemeral](Exchange&) {
    return Due{
        {byte_item(hk::tlv_type::state, 1), TlvItem{hk::tlv_type::public_key, ephemeral->public_key}}, {}, {}, {}};
  };
  const auto verify_m3 = [ephemeral, verify_m1](Exchange& exchange) {
    hk::PairingOutcome outcome;
    const auto reply = hk::decode_tlv8(exchange.send(&P::pair_verify, verify_m1(exchange), outcome));
    const Bytes accessory = *hk::find_tlv(reply, hk::tlv_type::public_key);
    const Bytes shared = hk::x25519_shared(ephemeral->secret, accessory);
    const Bytes id = hk::to_bytes("admin");
    return Due{{byte_item(hk::tlv_type::state, 3)},
               {TlvItem{hk::tlv_type::identifier, id},
                TlvItem{hk::tlv_type::signature,
                        hk::ed25519_sign(exchange.admin.secret, joined({ephemeral->public_key, id, accessory}))}},
               hk::hkdf_sha512(shared, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info"),
               "PV-Msg03"};
  };
  // The pairings list is for a verified admin; removal needs someone to remove.
  const auto as_admin = [](Exchange& exchange, std::uint8_t method, std::vector<TlvItem> more) {
    exchange.context.verified = true;
    exchange.context.controller_id = "admin";
    exchange.state.add_paired_controller("member", hk::ed25519_generate().public_key, false);
    Due due{{byte_item(hk::tlv_type::state, 1), byte_item(hk::tlv_type::method, method)}, {}, {}, {}};
    for (auto& item : more) due.items.push_back(std::move(item));
    return due;
  };
  return {
      {"setup M1", false, &P::pair_setup, setup_m1, 2},
      {"setup M3", false, &P::pair_setup, setup_m3, 4},
      {"setup M5", false, &P::pair_setup, setup_m5, 6},
      {"verify M1", true, &P::pair_verify, verify_m1, 2},
      {"verify M3", true, &P::pair_verify, verify_m3, 4},
      {"add pairing", true, &P::pairings,
       [as_admin](Exchange& exchange) {
         return as_admin(exchange, 3,
                         {TlvItem{hk::tlv_type::identifier, hk::to_bytes("controller-2")},
                          TlvItem{hk::tlv_type::public_key, exchange.other.public_key},
                          byte_item(hk::tlv_type::permissions, 0)});
       },
       2},
      {"remove pairing", true, &P::pairings,
       [as_admin](Exchange& exchange) {
         return as_admin(exchange, 4, {TlvItem{hk::tlv_type::identifier, hk::to_bytes("member")}});
       },
       2},
      {"list pairings", true, &P::pairings, [as_admin](Exchange& exchange) { return as_admin(exchange, 5, {}); }, 2},
  };
}

// What a message becomes when one of its items is left out, doubled, cut short, or (a method) unknown.
enum class Fault { left_out, doubled, cut_short, unknown_method };

std::vector<TlvItem> with_fault(std::vector<TlvItem> items, std::size_t at, Fault fault) {
  TlvItem& item = items[at];
  switch (fault) {
    case Fault::left_out:
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(at));
      break;
    case Fault::doubled:
      items.insert(items.begin() + static_cast<std::ptrdiff_t>(at) + 1, item);
      break;
    case Fault::cut_short: {
      // A value of a fixed size loses a byte; one of a varying size (an identifier, SRP's A, a sealed item)
      // comes empty.
      const bool varying = item.type == hk::tlv_type::identifier || item.type == hk::tlv_type::encrypted_data ||
                           item.value.size() == hk::SRP_GROUP_BYTES;
      item.value.resize(varying ? 0 : item.value.size() - 1);
      break;
    }
    case Fault::unknown_method:
      item.value = {9};
      break;
  }
  return items;
}

// Every pairing message with an item left out, doubled or cut short, or with a method nobody knows, gets the
// error answer to its step and changes nothing; the message as due is taken.
TEST(HapPairing, EveryMalformedMessageGetsTheErrorAnswer) {
  for (const MessageCase& c : message_cases()) {
    {
      Exchange exchange(c.paired);
      const Due due = c.prepare(exchange);
      hk::PairingOutcome outcome;
      const Bytes reply = exchange.send(c.step, due, outcome);
      EXPECT_EQ(error_in(reply), std::nullopt) << c.name << " as due";
    }
    Exchange probe(c.paired);
    const Due shape = c.prepare(probe);
    const std::size_t outer = shape.items.size();
    for (std::size_t at = 0; at < outer + shape.sealed.size(); ++at) {
      const bool sealed = at >= outer;
      const TlvItem& item = sealed ? shape.sealed[at - outer] : shape.items[at];
      for (const Fault fault : {Fault::left_out, Fault::doubled, Fault::cut_short, Fault::unknown_method}) {
        if ((fault == Fault::unknown_method) != (item.type == hk::tlv_type::method)) continue;
        Exchange exchange(c.paired);
        Due due = c.prepare(exchange);
        if (sealed) {
          due.sealed = with_fault(due.sealed, at - outer, fault);
        } else {
          due.items = with_fault(due.items, at, fault);
        }
        const auto before = exchange.state.paired_controllers();
        hk::PairingOutcome outcome;
        const auto reply = hk::decode_tlv8(exchange.send(c.step, due, outcome));
        const std::string what = std::string(c.name) + (sealed ? " sealed" : "") + " item " +
                                 std::to_string(item.type) + " fault " + std::to_string(static_cast<int>(fault));
        const Bytes* state = hk::find_tlv(reply, hk::tlv_type::state);
        EXPECT_TRUE(state != nullptr && *state == Bytes{c.answer_state}) << what;
        EXPECT_NE(hk::find_tlv(reply, hk::tlv_type::error), nullptr) << what;
        EXPECT_FALSE(outcome.pairings_changed || outcome.newly_paired || outcome.session ||
                     !outcome.removed_controllers.empty())
            << what;
        EXPECT_EQ(exchange.state.paired_controllers(), before) << what;
        EXPECT_FALSE(exchange.context.verified && c.step == &hk::Pairing::pair_verify) << what;
      }
    }
  }
}

// A controller that repeats M1 holds pair-setup no longer than the limit from its first M1.
TEST(HapPairing, RepeatingM1DoesNotExtendTheHold) {
  hk::State state{"127.0.0.1", 0};
  state.create_identity();
  auto now = std::chrono::steady_clock::now();
  hk::Pairing pairing{state, [] { return std::make_unique<KnownVerifier>(); }, [&now] { return now; }};
  const Bytes m1 = message({byte_item(hk::tlv_type::state, 1), byte_item(hk::tlv_type::method, 0)});
  hk::PairingContext holder;
  hk::PairingContext owner_phone;
  hk::PairingOutcome outcome;
  EXPECT_EQ(error_in(pairing.pair_setup(holder, m1, outcome)), std::nullopt);
  now += std::chrono::seconds(50);
  EXPECT_EQ(error_in(pairing.pair_setup(holder, m1, outcome)), std::nullopt);
  EXPECT_EQ(error_in(pairing.pair_setup(owner_phone, m1, outcome)), hk::tlv_error::busy);
  now += std::chrono::seconds(11);
  EXPECT_EQ(error_in(pairing.pair_setup(owner_phone, m1, outcome)), std::nullopt);
  EXPECT_EQ(error_in(pairing.pair_setup(holder, m1, outcome)), hk::tlv_error::busy);
}

TEST(HapState, FileRoundTripsOwnerOnlyAndRefusesForeignContent) {
  TempDir dir;
  const auto path = dir.path() / "homekit.state";
  hk::State state("127.0.0.1", 0);
  state.load_or_create(path);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const Bytes key = hk::ed25519_generate().public_key;
  ASSERT_TRUE(state.add_paired_controller("controller", key, true));
  EXPECT_FALSE(state.add_paired_controller("controller", hk::ed25519_generate().public_key, true));
  state.set_accessories_hash("abc");
  state.increment_config_version();
  state.persist(path);

  hk::State again("127.0.0.1", 0);
  again.load_or_create(path);
  EXPECT_EQ(again.device_id(), state.device_id());
  EXPECT_EQ(again.long_term_public(), state.long_term_public());
  EXPECT_EQ(again.paired_controllers(), state.paired_controllers());
  EXPECT_EQ(again.config_version(), 2u);
  EXPECT_EQ(again.accessories_hash(), std::optional<std::string>("abc"));

  // The file as written, with a member nested deeper than any JSON text is read.
  std::stringstream written;
  written << std::ifstream(path).rdbuf();
  const std::string deep = "{\"deep\":" + std::string(200, '[') + std::string(200, ']') + "," +
                           written.str().substr(1);
  // The file as written with another version: none of these is the version 1 this bridge writes.
  const std::string version = R"({"version":1)";
  ASSERT_TRUE(written.str().starts_with(version));
  const auto versioned = [&](const std::string& other) {
    return R"({"version":)" + other + written.str().substr(version.size());
  };
  // The file as written with other digits for its 32-byte secret key.
  const std::string as_written = written.str();
  const std::size_t digits_at = as_written.find('"', as_written.find(':', as_written.find("\"secret_key\""))) + 1;
  const std::string key_digits = as_written.substr(digits_at, 64);
  const auto keyed = [&](const std::string& digits) { return std::string(as_written).replace(digits_at, 64, digits); };
  for (const std::string& foreign :
       {std::string("not json at all"), std::string(R"({"version":1})"), std::string("[]"),
        std::string(R"({"version":1,"secret_key":"zz"})"), deep, versioned(R"("1")"), versioned("1.5"),
        versioned("4294967297"), versioned("true"), keyed("g" + key_digits.substr(1)), keyed(key_digits.substr(1)),
        keyed("+" + key_digits.substr(1))}) {
    std::ofstream(path) << foreign;
    hk::State reader("127.0.0.1", 0);
    try {
      reader.load_or_create(path);
      ADD_FAILURE() << foreign;
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()).find(foreign), std::string::npos);
    }
  }
  std::ofstream(path) << keyed(halvane::text::ascii::upper(key_digits));
  hk::State upper("127.0.0.1", 0);
  upper.load_or_create(path);
  EXPECT_EQ(upper.long_term_public(), state.long_term_public()) << "the digits read in either case";
}

TEST(HapAccessories, ValuesAreCheckedAndTheHashFollowsTheShape) {
  hk::DriverOptions options;
  TempDir dir;
  options.state_file = dir.path() / "homekit.state";
  hk::Driver driver(options);
  hk::Bridge* bridge = &driver.make_bridge("Bridge");
  auto sensor = std::make_shared<hk::Accessory>(driver, "Sensor", 2);
  auto& occupied = sensor->add_service("OccupancySensor").get_characteristic("OccupancyDetected");
  auto button = std::make_shared<hk::Accessory>(driver, "Button", 3);
  auto& press = button->add_service("StatelessProgrammableSwitch")
                    .restrict_values("ProgrammableSwitchEvent", {{"SinglePress", 0}});
  bridge->add_accessory(sensor);
  driver.add_bridge();
  for (const hk::Value& bad : {hk::Value(2), hk::Value(-1), hk::Value(true), hk::Value("1"), hk::Value(0.5)}) {
    EXPECT_THROW(occupied.set_value(bad), ValueError) << bad;
  }
  occupied.set_value(1);
  EXPECT_EQ(occupied.value(), 1);
  EXPECT_THROW(press.set_value(1), ValueError);  // only a single press is configured
  press.set_value(0);
  EXPECT_TRUE(press.value().is_null());
  EXPECT_THROW(bridge->add_accessory(std::make_shared<hk::Accessory>(driver, "Again", 2)), ValueError);
  EXPECT_THROW(sensor->add_service("Toaster"), KeyError);

  const std::string hash = driver.accessories_hash();
  occupied.set_value(0);
  EXPECT_EQ(driver.accessories_hash(), hash) << "values do not count";
  bridge->accessories().erase(2);
  EXPECT_NE(driver.accessories_hash(), hash);
}

TEST(HapLoop, RefusesPostsOnceClosed) {
  hk::BridgeLoop loop;
  std::atomic<int> ran{0};
  loop.post([&] {
    ++ran;
    loop.stop();
  });
  loop.run();
  EXPECT_EQ(ran.load(), 1);
  loop.close();
  EXPECT_THROW(loop.post([] {}), hk::LoopClosed);
}

// The bridge's open connections, read on its loop.
std::size_t open_connections(RunningBridge& bridge) {
  return bridge.on_loop([&] { return bridge.driver().http_server()->connections().size(); });
}

// A controller's plain TCP connection to the bridge, which the server holds when this returns (the kernel completes
// a connection before the server's loop takes it, and until then "no connection" would read as "already closed").
// With `receive_bytes`, set before connecting so that the window it offers is small from the start, the controller
// can take that little of its answers before it reads them.
int connect_controller(RunningBridge& bridge, int receive_bytes = 0) {
  const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(peer, 0);
  if (receive_bytes > 0) ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &receive_bytes, sizeof receive_bytes);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(bridge.port());
  ::inet_pton(AF_INET, TEST_ADDRESS, &to.sin_addr);
  EXPECT_EQ(::connect(peer, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  for (int i = 0; i < 400 && open_connections(bridge) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(open_connections(bridge), 1u) << "the server never took the connection";
  return peer;
}

// Whether the server has let every connection go within 30 s.
bool all_let_go(RunningBridge& bridge) {
  for (int i = 0; i < 1200 && open_connections(bridge) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return open_connections(bridge) == 0;
}

// Sends all of `bytes` on a blocking socket; false when the server went first.
bool send_all(int peer, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

// Everything the server sends until it ends the connection.
std::string receive_to_end(int peer) {
  std::string received;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::recv(peer, chunk, sizeof chunk, 0);
    if (got <= 0) return received;
    received.append(chunk, static_cast<std::size_t>(got));
  }
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// A request that does not frame: its Content-Length is no number.
constexpr std::string_view UNFRAMED = "GET /accessories HTTP/1.1\r\nContent-Length: x\r\n\r\n";
constexpr std::string_view ASKED_UNVERIFIED = "GET /accessories HTTP/1.1\r\n\r\n";

// Garbage ends the connection that sent it and nothing else; idle strangers cannot fill the server.
TEST(HapServer, GarbageDropsOnlyThatConnection) {
  TempDir dir;
  RunningBridge bridge(dir.path() / "homekit.state");
  const auto ask = [&](const std::string& bytes) {
    net::BlockingSocket socket(5.0);
    std::string answer;
    char buffer[4096];
    try {
      socket.connect(TEST_ADDRESS, bridge.port());
      socket.send_all(bytes);
      while (std::size_t read = socket.receive_some(buffer, sizeof buffer)) {
        answer.append(buffer, read);
        if (answer.find("\r\n\r\n") != std::string::npos && bytes.find("keep") != std::string::npos) break;
      }
    } catch (const net::SocketError&) {
      answer += "<reset>";
    }
    return answer;
  };
  const std::vector<std::string> garbage = {
      std::string(hk::MAX_REQUEST_HEAD_BYTES + 10, 'x'),
      "NOT HTTP\r\n\r\n",
      "POST /pair-setup HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n",
      "POST /pair-setup HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
      "POST /pair-setup HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "POST /pair-setup HTTP/1.1\r\nContent-Length: 3\r\n\r\n\x06\x05\x01",  // TLV8 cut short
  };
  for (const auto& bytes : garbage) {
    const std::string answer = ask(bytes);
    EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << bytes.substr(0, 60);
  }
  const std::string still = ask("GET /accessories HTTP/1.1\r\nHost: keep\r\n\r\n");
  EXPECT_EQ(still.rfind("HTTP/1.1 470", 0), 0u) << still;
  EXPECT_LE(open_connections(bridge), 1u);

  // Connections left open and silent by a stranger cannot keep a newcomer out.
  std::vector<std::unique_ptr<net::BlockingSocket>> idle;
  for (std::size_t i = 0; i < hk::MAX_CONNECTIONS + 4; ++i) {
    idle.push_back(std::make_unique<net::BlockingSocket>(5.0));
    idle.back()->connect(TEST_ADDRESS, bridge.port());
  }
  const std::string newcomer = ask("GET /accessories HTTP/1.1\r\nHost: keep\r\n\r\n");
  EXPECT_EQ(newcomer.rfind("HTTP/1.1 470", 0), 0u) << newcomer;
  EXPECT_LE(open_connections(bridge), hk::MAX_CONNECTIONS);
}

// A peer that pipelines requests and never reads its answers: the server stops reading from it once a little
// is queued, and closes it when it still has not read at the limit; what it queued goes with it.
TEST(HapServer, APeerThatNeverReadsIsHeldToALittleThenClosed) {
  TempDir dir;
  RunningBridge bridge(dir.path() / "homekit.state", std::chrono::milliseconds(500));
  const int peer = connect_controller(bridge, 4096);
  const auto queued = [&] {
    return bridge.on_loop([&] {
      std::size_t most = 0;
      for (const auto& [name, connection] : bridge.driver().http_server()->connections()) {
        most = std::max(most, connection->queued_bytes());
      }
      return std::make_pair(most, bridge.driver().http_server()->connections().size());
    });
  };
  ::fcntl(peer, F_SETFL, O_NONBLOCK);
  std::string requests;
  while (requests.size() < 64 * 1024) requests += "GET / HTTP/1.1\r\n\r\n";
  // Send until 2 MB are out or the server stops taking them.
  std::size_t sent = 0;
  while (sent < 2 * 1024 * 1024) {
    const ssize_t wrote = ::send(peer, requests.data(), requests.size(), MSG_NOSIGNAL);
    if (wrote > 0) {
      sent += static_cast<std::size_t>(wrote);
      continue;
    }
    pollfd writable{peer, POLLOUT, 0};
    if (wrote < 0 && errno != EAGAIN) break;
    if (::poll(&writable, 1, 300) == 0) break;  // it has stopped reading
  }
  // The most it held while it worked through what the peer sent, until it closed the connection. Before it stops
  // reading, the server answers every request its socket's buffers let it, which is most of the 2 MB: seconds of
  // work here, and many times that on a processor shared with other tests. The wait allows for that.
  std::size_t most = 0;
  for (int i = 0; i < 2400; ++i) {
    const auto [bytes, open] = queued();
    most = std::max(most, bytes);
    if (open == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(most, hk::MAX_QUEUED_BYTES + 1024) << "after " << sent << " bytes of requests";
  EXPECT_EQ(queued().second, 0u) << "the peer that reads nothing is closed";
  ::close(peer);
}

// A connection that ends at a request that does not frame, with more of the controller's bytes behind it, still
// delivers every answer owed to the requests before it, though the controller offers a small window and reads only
// once the server has let the connection go: the server shuts its side, reads what is left to the controller's end
// and only then closes. Closed with those bytes unread, the connection would be reset, and the answers still
// waiting on the server's side would be lost with it.
TEST(HapServer, AnswersOwedWhenAConnectionEndsReachAControllerThatReadsLate) {
  TempDir dir;
  RunningBridge bridge(dir.path() / "homekit.state");
  const int peer = connect_controller(bridge, 4096);
  constexpr std::size_t ASKED = 300;  // answers far past what the controller's window takes
  std::string bytes;
  for (std::size_t i = 0; i < ASKED; ++i) bytes += ASKED_UNVERIFIED;
  bytes += UNFRAMED;
  bytes += std::string(16 * 1024, 'z');  // more than the server reads at once
  ASSERT_TRUE(send_all(peer, bytes));
  ::shutdown(peer, SHUT_WR);
  ASSERT_TRUE(all_let_go(bridge)) << "the server never let the connection go";
  EXPECT_EQ(count_of(receive_to_end(peer), "HTTP/1.1 470 "), ASKED);
  ::close(peer);
}

// What a connection that ends waits for is bounded: a controller that never stops sending is let go once the server
// has read a bounded amount, long before the unread limit, and one that never ends its side once the unread limit
// has passed.
TEST(HapServer, AConnectionEndingLetsGoOfAControllerThatNeverStopsSendingOrNeverEnds) {
  {
    TempDir dir;
    RunningBridge bridge(dir.path() / "homekit.state", std::chrono::hours(1));
    const int peer = connect_controller(bridge);
    const timeval stalled{30, 0};  // a server that stops reading without closing fails the test, not hangs it
    ::setsockopt(peer, SOL_SOCKET, SO_SNDTIMEO, &stalled, sizeof stalled);
    ASSERT_TRUE(send_all(peer, UNFRAMED));
    const std::string stream(64 * 1024, 'z');
    std::size_t sent = 0;
    constexpr std::size_t MOST = 64 * 1024 * 1024;  // far past the cap and every buffer on the way
    while (sent < MOST && send_all(peer, stream)) sent += stream.size();
    EXPECT_LT(sent, MOST) << "the server went on reading what it drops";
    EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE) << std::strerror(errno);
    ::close(peer);
  }
  {
    TempDir dir;
    RunningBridge bridge(dir.path() / "homekit.state", std::chrono::milliseconds(300));
    const int peer = connect_controller(bridge);
    ASSERT_TRUE(send_all(peer, std::string(ASKED_UNVERIFIED) + std::string(UNFRAMED)));
    EXPECT_TRUE(all_let_go(bridge)) << "a controller that never ends its side holds the connection";
    EXPECT_EQ(count_of(receive_to_end(peer), "HTTP/1.1 470 "), 1u);
    ::close(peer);
  }
}

// A request at every cap (a head of the most bytes a head may have, its blank line and the largest body) whose last
// byte comes only once the server has read everything before it is answered: what the connection then holds
// pending is one byte short of that request, within the cap on what it may hold.
TEST(HapServer, ARequestAtEveryCapIsAnsweredWhenItsLastByteComesLate) {
  TempDir dir;
  RunningBridge bridge(dir.path() / "homekit.state");
  const int peer = connect_controller(bridge);
  const std::string start =
      "PUT /characteristics HTTP/1.1\r\nContent-Length: " + std::to_string(hk::MAX_REQUEST_BODY_BYTES) +
      "\r\nX-Padding: ";
  std::string request = start + std::string(hk::MAX_REQUEST_HEAD_BYTES - start.size(), 'p') + "\r\n\r\n";
  request += std::string(hk::MAX_REQUEST_BODY_BYTES, '{');
  ASSERT_TRUE(send_all(peer, std::string_view(request).substr(0, request.size() - 1)));
  const auto received = [&]() -> std::optional<std::size_t> {
    return bridge.on_loop([&]() -> std::optional<std::size_t> {
      const auto open = bridge.driver().http_server()->connections();
      if (open.empty()) return std::nullopt;
      return open.begin()->second->received_bytes();
    });
  };
  // Read, and the cap checked against it, before the last byte is sent.
  for (int i = 0; i < 1200 && received() && *received() < request.size() - 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(received(), request.size() - 1);
  ASSERT_TRUE(send_all(peer, std::string_view(request).substr(request.size() - 1)));
  ::shutdown(peer, SHUT_WR);
  EXPECT_TRUE(receive_to_end(peer).starts_with("HTTP/1.1 470 "));
  ::close(peer);
}

// A port taken already fails the start before anything is announced, and leaves no listener behind.
TEST(HapServer, StartOnATakenPortFailsBeforeAnnouncing) {
  TempDir dir;
  halvane::async::Loop io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address(TEST_ADDRESS), 0});
  hk::DriverOptions options;
  options.listen_address = TEST_ADDRESS;
  options.port = taken.local_endpoint().port();
  options.state_file = dir.path() / "homekit.state";
  options.setup_code = hk::to_bytes(TEST_CODE);
  hk::Driver driver(options);
  driver.make_bridge("Taken " + unique_tag());
  driver.add_bridge();
  std::thread runner([&] { driver.loop().run(); });
  std::promise<void> started;
  boost::asio::co_spawn(driver.loop().context(), driver.start(), [&](std::exception_ptr error) {
    if (error) {
      started.set_exception(error);
    } else {
      started.set_value();
    }
  });
  EXPECT_THROW(started.get_future().get(), OSError);
  EXPECT_EQ(driver.mdns_service_info(), nullptr);
  EXPECT_EQ(driver.http_server(), nullptr);
  driver.loop().stop();
  runner.join();
}

// The hub started again listens on its port at once, connections of its last run lingering there.
TEST(HapServer, ListensAgainOnAPortWhereAConnectionOfTheLastRunLingers) {
  TempDir dir;
  hk::DriverOptions options;
  options.state_file = dir.path() / "homekit.state";
  hk::Driver driver(options);
  halvane::async::Loop io;
  hk::HapServer server(io, driver);
  const int port = halvane::test::port_with_a_lingering_connection(TEST_ADDRESS);
  server.listen(TEST_ADDRESS, static_cast<std::uint16_t>(port));
  EXPECT_EQ(server.port(), port);
  server.stop();
}

// The announcement as a browser on the LAN hears it: records that match the server, a configuration change
// that moves c#, and a goodbye when the server stops.
TEST(HapAnnouncement, AnnouncesUpdatesAndSaysGoodbye) {
  namespace mdns = net::mdns;
  TempDir dir;
  RunningBridge bridge(dir.path() / "homekit.state");
  const auto service = mdns::Name::parse("_hap._tcp.local");
  const std::string name = "Halvane Test " + unique_tag();
  const auto heard = [&] { return run_async(mdns::query({{service, mdns::type::PTR, false}}, 1.2, namespace_only())); };
  const auto ours = [&](const std::vector<mdns::Record>& records) -> std::optional<mdns::Instance> {
    for (const auto& instance : mdns::instances(records, service)) {
      if (instance.name.labels.front() == name) return instance;
    }
    return std::nullopt;
  };
  const auto txt_of = [](const mdns::Instance& instance) {
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : mdns::txt_pairs(*instance.txt)) out[key] = value;
    return out;
  };
  auto first = ours(heard());
  ASSERT_TRUE(first && first->srv && first->txt);
  EXPECT_EQ(first->srv->port, bridge.port());
  EXPECT_EQ(first->addresses, std::vector<net::Address>{*net::Address::parse(TEST_ADDRESS)});
  auto txt = txt_of(*first);
  EXPECT_EQ(txt["c#"], "1");
  EXPECT_EQ(txt["sf"], "1");
  EXPECT_EQ(txt["ci"], "2");
  EXPECT_EQ(txt["id"], bridge.device_id());
  EXPECT_EQ(txt["md"], name);
  // The setup hash: base64 of the first four bytes of SHA-512 over the setup id and the device id.
  const Bytes digest = hk::sha512(hk::to_bytes("HLV1" + bridge.device_id()));
  unsigned char expected[9] = {};
  ::EVP_EncodeBlock(expected, digest.data(), 4);
  EXPECT_EQ(txt["sh"], reinterpret_cast<const char*>(expected));

  bridge.driver().config_changed();
  auto second = ours(heard());
  ASSERT_TRUE(second && second->txt);
  EXPECT_EQ(txt_of(*second)["c#"], "2");

  std::vector<mdns::Record> during_stop;
  std::thread listener([&] { during_stop = heard(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  bridge.stop();
  listener.join();
  bool goodbye = false;
  for (const auto& record : during_stop) {
    const auto* ptr = std::get_if<mdns::Ptr>(&record.data);
    if (ptr != nullptr && ptr->target.labels.front() == name && record.ttl == 0) goodbye = true;
  }
  EXPECT_TRUE(goodbye);
}

// A flood of questions draws at most one answer a second for each record on the group.
TEST(HapAnnouncement, AnswersARecordOnTheGroupAtMostOnceASecond) {
  namespace mdns = net::mdns;
  namespace asio = boost::asio;
  halvane::async::Loop io;
  auto now = std::chrono::steady_clock::now();
  hk::MdnsResponder responder(io, [&now] { return now; });
  hk::ServiceInfo info;
  info.instance = "Spacing " + unique_tag();
  info.service = "_hlv" + unique_tag() + "._tcp.local";  // of its own: no other shard's question reaches it
  info.host = "Spacing-" + unique_tag() + ".local";
  info.port = 5;
  info.txt = {"c#=1"};
  info.addresses = {*net::Address::parse(TEST_ADDRESS)};
  asio::co_spawn(io, responder.register_service(info), asio::detached);
  io.run_for(std::chrono::milliseconds(2500));  // probes, the announcement and its repeat a second later

  const auto instance = mdns::Name::parse(info.service).prefixed(info.instance);
  asio::ip::udp::socket listener(io);
  mdns::open_shared(listener, {asio::ip::make_address_v4(TEST_ADDRESS)});
  std::array<char, mdns::MAX_PACKET_BYTES> buffer{};
  asio::ip::udp::endpoint from;
  int answers = 0;
  std::function<void(boost::system::error_code, std::size_t)> heard = [&](auto ec, std::size_t size) {
    if (ec) return;
    try {
      const auto message = mdns::decode(std::string_view(buffer.data(), size));
      for (const auto& record : message.answers) {
        if (message.is_response() && record.name == instance && record.type == mdns::type::SRV) ++answers;
      }
    } catch (const mdns::MdnsError&) {
    }
    listener.async_receive_from(asio::buffer(buffer), from, heard);
  };
  listener.async_receive_from(asio::buffer(buffer), from, heard);
  const auto answers_to = [&](int questions) {
    answers = 0;
    mdns::Message query;
    query.questions.push_back({instance, mdns::type::SRV, false});
    const std::string packet = mdns::encode(query);
    for (int i = 0; i < questions; ++i) {
      listener.send_to(asio::buffer(packet), {asio::ip::make_address_v4(std::string(mdns::GROUP_V4)), mdns::PORT});
    }
    io.run_for(std::chrono::milliseconds(300));
    return answers;
  };
  EXPECT_EQ(answers_to(1), 0) << "announced less than a second ago";
  now += std::chrono::seconds(1);
  EXPECT_EQ(answers_to(5), 1);
  now += std::chrono::milliseconds(900);
  EXPECT_EQ(answers_to(5), 0);
  now += std::chrono::milliseconds(100);
  EXPECT_EQ(answers_to(1), 1);
  responder.close();
  listener.close();
  io.run_for(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace halvane::test
