/*
 * Exercises the hub credential twice over: as a value that checks its token and shows it
 * abbreviated, and as a JSON file that is read, written, reserved and forgotten in a state
 * directory. Each file test works in its own temporary directory, and the writing ones pass a fake
 * platform that records replacements and directory syncs or makes a replacement fail. New contents
 * go to the staging name .credential.new and are then moved onto credential, so the tests inspect
 * both names after success, failure and competing writers. Two tests change the process-wide file
 * size limit and one changes the umask, and each puts the old setting back before it goes on.
 */
#include "halvane_agent/credential.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvane/fs/durable.h"
#include "support/enrolment.h"
#include "support/fake_platform.h"

#include "support/hub_process.h"
#include "support/unblocked_read.h"

namespace {

namespace fs = std::filesystem;
using halvane::time::Instant;
using halvane::time::Uuid;
using halvane_agent::credential::Credential;
using halvane_agent::credential::CredentialUnreadableError;

// Sixty-four lower-case hex digits, so TOKEN below is 6 + 64 = 70 characters, the exact length the
// constructor accepts.
const std::string HEX = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string TOKEN = "hv_ag_" + HEX;
// Differs from TOKEN right after hv_ag_, so the two can be told apart even by their shortened
// prefixes, hv_ag_eeeeee against hv_ag_012345.
const std::string OTHER_TOKEN = "hv_ag_" + std::string(64, 'e');
using halvane::test::HOME_ID;
using halvane::test::HOME_UUID;
// Six microseconds need leading zeros in the fraction, so a writer or parser that drops or
// misplaces them gives a different instant.
const Instant ISSUED = halvane::time::parse_instant("2025-01-02T03:04:05.000006+00:00");
// The reader's message is the file's path followed by exactly this text, so changing the wording
// in the reader means changing it here too.
const std::string UNREADABLE_TAIL =
    " is not a credential this hub wrote; run `halvane-hub forget`, then enrol again from This home's hub";

Credential cafe() { return Credential(TOKEN, HOME_UUID, "Caf\xC3\xA9 \xF0\x9F\x98\x80", ISSUED); }

using halvane::test::TempDir;

using halvane::test::slurp;

// Replaces whatever bytes the file held, creating parent directories first. The stream is a
// temporary, so it is flushed and closed at the end of its statement and the bytes are there for
// the next read.
void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Uses lstat, so a symbolic link would report its own mode and not its target's.
mode_t mode_of(const fs::path& path) {
  // Zeroed first, so a path that cannot be examined yields mode 0 and fails the comparison instead
  // of giving a stray value.
  struct stat status {};
  ::lstat(path.c_str(), &status);
  // Drops the file type bits and keeps the permissions with the setuid, setgid and sticky bits, so
  // an unexpected special bit also fails a check.
  return status.st_mode & 07777;
}

// Builds the four-member JSON text by hand, independently of the writer under test. home_name goes
// in as raw JSON, so callers supply the quotes themselves and can also pass a bare number; the
// other three values are quoted here.
std::string document(const std::string& token, const std::string& home_id, const std::string& home_name,
                     const std::string& issued_at) {
  return "{\"token\": \"" + token + "\", \"home_id\": \"" + home_id + "\", \"home_name\": " + home_name +
         ", \"issued_at\": \"" + issued_at + "\"}";
}

TEST(Credential, RefusesEveryTokenNotOfTheExactShapeWithoutQuotingIt) {
  // Each entry breaks one rule: 69 characters, 71 characters, an upper-case digit at the right
  // length, a wrong prefix, a trailing newline, a leading space, and nothing at all.
  const std::string refused[] = {
      TOKEN.substr(0, 69), TOKEN + "0", "hv_ag_" + std::string(63, '0') + "A", "hv_ab_" + HEX, TOKEN + "\n",
      " " + TOKEN,         "",
  };
  for (const std::string& token : refused) {
    try {
      Credential(token, HOME_UUID, "Home", ISSUED);
      // Reports the length alone, so that even a failing test does not print the token.
      ADD_FAILURE() << "accepted a token of " << token.size() << " characters";
    } catch (const halvane::ValueError& error) {
      // The text is fixed, which is what proves that no part of the refused token is repeated in
      // it.
      EXPECT_STREQ(error.what(), "not a hub token (hv_ag_ and 64 hex characters)");
    }
  }
}

TEST(Credential, ShowsTheTokenOnlyByItsPrefix) {
  const Credential credential = cafe();
  EXPECT_EQ(credential.prefix(), "hv_ag_012345");
  EXPECT_EQ(credential.authorization(), "Bearer " + TOKEN);
  // "Bearer " adds 7 characters to the 70 of the token.
  EXPECT_EQ(credential.authorization().size(), 77u);
  EXPECT_EQ(credential.repr(), "Credential(prefix='hv_ag_012345', home_id='" + std::string(HOME_ID) + "')");
  // The prefix is followed by the UTF-8 bytes of a single ellipsis character, U+2026.
  EXPECT_EQ(credential.text(), "hv_ag_012345\xE2\x80\xA6");
  std::ostringstream shown;
  shown << credential;
  EXPECT_EQ(shown.str(), credential.repr());

  // Every occurrence of the whole token is shortened, even inside a longer word. A bare prefix, a
  // different token and empty text come back unchanged.
  const std::pair<std::string, std::string> concealed[] = {
      {"a " + TOKEN + " b " + TOKEN, "a hv_ag_012345\xE2\x80\xA6 b hv_ag_012345\xE2\x80\xA6"},
      {"word" + TOKEN + "word", "wordhv_ag_012345\xE2\x80\xA6word"},
      {"only hv_ag_012345 here", "only hv_ag_012345 here"},
      {OTHER_TOKEN, OTHER_TOKEN},
      {"", ""},
  };
  for (const auto& [text, expected] : concealed) EXPECT_EQ(credential.conceals(text), expected);
}

TEST(Credential, RotatedKeepsTheHomeAndLeavesTheOriginalAlone) {
  const Credential original = cafe();
  // 24 * 30 hours is 30 days, far enough from ISSUED that keeping the old time would show.
  const Instant later = ISSUED + std::chrono::hours(24 * 30);
  const Credential next = original.rotated(OTHER_TOKEN, later);
  EXPECT_EQ(next.prefix(), "hv_ag_eeeeee");
  EXPECT_EQ(next.home_id(), HOME_UUID);
  EXPECT_EQ(next.home_name(), original.home_name());
  EXPECT_EQ(next.issued_at(), later);
  EXPECT_EQ(original.prefix(), "hv_ag_012345");
  // Rotation applies the same shape check as the constructor, so a malformed replacement token
  // throws instead of producing a credential.
  EXPECT_THROW(original.rotated("hv_ag_short", later), halvane::ValueError);
}

TEST(CredentialFile, WritesOneOwnerOnlyLineInPythonsJsonFormAndReadsItBack) {
  TempDir dir;
  // None of the three levels exists yet, so the write has to create the whole chain.
  const fs::path state_dir = dir.path() / "x" / "a" / "b";
  halvane::test::FakePlatform platform;
  // A missing file, or even a missing directory, is an ordinary answer and not an error: reading
  // gives no value and forgetting reports that nothing was removed.
  EXPECT_EQ(halvane_agent::credential::read_credential(state_dir), std::nullopt);
  EXPECT_FALSE(halvane_agent::credential::forget(state_dir, platform));

  // The umask belongs to the whole process, so it is saved and restored around the write. Under
  // 077 a directory requested as 0777 comes out as 0700, the mode expected below.
  mode_t saved = ::umask(077);
  halvane_agent::credential::write_credential(state_dir, cafe(), platform);
  ::umask(saved);
  // Compares exact bytes: a space after each colon and comma, members in this order, no final
  // newline, and non-ASCII characters escaped. U+1F600 becomes a pair: 0x1F600 - 0x10000 = 0xF600,
  // whose upper ten bits give d83d and lower ten de00.
  EXPECT_EQ(slurp(state_dir / "credential"),
            "{\"token\": \"" + TOKEN +
                "\", \"home_id\": \"" + HOME_ID + "\", \"home_name\": \"Caf\\u00e9 "
                "\\ud83d\\ude00\", \"issued_at\": \"2025-01-02T03:04:05.000006+00:00\"}");
  EXPECT_EQ(mode_of(state_dir), 0700u);
  EXPECT_EQ(mode_of(state_dir / "credential"), 0600u);
  EXPECT_EQ(halvane_agent::credential::read_credential(state_dir), cafe());
  // One replacement, from a staging file in the same directory. Staying in one directory keeps
  // both names on one file system, which a rename needs to swap the file in a single step.
  EXPECT_EQ(platform.replacements(),
            (std::vector<std::pair<fs::path, fs::path>>{{state_dir / ".credential.new", state_dir / "credential"}}));
  // The directory is synced once after the write, since a rename is durable only when the
  // directory entry itself has reached the disk.
  EXPECT_EQ(platform.synced_directories(), std::vector<fs::path>{state_dir});
}

TEST(CredentialFile, ReadsTheFormsAHandOrAnotherWriterMayLeave) {
  TempDir dir;
  const std::string name = "\"Caf\\u00e9 \\ud83d\\ude00\"";
  const std::string home = HOME_ID;
  // All of these must equal cafe(). They vary the surrounding whitespace, the zone (05:04:05+02:00
  // is the same instant as 03:04:05 UTC), and the UUID's spelling with braces, upper case, no
  // hyphens or a urn prefix.
  const std::string same[] = {
      document(TOKEN, home, name, "2025-01-02T03:04:05.000006+00:00") + "\n",
      "  \n\t" + document(TOKEN, home, name, "2025-01-02T03:04:05.000006+00:00") + " \r\n",
      document(TOKEN, home, name, "2025-01-02T03:04:05.000006Z"),
      document(TOKEN, home, name, "2025-01-02T05:04:05.000006+02:00"),
      document(TOKEN, "{5F0C1A2B3C4D4E5F8A9B0C1D2E3F4A5B}", name, "2025-01-02T03:04:05.000006+00:00"),
      document(TOKEN, "urn:uuid:" + home, name, "2025-01-02T03:04:05.000006+00:00"),
      // A member written twice counts by its last value; a member of no meaning is ignored.
      "{\"token\": \"" + OTHER_TOKEN + "\", \"token\": \"" + TOKEN + "\", \"home_id\": \"" + home +
          "\", \"home_name\": " + name + ", \"issued_at\": \"2025-01-02T03:04:05.000006+00:00\", \"extra\": 1}",
  };
  for (const std::string& content : same) {
    put(dir.path() / "credential", content);
    EXPECT_EQ(halvane_agent::credential::read_credential(dir.path()), cafe()) << content;
  }

  // A home name given as a bare JSON number is taken as its text, unlike home_id, where a number
  // makes the file unreadable.
  put(dir.path() / "credential", document(TOKEN, home, "42", "2025-01-02T03:04:05+00:00"));
  EXPECT_EQ(halvane_agent::credential::read_credential(dir.path())->home_name(), "42");
}

TEST(CredentialFile, AnythingElseIsUnreadableAndTheMessageNamesOnlyTheFile) {
  TempDir dir;
  const std::string home = HOME_ID;
  const std::string when = "2025-01-02T03:04:05+00:00";
  // Covers a byte order mark, empty and cut-off text, a wrong top-level type, a missing member, a
  // UUID one character short, wrong member types, bad times, a bad token, trailing text and an
  // invalid UTF-8 byte. They must all end in the same error, so callers need to handle just one.
  const std::string unreadable[] = {
      "\xEF\xBB\xBF" + document(TOKEN, home, "\"n\"", when),
      "",
      "[]",
      "{\"token\": \"" + TOKEN + "\"",
      "{\"token\": \"" + TOKEN + "\", \"home_id\": \"" + home + "\", \"home_name\": \"n\"}",
      document(TOKEN, home.substr(0, 35), "\"n\"", when),
      "{\"token\": \"" + TOKEN + "\", \"home_id\": 7, \"home_name\": \"n\", \"issued_at\": \"" + when + "\"}",
      "{\"token\": \"" + TOKEN + "\", \"home_id\": null, \"home_name\": \"n\", \"issued_at\": \"" + when + "\"}",
      document(TOKEN, home, "\"n\"", "2025-01-02T03:04:05"),  // a time without its zone
      document(TOKEN, home, "\"n\"", "yesterday"),
      document(TOKEN.substr(0, 69) + "Z", home, "\"n\"", when),
      document(TOKEN, home, "\"n\"", when) + " trailing",
      "\xFF" + document(TOKEN, home, "\"n\"", when),
  };
  for (const std::string& content : unreadable) {
    put(dir.path() / "credential", content);
    try {
      halvane_agent::credential::read_credential(dir.path());
      ADD_FAILURE() << "read: " << content;
    } catch (const CredentialUnreadableError& error) {
      EXPECT_EQ(std::string(error.what()), (dir.path() / "credential").string() + UNREADABLE_TAIL);
      // Looks for the first 16 digits and not the whole token, so a message that leaked a part of
      // it would be caught as well.
      EXPECT_EQ(std::string(error.what()).find(HEX.substr(0, 16)), std::string::npos);
    }
  }

  // The file must go first, because a directory cannot be created over it. A directory in its
  // place is expected to surface as a system error.
  fs::remove(dir.path() / "credential");
  fs::create_directory(dir.path() / "credential");
  EXPECT_THROW(halvane_agent::credential::read_credential(dir.path()), halvane::fs::SystemError);
}

// What stands at the credential's place may be something no hub wrote: a FIFO would hold a reader for ever and a
// link to an endless device would fill its memory. Each is refused at once as unreadable.
TEST(CredentialFile, WhatIsNotARegularFileIsUnreadableAndNeverWaitedOn) {
  TempDir dir;
  const fs::path path = dir.path() / "credential";
  const std::vector<std::function<void()>> makers = {
      [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
      [&] { fs::create_symlink("/dev/zero", path); },
  };
  for (const auto& make : makers) {
    // On the first round there is nothing to remove, which is no error; on the second it clears
    // the FIFO, since the link needs the name free.
    fs::remove(path);
    make();
    // The lambda turns the outcome into text, so one comparison tells a refusal with the right
    // message from a read that wrongly succeeded and answered "read".
    const std::string answer = halvane::test::unblocked_read(path, [&] {
      try {
        halvane_agent::credential::read_credential(dir.path());
      } catch (const CredentialUnreadableError& error) {
        return std::string(error.what());
      }
      return std::string("read");
    });
    EXPECT_EQ(answer, path.string() + UNREADABLE_TAIL);
  }
}

TEST(CredentialFile, ALeftoverStagingFileGoesButWhatIsNotAFileStopsTheWrite) {
  TempDir dir;
  halvane::test::FakePlatform platform;
  halvane_agent::credential::write_credential(dir.path(), cafe(), platform);
  const std::string before = slurp(dir.path() / "credential");
  // Keeps the same issue time, so the two credentials differ by token alone.
  const Credential rotated = cafe().rotated(OTHER_TOKEN, ISSUED);

  // Stands for a write that was cut off midway. The next write must replace this rest and not
  // append to it or give up.
  put(dir.path() / ".credential.new", "{\"token\": \"hv_ag_half");
  halvane_agent::credential::write_credential(dir.path(), rotated, platform);
  EXPECT_EQ(halvane_agent::credential::read_credential(dir.path()), rotated);

  put(dir.path() / "elsewhere", "untouched");
  // The previous write left the staging name free, or creating the link would throw. The write
  // must remove the link itself: writing through it would change elsewhere, which is checked
  // below.
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / ".credential.new");
  halvane_agent::credential::write_credential(dir.path(), cafe(), platform);
  // Writing the same credential again gives the same bytes, so before can serve as the expected
  // content after a round of other writes.
  EXPECT_EQ(slurp(dir.path() / "credential"), before);
  EXPECT_EQ(slurp(dir.path() / "elsewhere"), "untouched");

  // A directory is not cleared away as a leftover file is. The write stops with an error before
  // the credential changes, and the directory stays.
  fs::create_directory(dir.path() / ".credential.new");
  EXPECT_THROW(halvane_agent::credential::write_credential(dir.path(), rotated, platform), halvane::fs::SystemError);
  EXPECT_EQ(slurp(dir.path() / "credential"), before);
  EXPECT_TRUE(fs::is_directory(dir.path() / ".credential.new"));
}

TEST(CredentialFile, AFailedWriteLeavesTheOldFileByteForByte) {
  TempDir dir;
  halvane::test::FakePlatform platform;
  halvane_agent::credential::write_credential(dir.path(), cafe(), platform);
  const std::string before = slurp(dir.path() / "credential");
  const Credential rotated = cafe().rotated(OTHER_TOKEN, ISSUED);

  // The durable replace fails.
  platform.before_replace = [](const fs::path& source, const fs::path&) {
    halvane::fs::raise_system_error(EIO, source);
  };
  EXPECT_THROW(halvane_agent::credential::write_credential(dir.path(), rotated, platform), halvane::fs::SystemError);
  EXPECT_EQ(slurp(dir.path() / "credential"), before);
  EXPECT_FALSE(fs::exists(dir.path() / ".credential.new"));
  // Without this reset the next write could fail through the hook and hide whether the size limit
  // was met.
  platform.before_replace = nullptr;

  // The disk fills while the staging file is written.
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Exceeding the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write return EFBIG instead, so it must be set before the limit is lowered.
  auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Thirty-two bytes cannot hold even the 70-character token, so the write is bound to fail. The
  // hard limit is left alone, which lets the soft one be raised again.
  small.rlim_cur = 32;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // Stays 0 if nothing is thrown, which then fails the comparison with EFBIG. The checks wait
  // until the limit is restored, because it binds every file the process writes.
  int failure = 0;
  try {
    halvane_agent::credential::write_credential(dir.path(), rotated, platform);
  } catch (const halvane::fs::SystemError& error) {
    failure = error.error_number();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, saved_handler);
  EXPECT_EQ(failure, EFBIG);
  EXPECT_EQ(slurp(dir.path() / "credential"), before);
  EXPECT_FALSE(fs::exists(dir.path() / ".credential.new"));
}

// Sets the largest file this process may write for its lifetime, every write beyond it failing with EFBIG.
class FileSizeLimit {
 public:
  // The signal is ignored in the initialiser, before the body lowers the limit, so no write can
  // meet the limit while the default action still applies.
  explicit FileSizeLimit(rlim_t bytes) : handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit small = saved_;
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  // Undoes the constructor in reverse: the limit rises first, and the old signal handling returns
  // once it can no longer be triggered by the small limit.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, handler_);
  }

