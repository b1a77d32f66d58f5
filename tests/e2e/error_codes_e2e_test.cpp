// The error-code page's program as the build and a developer run it.
#include <filesystem>

#include <gtest/gtest.h>

#include "support/hub_process.h"

namespace {

namespace fs = std::filesystem;

// The repository's document must match the enum the tool was built with: this is the gate that keeps them
// together, run through the real program.
TEST(ErrorCodePage, CommittedDocumentMatchesTheEnum) {
  const fs::path document = fs::path(HALVANE_SOURCE_DIR) / "docs/error-codes.md";
  auto result =
      halvane::test::run_hub({.args = {"--check", document.string()},
                              .program = fs::path(halvane::test::hub_binary()).parent_path() / "halvane-error-codes"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "error codes: 176 codes, " + document.string() + " matches ErrorCode\n");
}

}  // namespace
