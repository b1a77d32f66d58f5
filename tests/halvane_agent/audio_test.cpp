// The audio cache against the fake agent server, which serves the sounds on the enrolled origin: what is
// fetched and kept (and how durably), why a download fails, when a kept file counts as held, pruning, and
// what preparing a plan answers and leaves running.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "halvane/async/async.h"
#include "halvane/fs/durable.h"
#include "halvane/hash/sha256.h"
#include "halvane_agent/audio.h"
#include "halvane_agent/audio/sounds.h"
#include "halvane_agent/version.h"
#include "support/async_test.h"
#include "support/fake_agent_server.h"
#include "support/fake_clock.h"
#include "support/fake_platform.h"
#include "support/hub_process.h"
#include "support/log_capture.h"
#include "support/test_tls.h"

namespace {

namespace audio = halvane_agent::audio;
namespace store = halvane_agent::store;
using audio::AudioCache;
using audio::AudioFetchError;
using audio::DownloadTimeouts;
using halvane::async::Awaitable;
using halvane::json::Json;
using halvane::test::Answer;
using halvane::test::FakeAgentServer;
using halvane::time::Instant;
using std::chrono::hours;

const Instant N = halvane::time::parse_instant("2026-03-01T12:00:00Z");

std::string digest(const std::string& content) { return halvane::hash::sha256_hex(content); }
std::string content_of(const std::string& ref) { return "ID3 sound of " + ref; }

std::string read(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

mode_t audio_mode_of(const std::filesystem::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

std::shared_ptr<const store::HeldPlan> held_plan(std::int64_t revision, Json plan) {
  auto held = std::make_shared<store::HeldPlan>();
  held->revision = revision;
  held->plan = std::move(plan);
  held->fetched_at = N;
  return held;
}

Json entry(hours offset, const std::string& ref) {
  return {
      {"fire_at", halvane::time::utc_text(N + offset)}, {"action", "announce"}, {"skip", nullptr}, {"audio_ref", ref}};
}

class AudioCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    store_ = run(store::Store::open(dir_.path() / "agent.sqlite3"));
    config_.server = server_.url();
    config_.state_dir = dir_.path() / "state";
  }

  void TearDown() override {
    run(store_.close());
    // A sound's URL is signed: no part of it may reach a log line.
    for (const auto& line : logs_.lines()) {
      EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
      EXPECT_EQ(line.find("/media/"), std::string::npos) << line;
    }
  }

  std::unique_ptr<AudioCache> make_cache(DownloadTimeouts timeouts = {}) {
    return std::make_unique<AudioCache>(config_, platform_, store_, nullptr, &clock_, timeouts);
  }

  std::string url(const std::string& name) const {
    return server_.url() + "/media/" + name + ".mp3?sig=SECRET-" + name;
  }
  // Serves the ref's sound and answers its plan item.
  Json serve(const std::string& ref) {
    server_.on("GET", "/media/" + ref + ".mp3", Answer::text(200, content_of(ref), "audio/mpeg"));
    return item(ref);
  }
  Json item(const std::string& ref) const {
    const std::string content = content_of(ref);
    return {{"ref", ref}, {"url", url(ref)}, {"sha256", digest(content)}, {"bytes", content.size()}};
  }
  std::size_t requests_for(const std::string& ref) const {
    return server_.requests("GET", "/media/" + ref + ".mp3").size();
  }

  std::filesystem::path cache_dir() const { return config_.state_dir / "audio"; }
  std::filesystem::path file_of(const std::string& ref) const {
    return cache_dir() / (digest(content_of(ref)) + ".mp3");
  }
  std::vector<std::string> cached_names() const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(cache_dir())) return names;
    for (const auto& entry : std::filesystem::directory_iterator(cache_dir())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::optional<store::AudioFile> row(const Json& sha256) { return run(store_.audio(sha256.get<std::string>())); }

  // The message of the fetch's AudioFetchError, or a note of what happened instead.
  std::string failure(AudioCache& cache, Json url, Json sha256, Json size) {
    try {
      run(cache.fetch(std::move(url), std::move(sha256), std::move(size)));
      return "<fetched>";
    } catch (const AudioFetchError& error) {
      return error.what();
    }
  }

  std::optional<halvane_agent::Prepared> prepare(AudioCache& cache, std::int64_t revision, Json plan) {
    return run(cache.prepare(held_plan(revision, std::move(plan))));
  }

  halvane::test::LogCapture logs_{"debug"};
  FakeAgentServer server_;
  halvane::test::TempDir dir_;
  halvane::test::FakePlatform platform_;
  halvane::async::Loop io_;
  halvane::test::RunOn run{io_};
  store::Store store_;
  halvane_agent::config::AgentConfig config_;
  halvane::test::FakeClock clock_{N};
};

// ---- Fetching and keeping --------------------------------------------------------------------------------

TEST_F(AudioCacheTest, KeptSoundIsOneDurableOwnerOnlyFileNamedByItsHashWithItsRow) {
  auto cache = make_cache();
  const Json sound = serve("a");
  const auto kept = run(cache->fetch(sound["url"], sound["sha256"], sound["bytes"]));

  const std::string sha256 = sound["sha256"];
  const auto length = static_cast<std::int64_t>(content_of("a").size());
  EXPECT_EQ(kept, (store::AudioFile{sha256, file_of("a"), length, N}));
  EXPECT_EQ(read(kept.path), content_of("a"));
  EXPECT_EQ(audio_mode_of(kept.path), 0600u);
  EXPECT_EQ(audio_mode_of(cache_dir()), 0700u);
  EXPECT_EQ(cached_names(), std::vector<std::string>{sha256 + ".mp3"});  // no staging file left
  EXPECT_EQ(row(sha256), kept);
  EXPECT_EQ(platform_.synced_directories(), std::vector<std::filesystem::path>{cache_dir()});

  // One plain GET with the signed query as given, the hub's User-Agent and no credential.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/media/a.mp3?sig=SECRET-a");
  EXPECT_EQ(requests[0].header("User-Agent"), halvane_agent::user_agent());
  EXPECT_FALSE(requests[0].header("Authorization"));

  const auto fetched = logs_.events("agent.audio_fetched");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0]["sha256"], sha256);
  EXPECT_EQ(fetched[0]["bytes"], length);

  // Held now: the row comes back without a request, whatever the order's URL says.
  clock_.set_now(N + hours(1));
  EXPECT_EQ(run(cache->fetch(nullptr, sound["sha256"], nullptr)), kept);
  EXPECT_EQ(run(cache->fetch("https://elsewhere.example/x", sound["sha256"], 999)), kept);
  EXPECT_EQ(server_.requests().size(), 1u);
  run(cache->aclose());
}