 private:
  rlimit saved_{};
  void (*handler_)(int);
};

TEST(CredentialFile, AReservationTakesItsRoomFirstAndLeavesNothingUnlessCommitted) {
  TempDir dir;
  halvane::test::FakePlatform platform;
  const fs::path staging = dir.path() / ".credential.new";
  halvane_agent::credential::write_credential(dir.path(), cafe(), platform);
  const std::string before = slurp(dir.path() / "credential");
  const Credential rotated = cafe().rotated(OTHER_TOKEN, ISSUED);

  {
    // Declared before the reservation that is given its address, so it outlives it.
    const Credential current = cafe();
    auto room = halvane_agent::credential::reserve(dir.path(), &current);
    // The staging file really has the reserved size at this point, so a full disk shows up when
    // reserving and not later, when the new credential is already in hand.
    EXPECT_GE(fs::file_size(staging), halvane_agent::credential::RESERVED_BYTES);
    room.release();
    EXPECT_FALSE(fs::exists(staging));
    // Left without release or commit on purpose: the end of the scope destroys it, and its
    // destructor has to remove the staging file.
    auto dropped = halvane_agent::credential::reserve(dir.path());
  }
  EXPECT_FALSE(fs::exists(staging)) << "a reservation dropped unused gives its room back";
  EXPECT_EQ(slurp(dir.path() / "credential"), before);

  int failure = 0;
  try {
    // Lives inside the try block, so unwinding restores the limit before the handler runs and the
    // checks below work under normal limits.
    FileSizeLimit full(64);
    halvane_agent::credential::reserve(dir.path());
  } catch (const halvane::fs::SystemError& error) {
    failure = error.error_number();
  }
  EXPECT_EQ(failure, EFBIG);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(slurp(dir.path() / "credential"), before);

  auto room = halvane_agent::credential::reserve(dir.path());
  room.commit(rotated, platform);
  EXPECT_EQ(halvane_agent::credential::read_credential(dir.path()), rotated);
  EXPECT_EQ(mode_of(dir.path() / "credential"), 0600u);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(platform.replacements().back(), std::make_pair(staging, dir.path() / "credential"));
  // Releasing after a commit must do nothing: the file has been moved to its final name, and
  // removing it there would lose the stored credential.
  room.release();
  EXPECT_EQ(halvane_agent::credential::read_credential(dir.path()), rotated);
}

