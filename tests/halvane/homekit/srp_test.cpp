// The accessory's SRP against a real controller-side implementation (the fast-srp-hap package, driven by
// tests/peers/srp_client.js), and its refusals.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "halvane/error_types.h"
#include "halvane/homekit/hex.h"
#include "halvane/homekit/srp.h"
#include "halvane/random.h"
#include "support/hub_process.h"
#include "support/node_peer.h"

namespace {

namespace hk = halvane::homekit;
using halvane::homekit::Bytes;
using halvane::test::from_hex;
using halvane::test::to_hex;

// Runs the peer over the sessions and answers what it printed. Fails the test when the peer cannot run.
nlohmann::json run_client(const nlohmann::json& sessions) {
  const halvane::test::TempDir dir;
  const auto input = dir.path() / "sessions.json";
  std::ofstream(input) << sessions.dump();
  const std::string output = halvane::test::NodePeer("srp_client.js", {input.string()}).output();
  const auto answers = nlohmann::json::parse(output, nullptr, false);
  EXPECT_TRUE(answers.is_array() && answers.size() == sessions.size()) << output;
  return answers.is_array() ? answers : nlohmann::json::array();
}

Bytes random_of(std::size_t size) {
  Bytes out(size);
  halvane::random_bytes(out);
  return out;
}

struct Session {
  std::string server_code;
  std::string client_code;
  Bytes salt;
  Bytes server_secret;
  Bytes client_secret;
};

TEST(Srp, AgreesWithFastSrpHap) {
  const std::string code = "314-15-926";
  const Bytes fixed_salt(16, 0x0f);
  // Secrets chosen so that the client's A, the accessory's B, and the shared S begin with a zero byte: the
  // cases where an unpadded number gives a different hash.
  std::vector<Session> sessions = {
      {code, code, fixed_salt, from_hex("cc2f92f535934dda7e6cc3692ce89df6921a922bb7788ef4be6df7c0c2e370cd"),
       from_hex("6a5d753a7965252987376424c5587086db93b13e334064b9fcc88d88dd8c6fc2")},
      {code, code, fixed_salt, from_hex("15cce139f13cca71753d783532c5c05e33df3dfd7843f2292b7b3e41db8d4edf"),
       from_hex("574aae45f885beabadaad4bd2a6a4496926b45c0a8f03327c197922044aa1f9a")},
      {code, code, fixed_salt, from_hex("eb36808192edde9612c27649ec3f6f6fdd393df94eab00eba2c548bcf0954fe1"),
       from_hex("73a8c9a652a7148777dde7aa3eb9f73f16de2ee15455bcd139d1c05c9c9d1e7b")},
      {code, "314-15-927", random_of(16), random_of(32), random_of(32)},
      {code, "31415926", random_of(16), random_of(32), random_of(32)},
  };
  for (int i = 0; i < 24; ++i)
    sessions.push_back({"271-82-818", "271-82-818", random_of(16), random_of(32), random_of(32)});

  std::vector<std::unique_ptr<hk::SrpVerifier>> servers;
  nlohmann::json requests = nlohmann::json::array();
  for (const Session& s : sessions) {
    servers.push_back(std::make_unique<hk::SrpVerifier>(s.server_code, s.salt, s.server_secret));
    requests.push_back({{"salt", to_hex(s.salt)},
                        {"B", to_hex(servers.back()->public_key())},
                        {"code", s.client_code},
                        {"a", to_hex(s.client_secret)}});
  }
  EXPECT_EQ(servers[1]->public_key().size(), hk::SRP_GROUP_BYTES);
  EXPECT_EQ(servers[1]->public_key()[0], 0);

  const nlohmann::json answers = run_client(requests);
  ASSERT_EQ(answers.size(), sessions.size());
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    SCOPED_TRACE(i);
    const bool right_code = sessions[i].server_code == sessions[i].client_code;
    hk::SrpVerifier& server = *servers[i];
    server.set_client_public_key(from_hex(answers[i]["A"].get<std::string>()));
    const auto proof = server.verify(from_hex(answers[i]["M1"].get<std::string>()));
    EXPECT_EQ(proof.has_value(), right_code);
    if (right_code) {
      EXPECT_EQ(to_hex(server.session_key()), answers[i]["K"].get<std::string>());
      requests[i]["M2"] = to_hex(*proof);
    } else {
      requests[i]["M2"] = std::string(128, '0');
    }
  }
  EXPECT_EQ(answers[0]["A"].get<std::string>().substr(0, 2), "00");

  const nlohmann::json checked = run_client(requests);
  ASSERT_EQ(checked.size(), sessions.size());
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    EXPECT_EQ(checked[i]["M2ok"].get<bool>(), sessions[i].server_code == sessions[i].client_code) << i;
  }
}

TEST(Srp, RefusesUnusablePublicKeysAndProofs) {
  hk::SrpVerifier server("314-15-926");
  EXPECT_EQ(server.salt().size(), hk::SRP_SALT_BYTES);
  EXPECT_EQ(server.verify(Bytes(64, 0)), std::nullopt);  // no A yet

  const Bytes prime = from_hex(
      "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
      "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
      "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
      "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
      "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
      "15728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
      "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864D87602733EC86A64521F2B18177B200C"
      "BBE117577A615D6C770988C0BAD946E208E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF");
  Bytes prime_times_two = prime;  // 2N does not fit 384 bytes, so it is refused for its size
  prime_times_two.insert(prime_times_two.begin(), 1);
  const std::vector<std::pair<const char*, Bytes>> refused = {
      {"empty", {}}, {"zero", Bytes(384, 0)}, {"one zero byte", {0}}, {"N", prime}, {"longer than N", prime_times_two},
  };
  for (const auto& [name, a] : refused) {
    SCOPED_TRACE(name);
    EXPECT_THROW(server.set_client_public_key(a), halvane::ValueError);
    EXPECT_TRUE(server.session_key().empty());
    EXPECT_EQ(server.verify(Bytes(64, 0)), std::nullopt);
  }

  // With a usable A, a proof of another value or length is refused.
  server.set_client_public_key(Bytes{2});
  EXPECT_EQ(server.session_key().size(), 64u);
  EXPECT_EQ(server.verify(Bytes(64, 0)), std::nullopt);
  EXPECT_EQ(server.verify(Bytes(63, 0)), std::nullopt);
  EXPECT_EQ(server.verify({}), std::nullopt);
}

}  // namespace