// A proxy in front of the server may send interim answers ahead of each sound: the sounds are kept all the same,
// one after the other on one connection.
TEST_F(AudioCacheTest, SoundsAfterInterimAnswersAreKeptOverOneConnection) {
  auto cache = make_cache();
  for (const std::string ref : {"a", "b"}) {
    server_.on(
        "GET", "/media/" + ref + ".mp3",
        Answer::text(200, content_of(ref), "audio/mpeg").preceded_by(100, "Continue").preceded_by(103, "Early Hints"));
    const Json sound = item(ref);
    const auto kept = run(cache->fetch(sound["url"], sound["sha256"], sound["bytes"]));
    EXPECT_EQ(read(kept.path), content_of(ref));
  }
  EXPECT_EQ(server_.connections(), 1u);
  run(cache->aclose());
}

TEST_F(AudioCacheTest, OrderWithoutDigestDownloadsEveryTimeAndKeepsWhatArrived) {
  auto cache = make_cache();
  const Json sound = serve("a");
  EXPECT_EQ(run(cache->fetch(sound["url"], nullptr, nullptr)).sha256, sound["sha256"]);
  EXPECT_EQ(run(cache->fetch(sound["url"], nullptr, nullptr)).path, file_of("a"));
  EXPECT_EQ(requests_for("a"), 2u);

  // An empty answer is the sound whose digest is that of no bytes.
  server_.on("GET", "/media/empty.mp3", Answer::text(200, "", "audio/mpeg"));
  const auto empty = run(cache->fetch(url("empty"), nullptr, nullptr));
  EXPECT_EQ(empty.sha256, digest(""));
  EXPECT_EQ(empty.bytes, 0);
  EXPECT_EQ(read(empty.path), "");
  run(cache->aclose());
}