// The service and the rotate command share the staging name: a writer that takes it over meanwhile neither loses
// its own write nor spoils the other's.
TEST(CredentialFile, AReservationWhoseStagingNameWasTakenOverStillWritesWholeAndRemovesOnlyItsOwn) {
  TempDir dir;
  halvane::test::FakePlatform platform;
  const fs::path staging = dir.path() / ".credential.new";
  const Credential rotated = cafe().rotated(OTHER_TOKEN, ISSUED);

  // Both reservations use the same staging name, so the second takes it from the first. Releasing
  // the first must then notice that the file there is no longer its own.
  auto first = halvane_agent::credential::reserve(dir.path());
  auto second = halvane_agent::credential::reserve(dir.path());
  first.release();
  EXPECT_TRUE(fs::exists(staging)) << "the second reservation's room stays";
  second.commit(cafe(), platform);
  EXPECT_EQ(halvane_agent::credential::read_credential(dir.path()), cafe());

  auto third = halvane_agent::credential::reserve(dir.path());
  // This write takes the staging name from the third reservation and moves its own file away, so
  // the commit that follows finds its room gone and must still store a complete credential.
  halvane_agent::credential::write_credential(dir.path(), cafe(), platform);
  third.commit(rotated, platform);
  EXPECT_EQ(halvane_agent::credential::read_credential(dir.path()), rotated);
  EXPECT_FALSE(fs::exists(staging));
}

