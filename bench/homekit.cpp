// The accessory server's costs on the paths a household waits on: each pair-setup and pair-verify step as
// the accessory computes it (M1 makes the SRP verifier and B, M3 the shared secret and proof check; the
// verify steps are an X25519 agreement and Ed25519 signatures), and the time from a characteristic change to
// its encrypted event leaving for a subscribed controller.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "halvane/homekit/crypto.h"
#include "halvane/homekit/driver.h"
#include "halvane/homekit/pairing.h"
#include "halvane/homekit/session.h"
#include "halvane/homekit/tlv8.h"
#include "halvane/random.h"

#include "hap_client.h"

namespace {

namespace hk = halvane::homekit;
using halvane::bench::Controller;
using halvane::bench::joined;
using halvane::bench::Silent;
using hk::Bytes;
using hk::TlvItem;

// Used by both the bare pairing fixture and the full driver, which takes it as bytes.
constexpr const char* CODE = "314-15-926";

// Pairing logic on its own, with no server or connection, so the step benchmarks measure
// computation and not transport.
struct Fixture {
  std::filesystem::path dir;
  hk::State state{"127.0.0.1", 0};
  // The lambda reads the setup code when it is called, not when it is made. That matters because
  // this member is initialised before the constructor's body sets the code.
  hk::Pairing pairing{state, [this] { return std::make_unique<hk::SrpSetupVerifier>(state.setup_code()); }};
  Fixture() {
    // The process id keeps parallel runs apart. Fixtures within one process share the path, so one
    // must be gone before the next is built.
    dir = std::filesystem::temp_directory_path() / ("halvane-bench-hap-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    state.set_setup_code(CODE);
    state.load_or_create(dir / "homekit.state");
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

void BM_PairSetupM1(benchmark::State& loop) {
  Fixture fixture;
  const Bytes m1 = hk::encode_tlv8({{hk::tlv_type::state, {1}}, {hk::tlv_type::method, {0}}});
  for (auto _ : loop) {
    hk::PairingContext context;
    hk::PairingOutcome outcome;
    benchmark::DoNotOptimize(fixture.pairing.pair_setup(context, m1, outcome));
    // Drops the attempt before its context goes out of scope. This is inside the timed loop, so
    // its cost is part of the figure.
    fixture.pairing.forget(context);
  }
}
BENCHMARK(BM_PairSetupM1)->Unit(benchmark::kMillisecond);

// M3 costs the same whether the proof matches or not: the shared secret is computed either way.
void BM_PairSetupM3(benchmark::State& loop) {
  Fixture fixture;
  const Bytes m1 = hk::encode_tlv8({{hk::tlv_type::state, {1}}, {hk::tlv_type::method, {0}}});
  Bytes client_public(hk::SRP_GROUP_BYTES);
  halvane::random_bytes(client_public);
  client_public[0] = 0x01;  // below the prime
  // The proof is 64 bytes of value 7, the size of a SHA-512 digest, and isn't meant to match. It
  // therefore doesn't depend on the accessory's M1 answer, and one message serves every iteration.
  const Bytes m3 = hk::encode_tlv8(
      {{hk::tlv_type::state, {3}}, {hk::tlv_type::public_key, client_public}, {hk::tlv_type::proof, Bytes(64, 7)}});
  for (auto _ : loop) {
    // M3 continues an exchange that M1 began in the same context, so each iteration needs a fresh
    // M1, kept out of the timing.
    loop.PauseTiming();
    hk::PairingContext context;
    hk::PairingOutcome outcome;
    fixture.pairing.pair_setup(context, m1, outcome);
    loop.ResumeTiming();
    benchmark::DoNotOptimize(fixture.pairing.pair_setup(context, m3, outcome));
  }
}
BENCHMARK(BM_PairSetupM3)->Unit(benchmark::kMillisecond);

// Both pair-verify steps, the controller's side done outside the timing.
void BM_PairVerify(benchmark::State& loop) {
  Fixture fixture;
  const auto controller = hk::ed25519_generate();
  // Puts the key straight into the state, so no pair-setup has to run first.
  fixture.state.add_paired_controller("controller", controller.public_key, true);
  const std::string id = "controller";
  for (auto _ : loop) {
    loop.PauseTiming();
    const auto ephemeral = hk::x25519_generate();
    const Bytes m1 = hk::encode_tlv8({{hk::tlv_type::state, {1}}, {hk::tlv_type::public_key, ephemeral.public_key}});
    hk::PairingContext context;
    hk::PairingOutcome outcome;
    loop.ResumeTiming();
    const Bytes m2 = fixture.pairing.pair_verify(context, m1, outcome);
    // The controller's M3 signs the accessory's ephemeral key from M2, so it can't be prepared
    // before the loop. The steps mirror Controller::verify.
    loop.PauseTiming();
    const auto items = hk::decode_tlv8(m2);
    const Bytes accessory_public = *hk::find_tlv(items, hk::tlv_type::public_key);
    const Bytes shared = hk::x25519_shared(ephemeral.secret, accessory_public);
    const Bytes key = hk::hkdf_sha512(shared, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info");
    const Bytes signature =
        hk::ed25519_sign(controller.secret, joined({ephemeral.public_key, hk::to_bytes(id), accessory_public}));
    const Bytes inner =
        hk::encode_tlv8({{hk::tlv_type::identifier, hk::to_bytes(id)}, {hk::tlv_type::signature, signature}});
    const Bytes m3 =
        hk::encode_tlv8({{hk::tlv_type::state, {3}},
                         {hk::tlv_type::encrypted_data, hk::aead_seal(key, hk::pairing_nonce("PV-Msg03"), {}, inner)}});
    loop.ResumeTiming();
    benchmark::DoNotOptimize(fixture.pairing.pair_verify(context, m3, outcome));
    // Without this check a refused exchange would still yield a figure, for the cost of a refusal.
    if (!context.verified) loop.SkipWithError("pair-verify refused");
  }
}
BENCHMARK(BM_PairVerify)->Unit(benchmark::kMillisecond);

// From a characteristic set on the accessory's loop to its event decrypted by a subscribed controller.
void BM_ChangeToEncryptedEvent(benchmark::State& loop) {
  const auto dir = std::filesystem::temp_directory_path() / ("halvane-bench-event-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    hk::DriverOptions options;
    options.listen_address = "127.0.0.1";
    // Port 0 lets the system choose a free one; the controller asks the HTTP server for it after
    // the start.
    options.port = 0;
    options.state_file = dir / "homekit.state";
    options.setup_code = hk::to_bytes(CODE);
    options.advertiser = std::make_shared<Silent>();
    hk::Driver driver(options);
    hk::Bridge& bridge = driver.make_bridge("Bench");
    auto sensor = std::make_shared<hk::Accessory>(driver, "Sensor", 2);
    auto& occupied = sensor->add_service("OccupancySensor").get_characteristic("OccupancyDetected");
    bridge.add_accessory(sensor);
    driver.add_bridge();
    const auto identity = hk::ed25519_generate();
    // The accessories and the pairing are set up before the runner thread exists, so nothing else
    // is using the driver yet.
    driver.state().add_paired_controller("bench", identity.public_key, true);
    std::thread runner([&] { driver.loop().run(); });
    std::promise<void> started;
    boost::asio::co_spawn(driver.loop().context(), driver.start(), [&](std::exception_ptr error) {
      if (error) {
        started.set_exception(error);
      } else {
        started.set_value();
      }
    });
    // The completion handler runs on the loop's thread and sets the promise. Waiting here ensures
    // that the server is listening before its port is read.
    started.get_future().get();
    {
      Controller controller("127.0.0.1", driver.http_server()->port());
      controller.verify(identity, "bench");
      // The aid is the 2 given to the sensor above. The iid must be the one the driver assigned to
      // OccupancyDetected, or the subscription is for something else and the loop below waits for
      // an event that doesn't come.
      const std::string body = R"({"characteristics":[{"aid":2,"iid":9,"ev":true}]})";
      controller.send("PUT /characteristics HTTP/1.1\r\nContent-Type: application/hap+json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
      // Takes the answer to the subscription, so that the first message read in the loop is an
      // event.
      controller.message();
      int value = 0;
      for (auto _ : loop) {
        // Alternates 1, 0, 1 and so on, so every set is a real change from the value before.
        value = 1 - value;
        // The characteristic belongs to the driver's loop, so the set is posted to that thread.
        // The value is captured by copy because this thread goes on to change its own.
        driver.loop().post([&occupied, value] { occupied.set_value(value); });
        benchmark::DoNotOptimize(controller.message());
      }
    }
    // The controller's block has ended, so its connection is closed before the driver stops. The
    // stop is itself a coroutine on the loop, so the loop may only be stopped once it has
    // finished; run() then returns and the thread can be joined.
    std::promise<void> stopped;
    boost::asio::co_spawn(driver.loop().context(), driver.stop(), [&](std::exception_ptr) { stopped.set_value(); });
    stopped.get_future().get();
    driver.loop().stop();
    runner.join();
  }
  // Done after the inner block, when the driver that uses the state file has been destroyed.
  std::filesystem::remove_all(dir);
}
// Real time, because the sealing happens on the runner thread while this one mostly blocks in a
// read; its own CPU time would leave out most of the wait.
BENCHMARK(BM_ChangeToEncryptedEvent)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