TEST_F(AudioCacheTest, InputChecksFailInOrderBeforeAnyRequest) {
  auto cache = make_cache();
  const Json sound = serve("a");
  const Json sha256 = sound["sha256"];
  std::string upper = sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string bad_digest = "the plan's sha256 for the sound is not 64 hex characters";
  const std::string bad_size = "the plan's size for the sound is not a number of bytes";
  const std::string off_origin = "the sound's URL is not on the server this hub is enrolled with";
  const std::string port = std::to_string(server_.port());

  struct Case {
    Json url, sha256, size;
    std::string message;
  };
  const std::vector<Case> cases = {
      {sound["url"], upper, 15, bad_digest},
      {sound["url"], sha256.get<std::string>().substr(1), 15, bad_digest},
      {sound["url"], 7, 15, bad_digest},
      {"https://elsewhere.example/a.mp3", upper, "x", bad_digest},  // the digest is checked first
      {sound["url"], sha256, -1, bad_size},
      {sound["url"], sha256, 15.0, bad_size},
      {sound["url"], sha256, "15", bad_size},
      {sound["url"], sha256, Json::array({15}), bad_size},
      {sound["url"], sha256, true, bad_size},
      {nullptr, sha256, "x", bad_size},  // then the size
      {nullptr, sha256, 15, off_origin},
      {42, nullptr, nullptr, off_origin},
      {"https://127.0.0.1:" + port + "/media/a.mp3", sha256, 15, off_origin},
      {"http://localhost:" + port + "/media/a.mp3", sha256, 15, off_origin},
      {"http://127.0.0.1:1/media/a.mp3", sha256, 15, off_origin},
      {"/media/a.mp3", sha256, 15, off_origin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(*cache, c.url, c.sha256, c.size), c.message) << c.url << " " << c.sha256 << " " << c.size;
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(cached_names().empty());
  EXPECT_FALSE(row(sha256));
  run(cache->aclose());
}

TEST_F(AudioCacheTest, AnswerThatIsNotTheSoundFailsWithWhyAndKeepsNothing) {
  auto cache = make_cache({.connect_s = 5.0, .wait_s = 0.5});
  const std::string ten = "0123456789";
  server_.on("GET", "/media/good.mp3", Answer::text(200, ten));
  // A body that streams past its size and then breaks off: the limit stops it before the break is met.
  Answer streamed;
  streamed.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nc\r\n" + ten + "xy\r\n";
  // A refusal's page that breaks off, or never ends: the status is the failure, at once.
  Answer cut_page;
  cut_page.raw = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5000\r\n\r\n<html>oops";
  Answer endless_page = cut_page;
  endless_page.stall = true;

  struct Case {
    std::string name;
    Answer answer;
    Json size;
    Json sha256;
    std::string message;
  };
  std::vector<Case> cases = {
      {"partial", Answer::text(206, ten), 10, digest(ten), "the server answered 206"},
      {"moved", Answer::text(302, "").header("Location", "/media/good.mp3"), 10, digest(ten),
       "the server answered 302"},
      {"unchanged", Answer::text(304, ""), 10, digest(ten), "the server answered 304"},
      {"missing", Answer::text(404, "gone"), 10, digest(ten), "the server answered 404"},
      {"broken", Answer::text(500, "oops"), 10, digest(ten), "the server answered 500"},
      {"broken-page-cut", cut_page, 10, digest(ten), "the server answered 500"},
      {"broken-page-endless", endless_page, 10, digest(ten), "the server answered 500"},
      {"one-byte-long", Answer::text(200, ten + "x"), 10, nullptr, "the sound is larger than 10 bytes"},
      {"any-byte", Answer::text(200, "x"), 0, nullptr, "the sound is larger than 0 bytes"},
      {"streamed-past-size", streamed, 10, nullptr, "the sound is larger than 10 bytes"},
      {"missing-with-a-page", Answer::text(404, "no such sound here"), 10, nullptr, "the server answered 404"},
      {"one-byte-short", Answer::text(200, ten.substr(1)), 10, nullptr, "the sound arrived with 9 bytes, not 10"},
      {"other-content", Answer::text(200, ten), 10, digest("9876543210"),
       "the sound that arrived is not the one the plan names (sha256 differs)"},
      {"dropped", Answer::dropped(), 10, nullptr, "the server could not be reached: RemoteProtocolError"},
      {"silent", Answer::stalled(), 10, nullptr, "the server could not be reached: ReadTimeout"},
  };
  for (auto& c : cases) {
    server_.on("GET", "/media/" + c.name + ".mp3", c.answer);
    EXPECT_EQ(failure(*cache, url(c.name), c.sha256, c.size), c.message) << c.name;
  }
  EXPECT_EQ(server_.requests("GET", "/media/good.mp3").size(), 0u);  // a redirect is not followed
  EXPECT_TRUE(cached_names().empty());
  EXPECT_FALSE(row(digest(ten)));

  // With size 0 an empty body is the sound.
  server_.on("GET", "/media/nothing.mp3", Answer::text(200, ""));
  EXPECT_EQ(run(cache->fetch(url("nothing"), nullptr, 0)).bytes, 0);
  run(cache->aclose());
}

TEST_F(AudioCacheTest, ADownloadEndsWithinItsSizeAtTheSlowestLinkHoweverSteadilyItTrickles) {
  // Sounds of 17 and 18 bytes over a link of 20 bytes/s: each download has 1 s for its answer to begin and
  // under a second for its body. One trickled a byte every 0.3 s would take over 5 s; one a byte every 0.02 s
  // arrives within its time.
  auto cache = make_cache({.connect_s = 5.0, .wait_s = 1.0, .link_bytes_per_s = 20.0});
  server_.on("GET", "/media/slow.mp3", Answer::text(200, content_of("slow"), "audio/mpeg").trickled(0.3));
  server_.on("GET", "/media/brisk.mp3", Answer::text(200, content_of("brisk"), "audio/mpeg").trickled(0.02));
  const Json plan = {{"audio", {item("slow"), item("brisk")}},
                     {"entries", {entry(hours(1), "slow"), entry(hours(2), "brisk")}}};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(prepare(*cache, 1, plan), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  const auto not_fetched = logs_.events("agent.audio_not_fetched");
  ASSERT_EQ(not_fetched.size(), 1u);
  EXPECT_EQ(not_fetched[0]["ref"], "slow");
  EXPECT_EQ(not_fetched[0]["error"], "the server could not be reached: ReadTimeout");
  EXPECT_FALSE(row(item("slow")["sha256"]));
  EXPECT_TRUE(row(item("brisk")["sha256"]));
  run(cache->aclose());

  // The hub's own limit: the largest sound it plays at 256 kbit/s after one wait; larger sizes get no more.
  const double largest_s = 120.0 + 33554432.0 / 32000.0;
  EXPECT_DOUBLE_EQ(audio::whole_download_s({}, audio::ORDER_AUDIO_MAX_BYTES), largest_s);
  EXPECT_DOUBLE_EQ(audio::whole_download_s({}, std::numeric_limits<std::size_t>::max()), largest_s);
  EXPECT_DOUBLE_EQ(audio::whole_download_s({}, 1'600'000), 170.0);
}

TEST_F(AudioCacheTest, CodedSoundIsKeptDecodedAndItsSizeIsWhatArrivedNotWhatWasAnnounced) {
  auto cache = make_cache({.connect_s = 5.0, .wait_s = 5.0});
  const std::string sound(4000, 'm');
  // Bytes that do not compress: their gzip form is longer than they are.
  std::string noise(4000, '\0');
  std::uint32_t state = 7;
  for (char& c : noise) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  const std::string gzip_noise = halvane::test::content_coded(noise, "gzip");
  ASSERT_GT(gzip_noise.size(), noise.size());
  auto coded = [](const std::string& body, const std::string& coding) {
    return Answer::text(200, halvane::test::content_coded(body, coding), "audio/mpeg")
        .header("Content-Encoding", coding);
  };
  Answer announced_short;  // says 4 bytes, then sends 4000
  announced_short.raw = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n" + sound;
  std::string corrupt = halvane::test::content_coded(sound, "gzip");
  for (std::size_t at = 12; at < corrupt.size() - 8; ++at) corrupt[at] = static_cast<char>(corrupt[at] ^ 0x5a);

  struct Case {
    std::string name;
    Answer answer;
    Json size;
    Json sha256;
    std::string outcome;  // the kept file's content, or the failure's message
  };
  std::vector<Case> cases = {
      {"gzip", coded(sound, "gzip"), 4000, digest(sound), sound},
      {"deflate", coded(sound, "deflate"), nullptr, digest(sound), sound},
      {"announced-longer-than-the-size", coded(noise, "gzip"), 4000, digest(noise), noise},
      {"inflates-past-the-size", coded(sound, "gzip"), 3999, nullptr, "the sound is larger than 3999 bytes"},
      {"announced-short", announced_short, 4000, nullptr, "the sound arrived with 4 bytes, not 4000"},
      {"corrupt", Answer::text(200, corrupt).header("Content-Encoding", "gzip"), nullptr, nullptr,
       "the server could not be reached: DecodingError"},
  };
  for (auto& c : cases) {
    server_.on("GET", "/media/" + c.name + ".mp3", c.answer);
    try {
      const auto kept = run(cache->fetch(url(c.name), c.sha256, c.size));
      EXPECT_EQ(kept.sha256, digest(c.outcome)) << c.name;
      EXPECT_EQ(read(kept.path), c.outcome) << c.name;
    } catch (const AudioFetchError& error) {
      EXPECT_EQ(error.what(), c.outcome) << c.name;
    }
  }
  run(cache->aclose());
}

// Slow under the sanitizers (32 MiB through the client), but it is what shows the client takes that much.
TEST_F(AudioCacheTest, SoundWithoutSizeIsCappedAt32MiB) {
  auto cache = make_cache();
  const std::string largest(audio::ORDER_AUDIO_MAX_BYTES, 's');
  server_.on("GET", "/media/largest.mp3", Answer::text(200, largest));
  server_.on("GET", "/media/larger.mp3", Answer::text(200, largest + "s"));
  EXPECT_EQ(run(cache->fetch(url("largest"), nullptr, nullptr)).bytes, 33554432);
  EXPECT_EQ(failure(*cache, url("larger"), nullptr, nullptr), "the sound is larger than 33554432 bytes");
  run(cache->aclose());
}

TEST_F(AudioCacheTest, FailedDirectorySyncLeavesTheFileWithoutARowUntilTheNextDownload) {
  auto cache = make_cache();
  const Json sound = serve("a");
  platform_.before_sync = [](const std::filesystem::path&) { throw halvane::fs::SystemError(EIO, "sync failed"); };
  EXPECT_THROW(run(cache->fetch(sound["url"], sound["sha256"], sound["bytes"])), halvane::fs::SystemError);
  EXPECT_EQ(read(file_of("a")), content_of("a"));
  EXPECT_EQ(cached_names().size(), 1u);
  EXPECT_FALSE(row(sound["sha256"]));

  // Not held without a row: fetched again, renamed over the file, recorded.
  platform_.before_sync = nullptr;
  run(cache->fetch(sound["url"], sound["sha256"], sound["bytes"]));
  EXPECT_EQ(requests_for("a"), 2u);
  EXPECT_TRUE(row(sound["sha256"]));
  EXPECT_EQ(cached_names().size(), 1u);
  run(cache->aclose());
}

TEST_F(AudioCacheTest, TwoFetchesOfOneSoundAtOnceLeaveOneFileAndOneRow) {
  auto cache = make_cache();
  server_.on("GET", "/media/a.mp3", Answer::text(200, content_of("a")).after(0.2));
  const auto both = run([&]() -> Awaitable<std::vector<store::AudioFile>> {
    std::vector<Awaitable<store::AudioFile>> work;
    work.push_back(cache->fetch(url("a"), nullptr, nullptr));
    work.push_back(cache->fetch(url("a"), nullptr, nullptr));
    auto files = co_await halvane::async::when_all(std::move(work));
    co_return files;
  }());
  EXPECT_EQ(both[0].path, both[1].path);
  EXPECT_EQ(requests_for("a"), 2u);
  EXPECT_EQ(cached_names(), std::vector<std::string>{digest(content_of("a")) + ".mp3"});
  EXPECT_TRUE(row(digest(content_of("a"))));
  run(cache->aclose());
}

TEST_F(AudioCacheTest, DownloadsGoOverVerifiedTls) {
  halvane::test::TrustTestAuthority trust;
  FakeAgentServer trusted({.tls = true});
  FakeAgentServer impostor({.tls = true, .identity = halvane::test::other_identity()});
  trusted.on("GET", "/s.mp3", Answer::text(200, "tls sound"));
  impostor.on("GET", "/s.mp3", Answer::text(200, "tls sound"));

  config_.server = trusted.url();
  auto cache = make_cache();
  EXPECT_EQ(run(cache->fetch(trusted.url() + "/s.mp3", digest("tls sound"), 9)).bytes, 9);
  run(cache->aclose());

  config_.server = impostor.url();
  auto fooled = make_cache();
  EXPECT_EQ(failure(*fooled, impostor.url() + "/s.mp3", nullptr, nullptr),
            "the server could not be reached: ConnectError");
  EXPECT_TRUE(impostor.requests().empty());
  run(fooled->aclose());
}

// ---- Holding ----------------------------------------------------------------------------------------------

TEST_F(AudioCacheTest, KeptFileIsHashedOncePerRunAndDeletedWhenDamaged) {
  const Json sound = serve("a");
  const std::string sha256 = sound["sha256"];
  auto first_run = make_cache();
  run(first_run->fetch(sound["url"], sha256, sound["bytes"]));

  // Altered after this run wrote it, keeping its size: this run does not read it again.
  std::ofstream(file_of("a"), std::ios::binary | std::ios::trunc) << "ID3 sound of Z";
  EXPECT_EQ(run(first_run->fetch(nullptr, sha256, nullptr)).sha256, sha256);
  EXPECT_EQ(requests_for("a"), 1u);
  EXPECT_TRUE(logs_.events("agent.audio_damaged").empty());
  run(first_run->aclose());

  // The next run hashes it before taking it: damaged, so deleted, forgotten and fetched again.
  auto next_run = make_cache();
  EXPECT_EQ(run(next_run->fetch(sound["url"], sha256, sound["bytes"])).sha256, sha256);
  EXPECT_EQ(requests_for("a"), 2u);
  EXPECT_EQ(read(file_of("a")), content_of("a"));
  const auto damaged = logs_.events("agent.audio_damaged");
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_EQ(damaged[0]["sha256"], sha256);
  EXPECT_EQ(damaged[0]["next"], "deleted and fetched again: its file is not the sound the plan names");
  EXPECT_EQ(damaged[0]["level"], "warning");

  // A damaged file whose fetch then fails is gone with its row.
  std::ofstream(file_of("a"), std::ios::binary | std::ios::trunc) << "ID3 sound of Z";
  auto third_run = make_cache();
  server_.on("GET", "/media/a.mp3", Answer::text(500, ""));
  EXPECT_EQ(failure(*third_run, sound["url"], sha256, sound["bytes"]), "the server answered 500");
  EXPECT_FALSE(std::filesystem::exists(file_of("a")));
  EXPECT_FALSE(row(sha256));
  run(next_run->aclose());
  run(third_run->aclose());
}

TEST_F(AudioCacheTest, HoldCheckLeavesShortMissingAndUnsizedFilesAlone) {
  auto earlier = make_cache();
  const Json shortened = serve("short");
  const Json missing = serve("missing");
  Json unsized = serve("unsized");
  for (const Json& sound : {shortened, missing, unsized})
    run(earlier->fetch(sound["url"], sound["sha256"], sound["bytes"]));
  run(earlier->aclose());
  std::filesystem::resize_file(file_of("short"), content_of("short").size() - 1);
  std::filesystem::remove(file_of("missing"));
  unsized.erase("bytes");

  // The server is down now: every sound that is not held is asked for, and none arrives.
  for (const char* ref : {"short", "missing", "unsized"})
    server_.on("GET", std::string("/media/") + ref + ".mp3", Answer::text(500, ""));
  server_.clear_requests();
  auto cache = make_cache();
  const Json plan = {{"audio", {shortened, missing, unsized}},
                     {"entries", {entry(hours(1), "short"), entry(hours(2), "missing"), entry(hours(3), "unsized")}}};
  EXPECT_EQ(prepare(*cache, 1, plan), std::nullopt);
  EXPECT_EQ(server_.requests().size(), 3u);

  EXPECT_TRUE(logs_.events("agent.audio_damaged").empty());
  EXPECT_EQ(std::filesystem::file_size(file_of("short")), content_of("short").size() - 1);
  EXPECT_TRUE(row(shortened["sha256"]));
  EXPECT_TRUE(row(missing["sha256"]));
  EXPECT_EQ(read(file_of("unsized")), content_of("unsized"));
  run(cache->aclose());
}

// ---- Preparing a plan ---------------------------------------------------------------------------------------

TEST_F(AudioCacheTest, PrepareFetchesNearSoundsNearestFirstAndTheRestInTheBackground) {
  auto cache = make_cache();
  server_.on("GET", "/media/d.mp3", Answer::text(404, ""));
  const Json plan = {
      {"audio", {serve("a"), serve("b"), serve("c"), item("d"), serve("e")}},
      {"entries", {entry(hours(30), "a"), entry(hours(5), "b"), entry(hours(60), "c"), entry(hours(100), "d")}}};

  const auto prepared = prepare(*cache, 4, plan);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->cached_until, N + hours(30));  // c is not held yet
  // The near sounds, nearest first, were in before the answer; the far ones wait for the task.
  std::vector<std::string> asked;
  for (const auto& request : server_.requests()) asked.push_back(request.path);
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0], "/media/b.mp3");
  EXPECT_EQ(asked[1], "/media/a.mp3");
  const auto said = logs_.events("agent.audio_prepared");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0]["revision"], 4);
  EXPECT_EQ(said[0]["sounds"], 5);
  EXPECT_EQ(said[0]["held"], 2);
  EXPECT_EQ(said[0]["later"], 3);
  EXPECT_EQ(said[0]["ready"], true);

  EXPECT_TRUE(cache->rest_running());
  run(cache->rest_fetched());
  asked.clear();
  for (const auto& request : server_.requests()) asked.push_back(request.path);
  EXPECT_EQ(asked,
            (std::vector<std::string>{"/media/b.mp3", "/media/a.mp3", "/media/c.mp3", "/media/d.mp3", "/media/e.mp3"}));
  const auto rest = logs_.events("agent.audio_rest_fetched");
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]["revision"], 4);
  EXPECT_EQ(rest[0]["sounds"], 3);
  EXPECT_EQ(rest[0]["held"], 2);
  const auto not_fetched = logs_.events("agent.audio_not_fetched");
  ASSERT_EQ(not_fetched.size(), 1u);
  EXPECT_EQ(not_fetched[0]["ref"], "d");
  EXPECT_EQ(not_fetched[0]["error"], "the server answered 404");
  EXPECT_EQ(not_fetched[0]["next"], "fetched again with the next plan");

  // The next plan downloads only what is still missing.
  server_.clear_requests();
  EXPECT_EQ(prepare(*cache, 5, plan), (halvane_agent::Prepared{N + hours(60)}));
  run(cache->rest_fetched());
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(requests_for("d"), 1u);
  run(cache->aclose());
}