// `enrol` and a claiming service may both hold a first credential: the one whose turn comes second keeps nothing
// (neither what goes with it nor the file) and learns which credential stands.
TEST(CredentialFile, AFirstCredentialIsKeptOnlyWhereNoneStandsYet) {
  TempDir dir;
  halvane::test::FakePlatform platform;
  const fs::path staging = dir.path() / ".credential.new";
  const Credential other = cafe().rotated(OTHER_TOKEN, ISSUED);
  // Records which callbacks ran, to show that the step tied to a credential is run for the one
  // kept and not for the one refused.
  std::vector<std::string> steps;

  auto first = halvane_agent::credential::reserve(dir.path());
  // Reserved before the first commits, so the second cannot learn of the stored credential when
  // reserving; commit_first has to look again.
  auto second = halvane_agent::credential::reserve(dir.path());
  first.commit_first(cafe(), platform, [&] { steps.push_back("first"); });
  EXPECT_EQ(halvane_agent::credential::read_credential(dir.path()), cafe());
  const std::string kept = slurp(dir.path() / "credential");
  try {
    second.commit_first(other, platform, [&] { steps.push_back("second"); });
    ADD_FAILURE() << "a second first credential was kept";
  } catch (const halvane_agent::credential::CredentialHeldError& held) {
    // The error carries the credential that stands, so the loser can go on with it without reading
    // the file again.
    EXPECT_EQ(held.stored(), cafe());
    EXPECT_EQ(std::string(held.what()).find(HEX), std::string::npos) << "the message never holds the token";
  }
  EXPECT_EQ(steps, std::vector<std::string>{"first"});
  EXPECT_EQ(slurp(dir.path() / "credential"), kept);
  EXPECT_FALSE(fs::exists(staging)) << "the room given back";

  // What stands and is no credential of this hub is replaced, as any first credential replaces it; a failure of
  // the step before leaves the file as it was.
  put(dir.path() / "credential", "not a credential");
  auto third = halvane_agent::credential::reserve(dir.path());
  // The callback's own exception reaches the caller, and the old bytes survive, so the file must
  // not be replaced before the callback has succeeded.
  EXPECT_THROW(third.commit_first(other, platform, [] { throw halvane::OSError("the store is full"); }),
               halvane::OSError);
  EXPECT_EQ(slurp(dir.path() / "credential"), "not a credential");
  auto fourth = halvane_agent::credential::reserve(dir.path());
  fourth.commit_first(other, platform, [] {});
  EXPECT_EQ(halvane_agent::credential::read_credential(dir.path()), other);
}

