// The installed version as the records beside the executable give it, and what stands there instead of a record.
#include "halvane_agent/version.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "halvane/error_types.h"
#include "support/hub_process.h"
#include "support/unblocked_read.h"

namespace {

namespace fs = std::filesystem;

TEST(InstalledVersion, TakesTheFirstRecordAsWrittenAndRefusesWhatIsNoRecordWithoutWaitingOnIt) {
  halvane::test::TempDir lib;
  EXPECT_EQ(halvane_agent::installed_version(lib.path()), "unknown");
  std::ofstream(lib.path() / "halvane.version") << "1.4.0\n";
  EXPECT_EQ(halvane_agent::installed_version(lib.path()), "1.4.0\n");

  // A FIFO would hold the start for ever; a link to an endless device would fill memory.
  const fs::path record = lib.path() / "halvane-agent.version";
  ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
  EXPECT_THROW(halvane::test::unblocked_read(record, [&] { return halvane_agent::installed_version(lib.path()); }),
               halvane::OSError);
  fs::remove(record);
  fs::create_symlink("/dev/zero", record);
  EXPECT_THROW(halvane_agent::installed_version(lib.path()), halvane::OSError);
}

}  // namespace