TEST_F(AudioCacheTest, PrepareOutcomes) {
  auto cache = make_cache();
  // Nothing to hold: ready, reaching nowhere, and no task.
  EXPECT_EQ(prepare(*cache, 1, Json::object()), (halvane_agent::Prepared{std::nullopt}));
  const auto said = logs_.events("agent.audio_prepared");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0]["sounds"], 0);
  EXPECT_EQ(said[0]["held"], 0);
  EXPECT_EQ(said[0]["later"], 0);
  EXPECT_EQ(said[0]["ready"], true);
  EXPECT_FALSE(cache->rest_running());

  // A near sound that fails and one without a digest: not ready, and the far sound still goes to the task.
  server_.on("GET", "/media/n1.mp3", Answer::text(500, ""));
  Json no_digest = serve("n2");
  no_digest["sha256"] = nullptr;
  const Json failing = {{"audio", {item("n1"), no_digest, serve("f")}},
                        {"entries", {entry(hours(1), "n1"), entry(hours(2), "n2"), entry(hours(50), "f")}}};
  EXPECT_EQ(prepare(*cache, 2, failing), std::nullopt);
  const auto not_fetched = logs_.events("agent.audio_not_fetched");
  ASSERT_EQ(not_fetched.size(), 2u);
  EXPECT_EQ(not_fetched[0]["error"], "the server answered 500");
  EXPECT_EQ(not_fetched[1]["ref"], "n2");
  EXPECT_EQ(not_fetched[1]["error"], "the plan names the sound without its sha256");
  EXPECT_EQ(requests_for("n2"), 0u);
  run(cache->rest_fetched());
  EXPECT_TRUE(row(item("f")["sha256"]));

  // All held: nothing downloaded, no task, reaching the last moment.
  server_.clear_requests();
  const Json held = {{"audio", {item("f")}}, {"entries", {entry(hours(1), "f"), entry(hours(70), "f")}}};
  EXPECT_EQ(prepare(*cache, 3, held), (halvane_agent::Prepared{N + hours(70)}));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(cache->rest_running());

  // An item without its ref: the near sounds are fetched, then the plan cannot be read. No line, no task.
  logs_.clear();
  Json refless = serve("x");
  refless.erase("ref");
  const Json malformed = {{"audio", {serve("a"), refless}}, {"entries", {entry(hours(1), "a")}}};
  EXPECT_THROW(prepare(*cache, 6, malformed), halvane::KeyError);
  EXPECT_EQ(requests_for("a"), 1u);
  EXPECT_TRUE(logs_.events("agent.audio_prepared").empty());
  EXPECT_FALSE(cache->rest_running());
  run(cache->aclose());
}

