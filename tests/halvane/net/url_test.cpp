#include "halvane/net/url.h"

#include <gtest/gtest.h>

namespace {

using halvane::net::split_url;
using halvane::net::url_scheme;
using halvane::net::UrlParts;

TEST(SplitUrl, SplitsIntoParts) {
  auto full = split_url("HTTPS://User:Pa:ss@Hub.EXAMPLE.com:0443/agent/v1?a=1?b#frag#x");
  ASSERT_TRUE(full);
  UrlParts expected;
  expected.scheme = "https";
  expected.location = "User:Pa:ss@Hub.EXAMPLE.com:0443";
  expected.user = "User";
  expected.password = "Pa:ss";
  expected.host = "hub.example.com";
  expected.port = 443;
  expected.path = "/agent/v1";
  expected.query = "a=1?b";
  expected.fragment = "frag#x";
  EXPECT_EQ(*full, expected);

  struct Case {
    const char* text;
    const char* scheme;
    std::optional<std::string> host;
    std::optional<int> port;
    const char* path;
  };
  const Case cases[] = {
      {"https://[2001:DB8::1]:8443/x", "https", "2001:db8::1", 8443, "/x"},
      {"http://[fe80::1%25Eth0]", "http", "fe80::1%25Eth0", std::nullopt, ""},
      {"http://[v1.Future]:80", "http", "v1.future", 80, ""},
      {"https://host:", "https", "host", std::nullopt, ""},
      {"https://host:00", "https", "host", 0, ""},
      {"https://:80", "https", std::nullopt, 80, ""},
      {" \x01https://h\tos\nt\r/p", "https", "host", std::nullopt, "/p"},
      {"example.com:443", "example.com", std::nullopt, std::nullopt, "443"},
      {"1http://h", "", std::nullopt, std::nullopt, "1http://h"},
      {"://h", "", std::nullopt, std::nullopt, "://h"},
      {"https:h", "https", std::nullopt, std::nullopt, "h"},
      {"//h:1", "", "h", 1, ""},
      {"https://日本.example", "https", "日本.example", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto parts = split_url(c.text);
    ASSERT_TRUE(parts) << c.text;
    EXPECT_EQ(parts->scheme, c.scheme) << c.text;
    EXPECT_EQ(parts->host, c.host) << c.text;
    EXPECT_EQ(parts->port, c.port) << c.text;
    EXPECT_EQ(parts->path, c.path) << c.text;
  }
}

TEST(SplitUrl, EmptyMarksAreKeptApartFromAbsentOnes) {
  auto marked = split_url("https://@h?#").value();
  EXPECT_EQ(marked.user, "");
  EXPECT_EQ(marked.password, std::nullopt);
  EXPECT_EQ(marked.query, "");
  EXPECT_EQ(marked.fragment, "");
  // The last "@" ends the user's part, and its first ":" ends the name.
  auto twice = split_url("https://a@b:c:d@h:1").value();
  EXPECT_EQ(twice.user, "a@b");
  EXPECT_EQ(twice.password, "c:d");
  EXPECT_EQ(twice.host, "h");
  auto plain = split_url("https://h").value();
  EXPECT_EQ(plain.user, std::nullopt);
  EXPECT_EQ(plain.query, std::nullopt);
  EXPECT_EQ(plain.fragment, std::nullopt);
}

TEST(SplitUrl, FailsOnBadPortsBracketsAndHiddenDelimiters) {
  for (const char* text : {
           "https://h:65536",
           "https://h:80a",
           "https://h:80:90",
           "https://h:-1",
           "https://h:+80",
           "https://h:-0",
           "https://h: 80",
           "https://h:\xd9\xa8\xd9\xa0",  // digits, but not ASCII ones
           "https://[::1",
           "https://::1]",
           "https://[192.168.1.1]",
           "https://[127.1]",
           "https://[host]",
           "https://x[::1]",
           "https://[::1]x",
           "https://[::1]x:80",
           "https://[v1.]",
           "https://[v.x]",
           "https://[V1.x]",
           "https://[u@::1]",
           "https://u[1]@host",
           "https://h\xef\xbc\x8f"
           "evil.example",
           "https://user\xef\xbc\xa0"
           "evil.example",
           "https://h\xe2\x84\x80x",
       }) {
    EXPECT_FALSE(split_url(text)) << text;
  }
  EXPECT_TRUE(split_url("https://[::1]@[::1]:1"));
  EXPECT_TRUE(split_url("https://h/[x]"));  // brackets outside the location are no concern
  EXPECT_TRUE(split_url("https://h\xef\xbd\x81.example"));  // fullwidth letters normalise to no delimiter
}

TEST(UrlScheme, IsTheSplittersSchemeEvenWhereTheRestCannotBeSplit) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTPS://hub.example.test/x", "https"},
      {"http://127.0.0.1:99999/x", "http"},  // a port split_url refuses
      {"ftp://[bad/x", "ftp"},
      {" \thttp://h/", "http"},  // what the splitter drops or skips first
      {"svn+ssh://h", "svn+ssh"},
      {"name.mp3", ""},
      {"1http://h", ""},
      {":x", ""},
      {"ht tp://h", ""},
      {"", ""},
  };
  for (const auto& [text, scheme] : cases) {
    EXPECT_EQ(url_scheme(text), scheme) << text;
    if (auto parts = split_url(text)) {
      EXPECT_EQ(parts->scheme, scheme) << text;
    }
  }
}

}  // namespace