TEST(CredentialFile, AWriteMakesTheFileOwnerOnlyAndKeepsTheDirectorysOwnMode) {
  TempDir dir;
  halvane::test::FakePlatform platform;
  ::chmod(dir.path().c_str(), 0755);
  put(dir.path() / "credential", "{}");
  ::chmod((dir.path() / "credential").c_str(), 0644);
  // The old content, {}, is not a readable credential, and the write must not depend on it. The
  // result has mode 0600 though the file it replaces had 0644, while an existing directory keeps
  // its 0755.
  halvane_agent::credential::write_credential(dir.path(), cafe(), platform);
  EXPECT_EQ(mode_of(dir.path() / "credential"), 0600u);
  EXPECT_EQ(mode_of(dir.path()), 0755u);
}

TEST(CredentialFile, ForgetRemovesTheCredentialAlone) {
  TempDir dir;
  halvane::test::FakePlatform platform;
  halvane_agent::credential::write_credential(dir.path(), cafe(), platform);
  put(dir.path() / ".credential.new", "left over");
  put(dir.path() / "agent.sqlite3", "store");
  // Counted after the setup write, which syncs too, so that the checks below measure forget alone.
  const auto synced_before = platform.synced_directories().size();
  EXPECT_TRUE(halvane_agent::credential::forget(dir.path(), platform));
  EXPECT_EQ(platform.synced_directories().size(), synced_before + 1);
  EXPECT_EQ(platform.synced_directories().back(), dir.path());
  // With nothing left to remove, the second call returns false and does not sync the directory
  // again.
  EXPECT_FALSE(halvane_agent::credential::forget(dir.path(), platform));
  EXPECT_EQ(platform.synced_directories().size(), synced_before + 1);
  EXPECT_EQ(halvane_agent::credential::read_credential(dir.path()), std::nullopt);
  EXPECT_TRUE(fs::exists(dir.path() / ".credential.new"));
  EXPECT_TRUE(fs::exists(dir.path() / "agent.sqlite3"));
}