// A plan just taken holds its whole document: once its view is read, the preparation lets it go rather than
// holding it through the downloads.
TEST_F(AudioCacheTest, PrepareLetsThePlanGoBeforeItFetches) {
  auto cache = make_cache();
  auto plan = held_plan(1, {{"audio", {item("a")}}, {"entries", {entry(hours(1), "a")}}});
  const std::weak_ptr<const store::HeldPlan> watched = plan;
  std::atomic<int> held_while_fetching{-1};
  server_.on("GET", "/media/a.mp3", [&](const halvane::test::RecordedRequest&) {
    held_while_fetching = watched.expired() ? 0 : 1;
    return Answer::text(200, content_of("a"), "audio/mpeg");
  });
  EXPECT_EQ(run(cache->prepare(std::move(plan))), (halvane_agent::Prepared{N + hours(1)}));
  EXPECT_EQ(held_while_fetching, 0);
  run(cache->aclose());
}

TEST_F(AudioCacheTest, SoundNamedByManyItemsIsFetchedOncePerRound) {
  auto cache = make_cache();
  // Each item has its own signed URL; "call" is needed near and far, "late" only far.
  auto named = [&](const std::string& ref, const std::string& sound) {
    Json item = this->item(sound);
    item["ref"] = ref;
    item["url"] = url(sound) + "-" + ref;
    return item;
  };
  serve("call");
  serve("late");
  Json audio = Json::array();
  Json entries = Json::array();
  for (int day = 0; day < 6; ++day) {
    const std::string call = "call-" + std::to_string(day);
    const std::string late = "late-" + std::to_string(day);
    audio.push_back(named(call, "call"));
    audio.push_back(named(late, "late"));
    entries.push_back(entry(hours(1 + 24 * day), call));
    entries.push_back(entry(hours(60 + 24 * day), late));
  }
  const Json plan = {{"audio", audio}, {"entries", entries}};

  EXPECT_EQ(prepare(*cache, 1, plan), (halvane_agent::Prepared{N + hours(49)}));  // up to the first "late"
  EXPECT_EQ(requests_for("call"), 1u);  // before the answer, and for every item naming it
  run(cache->rest_fetched());
  EXPECT_EQ(requests_for("call"), 1u);
  EXPECT_EQ(requests_for("late"), 1u);
  const auto said = logs_.events("agent.audio_prepared");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0]["held"], 1);
  EXPECT_EQ(said[0]["later"], 1);

  // Held now: checked once more, never fetched again.
  server_.clear_requests();
  EXPECT_EQ(prepare(*cache, 2, plan), (halvane_agent::Prepared{N + hours(60 + 24 * 5)}));
  EXPECT_TRUE(server_.requests().empty());

  // A shared sound whose one fetch fails leaves every item naming it waiting for the next round.
  server_.on("GET", "/media/down.mp3", Answer::text(500, ""));
  const Json failing = {{"audio", {named("d1", "down"), named("d2", "down")}},
                        {"entries", {entry(hours(1), "d1"), entry(hours(2), "d2")}}};
  EXPECT_EQ(prepare(*cache, 3, failing), std::nullopt);
  EXPECT_EQ(requests_for("down"), 1u);
  EXPECT_EQ(logs_.events("agent.audio_not_fetched").size(), 1u);
  EXPECT_FALSE(cache->rest_running());
  run(cache->aclose());
}

