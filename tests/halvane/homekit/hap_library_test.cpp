// The parts of our accessory server a real controller cannot be made to exercise: refusals inside the pairing
// exchanges (a public key that would fix the shared secret, steps out of order, a second controller, a
// controller that is not an admin), garbage on the wire, the state file, values out of range, and the loop's
// closed state.

#include <openssl/evp.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "halvane/error_types.h"
#include "halvane/homekit/crypto.h"
#include "halvane/homekit/running_bridge.h"
#include "halvane/homekit/tlv8.h"
#include "halvane/net/blocking_socket.h"
#include "halvane/net/mdns_querier.h"
#include "support/async_test.h"

namespace halvane::tests {
namespace {

namespace hk = halvane::homekit;
using hk::Bytes;
using hk::TlvItem;

// Item order is kept as written, since a TLV8 message is a plain sequence of items.
Bytes message(std::vector<TlvItem> items) { return hk::encode_tlv8(items); }
TlvItem byte_item(std::uint8_t type, std::uint8_t value) { return TlvItem{type, Bytes{value}}; }

// Gives nullopt when the reply has no error item, which the tests read as success. An error item
// that is not exactly one byte long also gives nullopt, so it would look like success here.
std::optional<std::uint8_t> error_in(const Bytes& reply) {
  const auto items = hk::decode_tlv8(reply);
  const Bytes* error = hk::find_tlv(items, hk::tlv_type::error);
  if (error == nullptr || error->size() != 1) return std::nullopt;
  return (*error)[0];
}

// The members depend on their order: pairing holds on to state, so state is declared before it and
// destroyed after it. The verifier factory captures this and reads the setup code only when an
// exchange asks for one, by which time the constructor body has set it. Because of that captured
// pointer, a fixture must stay where it was built.
struct PairingFixture {
  TempDir dir;
  hk::State state{"127.0.0.1", 0};
  hk::Pairing pairing{state, [this] { return std::make_unique<hk::SrpSetupVerifier>(state.setup_code()); }};
  PairingFixture() {
    state.set_setup_code(TEST_CODE);
    state.load_or_create(dir.path() / "homekit.state");
  }
  // Sends the opening message of pair setup, state 1 with method 0. The outcome is dropped, so
  // callers judge the step by the reply alone.
  Bytes m1(hk::PairingContext& context) {
    hk::PairingOutcome outcome;
    return pairing.pair_setup(context,
                              message({byte_item(hk::tlv_type::state, 1), byte_item(hk::tlv_type::method, 0)}),
                              outcome);
  }
};

TEST(HapPairing, RefusesAPublicKeyThatFixesTheSecret) {
  // With A = 0 (or any multiple of the prime) the shared secret is 0, whatever the code: the exchange must
  // end there, before any proof is checked.
  for (const Bytes& client_public : {Bytes(hk::SRP_GROUP_BYTES, 0), Bytes{0}}) {
    // A new fixture for each key, so an attempt ended by the first key cannot affect the second.
    // The two keys are zero at full group width and zero as a single byte: a check on one encoding
    // only would miss the other.
    PairingFixture fixture;
    hk::PairingContext context;
    // M1 has to succeed, or the M3 below would be refused for its order and not for its key.
    ASSERT_EQ(error_in(fixture.m1(context)), std::nullopt);
    hk::PairingOutcome outcome;
    const Bytes reply = fixture.pairing.pair_setup(
        context,
        message({byte_item(hk::tlv_type::state, 3), TlvItem{hk::tlv_type::public_key, client_public},
                 TlvItem{hk::tlv_type::proof, Bytes(64, 0)}}),
        outcome);
    // The proof sent is also wrong, so this code alone does not show which check refused it; the
    // following M5 shows that the attempt is over.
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
  // The contexts stand for separate connections to one Pairing, which remembers which of them
  // holds the running attempt.
  PairingFixture fixture;
  hk::PairingContext first;
  hk::PairingContext second;
  EXPECT_EQ(error_in(fixture.m1(first)), std::nullopt);
  EXPECT_EQ(error_in(fixture.m1(first)), std::nullopt) << "M1 again restarts the controller's own attempt";
  // Busy is for another connection only: the same M1 from the first context was accepted just
  // above.
  EXPECT_EQ(error_in(fixture.m1(second)), hk::tlv_error::busy);
  // The first controller's connection goes: the second may start.
  fixture.pairing.forget(first);
  EXPECT_EQ(error_in(fixture.m1(second)), std::nullopt);
  // Ends the second attempt, so that the refusal below comes from the existing pairing
  // (unavailable) and not from a running attempt (busy).
  fixture.pairing.forget(second);
  // Stores a pairing directly, without going through an exchange.
  fixture.state.add_paired_client("controller", hk::ed25519_generate().public_key, true);
  hk::PairingContext third;
  EXPECT_EQ(error_in(fixture.m1(third)), hk::tlv_error::unavailable);
}

TEST(HapPairing, PairingsAreForVerifiedAdminsOnly) {
  PairingFixture fixture;
  fixture.state.add_paired_client("admin", hk::ed25519_generate().public_key, true);
  fixture.state.add_paired_client("member", hk::ed25519_generate().public_key, false);
  // Method 5 asks for the list of pairings, and method 4 below removes the one named by the
  // identifier.
  const Bytes list = message({byte_item(hk::tlv_type::state, 1), byte_item(hk::tlv_type::method, 5)});
  const Bytes remove_admin = message({byte_item(hk::tlv_type::state, 1), byte_item(hk::tlv_type::method, 4),
                                      TlvItem{hk::tlv_type::identifier, hk::to_bytes("admin")}});
  struct Case {
    bool verified;
    std::string id;
    std::optional<std::uint8_t> error;
  };
  // Each refused case lacks one thing: the first names the admin but is not verified, the second
  // is verified but no admin, the third is verified but not paired at all.
  for (const Case& c : {Case{false, "admin", hk::tlv_error::authentication},
                        Case{true, "member", hk::tlv_error::authentication},
                        Case{true, "stranger", hk::tlv_error::authentication},
                        Case{true, "admin", std::nullopt}}) {
    hk::PairingContext context;
    // Set by hand in place of a verify exchange; a context starts out fresh for each case.
    context.verified = c.verified;
    context.controller_id = c.id;
    hk::PairingOutcome outcome;
    EXPECT_EQ(error_in(fixture.pairing.pairings(context, list, outcome)), c.error) << c.id;
    // Only the refused controllers try the removal here. Done by the admin it would succeed and
    // empty the state, so that is left until after the loop.
    if (c.error) {
      EXPECT_EQ(error_in(fixture.pairing.pairings(context, remove_admin, outcome)), c.error) << c.id;
      // A refusal must also leave the state as it was: both clients are still there.
      EXPECT_EQ(fixture.state.paired_clients().size(), 2u);
    }
  }
  // The admin removing itself leaves no one to manage the others: every pairing goes.
  hk::PairingContext admin;
  admin.verified = true;
  admin.controller_id = "admin";
  hk::PairingOutcome outcome;
  EXPECT_EQ(error_in(fixture.pairing.pairings(admin, remove_admin, outcome)), std::nullopt);
  // The member is listed too, though only the admin was named, so that the caller learns of every
  // controller whose pairing is gone.
  EXPECT_EQ(outcome.removed_controllers, (std::vector<std::string>{"admin", "member"}));
  EXPECT_FALSE(fixture.state.paired());
}

TEST(HapState, FileRoundTripsOwnerOnlyAndRefusesForeignContent) {
  TempDir dir;
  const auto path = dir.path() / "homekit.state";
  hk::State state("127.0.0.1", 0);
  state.load_or_create(path);
  struct stat info {};
  // No file existed before load_or_create, so this also shows that the call writes one at once.
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask keeps the permission bits and drops the file type; 0600 is read and write for the
  // owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const Bytes key = hk::ed25519_generate().public_key;
  ASSERT_TRUE(state.add_paired_client("controller", key, true));
  // An id already present is refused even with a new key, so a stored key cannot be replaced by
  // adding the client again.
  EXPECT_FALSE(state.add_paired_client("controller", hk::ed25519_generate().public_key, true));
  state.set_accessories_hash("abc");
  state.increment_config_version();
  state.persist(path);

  // A second State on the same path must take its identity from the file: a new identity would
  // break the existing pairings.
  hk::State again("127.0.0.1", 0);
  again.load_or_create(path);
  EXPECT_EQ(again.device_id(), state.device_id());
  EXPECT_EQ(again.long_term_public(), state.long_term_public());
  EXPECT_EQ(again.paired_clients(), state.paired_clients());
  // The version starts at 1 and was raised once before the state was saved.
  EXPECT_EQ(again.config_version(), 2u);
  EXPECT_EQ(again.accessories_hash(), std::optional<std::string>("abc"));

  // In turn: no JSON, JSON without the needed fields, JSON of the wrong type, and a key that is
  // not hex.
  for (const std::string foreign : {"not json at all", R"({"version":1})", "[]", R"({"version":1,"secret_key":"zz"})"}) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the reader opens the file.
    std::ofstream(path) << foreign;
    hk::State reader("127.0.0.1", 0);
    try {
      reader.load_or_create(path);
      ADD_FAILURE() << foreign;
    } catch (const ValueError& error) {
      // The file holds a secret key, so the error must not quote what was read; such text could
      // end up in a log.
      EXPECT_EQ(std::string(error.what()).find(foreign), std::string::npos);
    }
  }
}

TEST(HapAccessories, ValuesAreCheckedAndTheHashFollowsTheShape) {
  hk::DriverOptions options;
  TempDir dir;
  options.state_file = dir.path() / "homekit.state";
  hk::Driver driver(options);
  auto bridge = std::make_shared<hk::Bridge>(driver, "Bridge");
  auto sensor = std::make_shared<hk::Accessory>(driver, "Sensor", 2);
  auto& occupied = sensor->add_preload_service("OccupancySensor").get_characteristic("OccupancyDetected");
  auto button = std::make_shared<hk::Accessory>(driver, "Button", 3);
  // Narrows the characteristic to the single value 0, which is why 1 is refused further down.
  auto& press = button->add_preload_service("StatelessProgrammableSwitch")
                    .configure_char("ProgrammableSwitchEvent", {{"SinglePress", 0}});
  // The button is left off the bridge: its value checks work without it, and it takes no part in
  // the hash.
  bridge->add_accessory(sensor);
  driver.add_accessory(bridge);
  // 2 and -1 are outside the valid values; true, the text 1 and 0.5 are of the wrong type. True
  // must not pass as 1.
  for (const hk::Value& bad : {hk::Value(2), hk::Value(-1), hk::Value(true), hk::Value("1"), hk::Value(0.5)}) {
    EXPECT_THROW(occupied.set_value(bad), ValueError) << bad;
  }
  occupied.set_value(1);
  EXPECT_EQ(occupied.value(), 1);
  EXPECT_THROW(press.set_value(1), ValueError);  // only a single press is configured
  press.set_value(0);
  // A press is an event and not a state, so after a valid set the value still reads as null.
  EXPECT_TRUE(press.value().is_null());
  // Aid 2 belongs to the sensor already, and an aid must be unique on its bridge.
  EXPECT_THROW(bridge->add_accessory(std::make_shared<hk::Accessory>(driver, "Again", 2)), ValueError);
  EXPECT_THROW(sensor->add_preload_service("Toaster"), KeyError);

  const std::string hash = driver.accessories_hash();
  // Moves the value from 1 to 0, a real change that the hash must ignore. Removing the sensor
  // below changes the shape, so the hash must differ.
  occupied.set_value(0);
  EXPECT_EQ(driver.accessories_hash(), hash) << "values do not count";
  bridge->accessories().erase(2);
  EXPECT_NE(driver.accessories_hash(), hash);
}

TEST(HapLoop, RefusesPostsOnceClosedAndLeavesRunningJobsBehind) {
  hk::Loop loop;
  std::atomic<int> ran{0};
  // Posted before run is called, so the call has to wait in the queue. It stops the loop from
  // inside, which is what lets run return on this same thread.
  loop.post([&] {
    ++ran;
    loop.stop();
  });
  loop.run();
  EXPECT_EQ(ran.load(), 1);
  loop.close();
  EXPECT_THROW(loop.post([] {}), hk::LoopClosed);

  auto pool = std::make_unique<hk::Executor>(1);
  // The job refers to these flags on the test's stack, so the test must not return before the job
  // has made its last write; the wait on finished at the end ensures that.
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  // Without this flag the shutdown could come while the job is still queued, and the test would
  // not show a running job being left behind.
  std::atomic<bool> started{false};
  pool->submit([&] {
    started = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    finished = true;
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pool->shutdown(false);  // returns with the job still running
  EXPECT_FALSE(finished.load());
  // After its shutdown the executor refuses work with the same error type as a closed loop.
  EXPECT_THROW(pool->submit([] {}), hk::LoopClosed);
  // Set before the pool is destroyed, so the job can end even if destroying the pool were to wait
  // for it.
  release = true;
  pool.reset();
  while (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Garbage ends the connection that sent it and nothing else; idle strangers cannot fill the server.
TEST(HapServer, GarbageDropsOnlyThatConnection) {
  TempDir dir;
  RunningBridge bridge(dir.path() / "homekit.state");
  // Sends raw bytes on a new connection and returns what came back by the time the server closed
  // it. The socket is closed on return, so each call leaves at most a connection the server has
  // yet to notice.
  const auto ask = [&](const std::string& bytes) {
    net::BlockingSocket socket(5.0);
    std::string answer;
    char buffer[4096];
    try {
      socket.connect(TEST_ADDRESS, bridge.port());
      socket.send_all(bytes);
      // A read of 0 bytes is the end of the stream and ends the loop.
      while (std::size_t read = socket.receive_some(buffer, sizeof buffer)) {
        answer.append(buffer, read);
        // A request with keep in it is a valid one after which the server leaves the connection
        // open, so the read stops at the end of the head. Waiting for the close would run into the
        // timeout.
        if (answer.find("\r\n\r\n") != std::string::npos && bytes.find("keep") != std::string::npos) break;
      }
    } catch (const net::SocketError&) {
      // A reset counts as an answer too: dropping the connection that way is also a refusal.
      answer += "<reset>";
    }
    return answer;
  };
  // In turn: a head over the limit that never ends, a line that is not HTTP, a body length far too
  // large, a negative one, a chunked body, and an item that announces one byte more than its
  // length leaves room for.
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
    // Only success is ruled out, since an error reply and a plain close are both fine. The text
    // shown on failure is cut to 60 bytes because the first entry is very long.
    EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << bytes.substr(0, 60);
  }
  const std::string still = ask("GET /accessories HTTP/1.1\r\nHost: keep\r\n\r\n");
  // Status 470 is HAP's answer to a connection that is not verified. It shows that the server
  // still reads and answers requests after the garbage.
  EXPECT_EQ(still.rfind("HTTP/1.1 470", 0), 0u) << still;
  // The server's connections are the loop's to read.
  const auto open_connections = [&] {
    return bridge.on_loop([&] { return bridge.driver().http_server()->connections().size(); });
  };
  // One is allowed because the server may not yet have seen the last client close its socket.
  EXPECT_LE(open_connections(), 1u);

  // Connections left open and silent by a stranger cannot keep a newcomer out.
  std::vector<std::unique_ptr<net::BlockingSocket>> idle;
  // Four more than the limit, so the server has to turn away or drop some of them even before the
  // newcomer arrives.
  for (std::size_t i = 0; i < hk::MAX_CONNECTIONS + 4; ++i) {
    // Kept in the vector so that the sockets stay open until the test ends.
    idle.push_back(std::make_unique<net::BlockingSocket>(5.0));
    idle.back()->connect(TEST_ADDRESS, bridge.port());
  }
  const std::string newcomer = ask("GET /accessories HTTP/1.1\r\nHost: keep\r\n\r\n");
  EXPECT_EQ(newcomer.rfind("HTTP/1.1 470", 0), 0u) << newcomer;
  EXPECT_LE(open_connections(), hk::MAX_CONNECTIONS);
}

// A port taken already fails the start before anything is announced, and leaves no listener behind.
TEST(HapServer, StartOnATakenPortFailsBeforeAnnouncing) {
  TempDir dir;
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. This acceptor then holds it for the whole test, and
  // the driver is given that same number.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address(TEST_ADDRESS), 0});
  hk::DriverOptions options;
  options.listen_address = TEST_ADDRESS;
  options.port = taken.local_endpoint().port();
  options.state_file = dir.path() / "homekit.state";
  options.setup_code = TEST_CODE;
  hk::Driver driver(options);
  driver.add_accessory(std::make_shared<hk::Bridge>(driver, "Taken " + unique_tag()));
  // The start is a coroutine on the driver's loop, so some thread has to run that loop while the
  // test waits for the result.
  std::thread runner([&] { driver.loop().run(); });
  std::promise<void> started;
  // The completion handler runs on the loop's thread. The promise carries the result, or the
  // exception, over to the waiting test thread.
  boost::asio::co_spawn(driver.loop().context(), driver.async_start(), [&](std::exception_ptr error) {
    if (error) {
      started.set_exception(error);
    } else {
      started.set_value();
    }
  });
  // The future's get throws the stored exception again, here the failure to bind.
  EXPECT_THROW(started.get_future().get(), OSError);
  EXPECT_EQ(driver.mdns_service_info(), nullptr);
  EXPECT_EQ(driver.http_server(), nullptr);
  // The loop must be stopped before the join, or the join would wait for it without end.
  driver.loop().stop();
  runner.join();
}

// The announcement as a browser on the LAN hears it: records that match the server, a configuration change
// that moves c#, and a goodbye when the server stops.
TEST(HapAnnouncement, AnnouncesUpdatesAndSaysGoodbye) {
  namespace mdns = net::mdns;
  TempDir dir;
  RunningBridge bridge(dir.path() / "homekit.state");
  const auto service = mdns::Name::parse("_hap._tcp.local");
  // This must equal the name the bridge announces, as both the search and the md check compare
  // with it. The tag keeps it apart from other bridges on the network.
  const std::string name = "Halvane Test " + unique_tag();
  // Collects answers for 1.2 seconds, so each use of heard costs that long.
  const auto heard = [&] {
    return run_async(mdns::query({{service, mdns::type::PTR, false}}, 1.2, namespace_only()));
  };
  // Other accessories may answer the same query, so only the instance whose first label is our
  // name counts.
  const auto ours = [&](const std::vector<mdns::Record>& records) -> std::optional<mdns::Instance> {
    for (const auto& instance : mdns::instances(records, service)) {
      if (instance.name.labels.front() == name) return instance;
    }
    return std::nullopt;
  };
  // Reads the instance's txt unchecked, so a caller has to make sure that it is there first.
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
  // Nothing has been paired or changed yet: c# is at its first value, and sf is 1 as long as no
  // controller is paired.
  EXPECT_EQ(txt["c#"], "1");
  EXPECT_EQ(txt["sf"], "1");
  EXPECT_EQ(txt["ci"], "2");
  EXPECT_EQ(txt["id"], bridge.device_id());
  EXPECT_EQ(txt["md"], name);
  // The setup hash: base64 of the first four bytes of SHA-512 over the setup id and the device id.
  const Bytes digest = hk::sha512(hk::to_bytes("HLV1" + bridge.device_id()));
  // Four bytes become eight base64 characters, and EVP_EncodeBlock adds a closing zero, which
  // makes nine.
  unsigned char expected[9] = {};
  ::EVP_EncodeBlock(expected, digest.data(), 4);
  EXPECT_EQ(txt["sh"], reinterpret_cast<const char*>(expected));

  bridge.driver().config_changed();
  auto second = ours(heard());
  ASSERT_TRUE(second && second->txt);
  EXPECT_EQ(txt_of(*second)["c#"], "2");

  // Written by the listener thread and read only after the join, so it needs no lock.
  std::vector<mdns::Record> during_stop;
  std::thread listener([&] { during_stop = heard(); });
  // Gives the listener time to start its query, so that it is already listening when the goodbye
  // is sent. About 800 of its 1200 milliseconds remain for the stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  bridge.stop();
  listener.join();
  bool goodbye = false;
  for (const auto& record : during_stop) {
    const auto* ptr = std::get_if<mdns::Ptr>(&record.data);
    // A goodbye is the same PTR record sent again with a lifetime of 0, so the name alone is not
    // enough: an ordinary answer to the query has it too.
    if (ptr != nullptr && ptr->target.labels.front() == name && record.ttl == 0) goodbye = true;
  }
  EXPECT_TRUE(goodbye);
}

}  // namespace
}  // namespace halvane::tests
