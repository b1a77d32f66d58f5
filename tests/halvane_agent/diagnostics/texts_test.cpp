// The report's text rules: the version's parts, the system's words and which addresses may be reported.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvane_agent/diagnostics.h"
#include "support/test_addresses.h"

namespace halvane_agent::diagnostics {
namespace {

using halvane::test::OWN_ADDRESS;

TEST(VersionParts, SplitsOnlyTheWholeFormIntoReleaseAndBuild) {
  struct Case {
    std::string text;
    std::optional<std::string> version;
    std::optional<std::int64_t> build;
  };
  const std::vector<Case> cases = {
      {"1.42.0", "1.42.0", std::nullopt},
      {"1.42.0-b17", "1.42.0", 17},
      {"1.42.0.b17", "1.42.0", 17},
      {"1.42.0b17", "1.42.0", 17},
      {"1.42.0-b99999", "1.42.0", 99999},
      {"01.002.0003-b7", "01.002.0003", 7},
      {"1.42.0-b0", std::nullopt, std::nullopt},
      {"1.42.0-B17", std::nullopt, std::nullopt},
      {"1.42.0-b123456", std::nullopt, std::nullopt},
      {"1.42.0-rc1", std::nullopt, std::nullopt},
      {"1.42.0+b1", std::nullopt, std::nullopt},
      {"1.42.0-b", std::nullopt, std::nullopt},
      {"1.42", std::nullopt, std::nullopt},
      {"unknown", std::nullopt, std::nullopt},
      {"v1.42.0", std::nullopt, std::nullopt},
      {"12345.1.1", std::nullopt, std::nullopt},
      {"1.42.0 ", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto [version, build] = version_parts(c.text);
    EXPECT_EQ(version, c.version) << c.text;
    EXPECT_EQ(build, c.build) << c.text;
  }
}

TEST(SystemWord, DropsWhatIsNotPrintableFoldsSpacesAndCutsAfterFolding) {
  const std::string hundred_then_space = std::string(99, 'a') + "  b";
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> word;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"Linux", "Linux"},
      {"Li\tnux", "Linux"},                          // a tab is dropped, not turned into a space
      {"  Raspberry   Pi  4 ", "Raspberry Pi 4"},
      {"a\u00a0b\u200bc", "abc"},                    // no-break and zero-width spaces are dropped too
      {"\x01\x02\x7f", std::nullopt},
      {"   ", std::nullopt},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9"},           // a byte that is not UTF-8 goes
      {std::string(150, 'x'), std::string(100, 'x')},
      {hundred_then_space, std::string(99, 'a') + " "},
      {std::string(120, '\xe2'), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(word(c.value), c.word) << (c.value ? *c.value : "(none)");
  // Code points, not bytes, are counted.
  std::string wide;
  for (int i = 0; i < 120; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(word(wide)->size(), 200u);
}

TEST(PrivateAddress, KeepsOnlyTheListedRangesInCanonicalForm) {
  struct Case {
    std::string value;
    std::optional<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"10.0.0.5", "10.0.0.5"},
      {"172.31.255.1", "172.31.255.1"},
      {"172.32.0.1", std::nullopt},
      {"192.168.1.20", "192.168.1.20"},
      {OWN_ADDRESS, OWN_ADDRESS},
      {"198.19.255.255", "198.19.255.255"},
      {"192.0.0.8", "192.0.0.8"},
      {"192.0.0.9", std::nullopt},
      {"192.0.0.10", std::nullopt},
      {"0.1.2.3", "0.1.2.3"},
      {"0.0.0.0", std::nullopt},
      {"203.0.113.9", "203.0.113.9"},
      {"FD12:3456::0:1", "fd12:3456::1"},
      {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:1::1", std::nullopt},
      {"2001:1::3", "2001:1::3"},
      {"2001:3::1", std::nullopt},
      {"2001:4:112::1", std::nullopt},
      {"2001:20::1", std::nullopt},
      {"2002::1", "2002::1"},
      {"3fff::1", "3fff::1"},
      {"fe80::1", std::nullopt},
      {"169.254.3.4", std::nullopt},
      {"100.64.1.1", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.1.1", std::nullopt},
      {"::1", std::nullopt},
      {"::", std::nullopt},
      {"224.0.0.251", std::nullopt},
      {"255.255.255.255", std::nullopt},
      {"8.8.8.8", std::nullopt},
      {"2606:4700::1", std::nullopt},
      {"::ffff:10.0.0.1", std::nullopt},
      {"010.0.0.1", std::nullopt},
      {"10.0.0", std::nullopt},
      {"", std::nullopt},
      {"hub.local", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(private_address(c.value), c.kept) << c.value;
}

}  // namespace
}  // namespace halvane_agent::diagnostics