TEST_F(AudioCacheTest, NewerPlanOrCloseEndsTheBackgroundTaskFirst) {
  auto cache = make_cache();
  server_.on("GET", "/media/slow.mp3", Answer::stalled());
  const Json first = {{"audio", {item("slow")}}, {"entries", {entry(hours(60), "slow")}}};
  const Json second = {{"audio", {serve("f")}}, {"entries", {entry(hours(60), "f")}}};

  const auto one = held_plan(1, first);
  const auto two = held_plan(2, second);
  const auto three = held_plan(3, first);
  run([&]() -> Awaitable<void> {
    co_await cache->prepare(one);
    EXPECT_TRUE(cache->rest_running());
    co_await halvane::async::sleep(0.2);  // the task's download is in flight

    co_await cache->prepare(two);
    co_await cache->rest_fetched();
    const auto kept = co_await store_.audio(item("f")["sha256"].get<std::string>());
    EXPECT_TRUE(kept);

    co_await cache->prepare(three);
    co_await halvane::async::sleep(0.2);
    co_await cache->aclose();
    EXPECT_FALSE(cache->rest_running());
  }());
  // Only the task that ran to its end said so; the cancelled ones wrote nothing.
  const auto rest = logs_.events("agent.audio_rest_fetched");
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]["revision"], 2);
  EXPECT_TRUE(logs_.events("agent.audio_rest_failed").empty());
  EXPECT_EQ(requests_for("slow"), 2u);
  // The client is closed with the cache.
  EXPECT_EQ(failure(*cache, url("f"), nullptr, nullptr), "the server could not be reached: PoolClosed");
}