TEST(CredentialFile, TwoWritersAtOnceNeverSpoilEachOthersWrite) {
  TempDir dir;
  halvane::test::FakePlatform platform;
  const Credential first = cafe();
  const Credential second = cafe().rotated(OTHER_TOKEN, ISSUED);
  // Both threads add to this count, so it has to be atomic.
  std::atomic<int> failures{0};
  auto writer = [&](const Credential& credential) {
    for (int round = 0; round < 40; ++round) {
      // An exception leaving a thread's function would end the whole process, so each failure is
      // counted here and checked after both threads have finished.
      try {
        halvane_agent::credential::write_credential(dir.path(), credential, platform);
      } catch (const std::exception&) {
        ++failures;
      }
    }
  };
  // Passed by reference, which is sound because both credentials outlive the joins below.
  std::thread one(writer, std::cref(first));
  std::thread two(writer, std::cref(second));
  one.join();
  two.join();
  EXPECT_EQ(failures.load(), 0);
  auto stored = halvane_agent::credential::read_credential(dir.path());
  ASSERT_TRUE(stored.has_value());
  // Either writer may be the last, so both results are right; a file mixed from the two would be
  // unreadable or equal neither.
  EXPECT_TRUE(*stored == first || *stored == second);
  EXPECT_FALSE(fs::exists(dir.path() / ".credential.new"));
}

}  // namespace