TEST_F(AudioCacheTest, BackgroundTaskThatFailsSaysSo) {
  auto cache = make_cache();
  server_.on("GET", "/media/late.mp3", Answer::text(200, content_of("late")).after(0.3));
  const Json plan = {{"audio", {item("late")}}, {"entries", {entry(hours(60), "late")}}};
  const auto held = held_plan(9, plan);
  run([&]() -> Awaitable<void> {
    co_await cache->prepare(held);
    co_await halvane::async::sleep(0.1);
    co_await store_.close();  // the sound arrives, and its row cannot be written
    co_await cache->rest_fetched();
  }());
  const auto failed = logs_.events("agent.audio_rest_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["revision"], 9);
  EXPECT_EQ(failed[0]["error"], "DatabaseError");
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_TRUE(logs_.events("agent.audio_rest_fetched").empty());
  run(cache->aclose());
}

// ---- Pruning ------------------------------------------------------------------------------------------------

TEST_F(AudioCacheTest, PruneDeletesWhatNoPlanUsedForSixteenDays) {
  clock_.set_now(N + std::chrono::milliseconds(500));
  const auto cutoff_second = N - std::chrono::days(16);
  std::filesystem::create_directories(cache_dir());
  auto put = [&](const std::string& name, Instant last_used, bool with_file) {
    const std::string sha256 = digest(content_of(name));
    const auto path = cache_dir() / (sha256 + ".mp3");
    if (with_file) std::ofstream(path, std::ios::binary) << content_of(name);
    run(store_.put_audio(sha256, path, static_cast<std::int64_t>(content_of(name).size()), last_used));
    return sha256;
  };
  const auto old = put("old", cutoff_second - std::chrono::seconds(1), true);
  const auto edge = put("edge", cutoff_second, true);  // the cutoff's own second
  const auto gone = put("gone", cutoff_second - hours(24), false);
  const auto stuck = put("stuck", cutoff_second - hours(24), false);
  std::filesystem::create_directories(file_of("stuck") / "inside");  // cannot be deleted as a file
  const auto used = put("used", cutoff_second - hours(300), true);

  auto cache = make_cache();
  const Json plan = {{"audio", {item("used")}}, {"entries", {entry(hours(1), "used")}}};
  EXPECT_EQ(prepare(*cache, 1, plan), (halvane_agent::Prepared{N + hours(1)}));

  EXPECT_FALSE(row(old));
  EXPECT_FALSE(std::filesystem::exists(file_of("old")));
  EXPECT_FALSE(row(gone));
  EXPECT_TRUE(row(edge));
  EXPECT_TRUE(std::filesystem::exists(file_of("edge")));
  EXPECT_EQ(row(used)->last_used, N);  // marked as used (to the second) before the prune
  EXPECT_TRUE(std::filesystem::exists(file_of("used")));
  EXPECT_TRUE(row(stuck));

  std::set<std::string> pruned;
  for (const auto& line : logs_.events("agent.audio_pruned")) pruned.insert(line["sha256"].get<std::string>());
  EXPECT_EQ(pruned, (std::set<std::string>{old, gone}));
  const auto not_pruned = logs_.events("agent.audio_not_pruned");
  ASSERT_EQ(not_pruned.size(), 1u);
  EXPECT_EQ(not_pruned[0]["sha256"], stuck);
  EXPECT_EQ(not_pruned[0]["error"], "IsADirectoryError");
  run(cache->aclose());
}

}  // namespace
