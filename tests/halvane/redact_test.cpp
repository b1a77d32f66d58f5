#include "halvane/redact.h"

#include <exception>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "halvane/error_types.h"

namespace halvane::logging {
namespace {

struct Case {
  std::string in;
  std::string out;
};

TEST(RedactTest, MasksEachKindOfSecret) {
  const std::string hex64(64, 'a');
  const std::vector<Case> cases = {
      // Nothing to mask.
      {"speaker 3 answered in 12 ms", "speaker 3 answered in 12 ms"},
      {"", ""},
      // Query strings: only with an "=", only the query, only at a URL or a path start.
      {"GET /items?page=2 HTTP/1.1", "GET /items?[redacted] HTTP/1.1"},
      {"/items?page", "/items?page"},
      {"/p?a=1#top", "/p?[redacted]#top"},
      {"see /path?x=1 and mid/path?y=2", "see /path?[redacted] and mid/path?y=2"},
      {"fetch https://cdn.example/a.mp3?sig=abc&exp=1 failed", "fetch https://cdn.example/a.mp3?[redacted] failed"},
      {"HTTPS://h/x?a=1", "HTTPS://h/x?a=1"},
      // Cookies and authorization: the rest of the line, the separator kept, the next line untouched.
      {"Cookie: ", "Cookie:[redacted]"},
      {"Set-Cookie: a=b; Path=/\nnext line", "Set-Cookie: [redacted]\nnext line"},
      {"cookie\t:\tsid=1\r\nHost: h", "cookie\t:\t[redacted]\r\nHost: h"},
      {"Cookie:\n\nabc", "Cookie:\n\n[redacted]"},
      {"Authorization: Bearer abc.def", "Authorization: [redacted]"},
      {"authorization=Basic dXNlcjpwYXNz", "authorization=[redacted]"},
      // Bearer tokens anywhere.
      {"error: bearer  tok-en_1.2~3+4/5= rest", "error: Bearer [redacted] rest"},
      {"BEARER\nx", "Bearer [redacted]"},
      // Keyed secrets.
      {"url?api_key=XYZ&x=1", "url?api_key=[redacted]&x=1"},
      {"password=\"hunter2\" next", "password=[redacted]\" next"},
      {"x-api-key: k1;rest", "x-api-key: [redacted];rest"},
      {"Access-Token = abc, more", "Access-Token = [redacted], more"},
      {"mytoken=abc", "mytoken=abc"},
      // "sk-" keys: case matters, eight characters at least.
      {"sk-abcdefg", "sk-abcdefg"},
      {"sk-abcdefgh", "[redacted]"},
      {"SK-abcdefgh", "SK-abcdefgh"},
      // Long runs after key-ish words.
      {"digest: " + hex64, "digest: [redacted]"},
      {"digest: " + std::string(31, 'a'), "digest: " + std::string(31, 'a')},
      {"Token: abcdefghijklmnopqrstuvwxyz0123456789", "Token: [redacted]"},
      {"signature (" + hex64 + ") ok", "signature ([redacted]) ok"},
      {"hashes " + hex64, "hashes " + hex64},
      {"key\n" + hex64, "key\n" + hex64},
      {"key  -  " + hex64, "key  -  " + hex64},
      // E-mail addresses keep their domain.
      {"abcde@example.com abc@x.io ab@y.org a@z.net", "a***e@example.com a***c@x.io ***@y.org ***@z.net"},
      {"mail a.b+c@example.co.uk now", "mail a***c@example.co.uk now"},
      {"user@localhost", "user@localhost"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact(in), out) << "in: " << in;

  // After each key-ish word a run is masked from 32 characters on, and not before: the edge, with every
  // character a run may hold.
  const std::string run32 = "0123456789abcdefGHIJ+/=_-klmnopq";
  ASSERT_EQ(run32.size(), 32U);
  const std::string run31 = run32.substr(1);
  for (const std::string word : {"key", "keys", "token", "secret", "signature", "sig", "nonce", "digest", "hash"}) {
    EXPECT_EQ(redact(word + " (" + run31 + ")"), word + " (" + run31 + ")");
    EXPECT_EQ(redact(word + " (" + run32 + ")"), word + " ([redacted])");
  }
}

TEST(RedactTest, WhiteSpaceIsUnicodeWhiteSpace) {
  // A no-break space and an information separator both end a query string and begin a path.
  EXPECT_EQ(redact("x\xC2\xA0/a?b=1\xC2\xA0y"), "x\xC2\xA0/a?[redacted]\xC2\xA0y");
  EXPECT_EQ(redact("x\x1f/a?b=1\x1fy"), "x\x1f/a?[redacted]\x1fy");
  // A letter of another script is a word character: no word boundary before "bearer".
  EXPECT_EQ(redact("\xC3\xA9"
                   "bearer abc"),
            "\xC3\xA9"
            "bearer abc");
}

TEST(RedactTest, AnyBytesComeBackWithoutFailing) {
  const std::string broken = "\xFF\xFE bad \xC3 utf8 ";
  EXPECT_EQ(redact(broken), broken);
  EXPECT_EQ(redact(broken + "password=hunter2"), broken + "password=[redacted]");
  EXPECT_EQ(redact(std::string("nul\0byte token=abc", 18)), std::string("nul\0byte token=[redacted]", 25));
}

TEST(RedactTest, LongTextsStayBounded) {
  // Up to 8 KiB a text is read whole.
  std::string plain;
  while (plain.size() < 8192 - 45) plain += "speaker kitchen answered, moment 42 played. ";
  plain.resize(8192, '.');
  EXPECT_EQ(redact(plain), plain);

  // Beyond, the rest is masked unread, cut at a character boundary.
  std::string euros;
  for (int i = 0; i < 3000; ++i) euros += "\xE2\x82\xAC";
  EXPECT_EQ(redact(euros), euros.substr(0, 8190) + "[redacted]");

  // A text built so that one rule rescans it from every "http://": bounded by the cut, secrets still masked.
  std::string hostile = "token=abc ";
  for (int i = 0; i < 30'000; ++i) hostile += "http://?";
  hostile += "#= token=def";
  std::string result = redact(hostile);
  EXPECT_TRUE(result.starts_with("token=[redacted] http://?")) << result.substr(0, 40);
  EXPECT_TRUE(result.ends_with("[redacted]")) << result.substr(result.size() - 40);
  EXPECT_LE(result.size(), 8192u + 20);
  EXPECT_EQ(result.find("def"), std::string::npos);
}

TEST(RedactTest, ExhaustedSearchMasksToTheEnd) {
  using detail::redact_within;
  EXPECT_EQ(redact_within("x Authorization: Bearer abc", 1), "[redacted]");
  EXPECT_EQ(redact_within("password=abc then more", 1), "[redacted]");
  // A text that no rule matches is left alone under a budget far below the real one: only a search that runs out
  // masks, never a small budget as such.
  EXPECT_EQ(redact_within("plain words here", 1000), "plain words here");
  EXPECT_EQ(redact_within("x Authorization: Bearer abc", detail::MATCH_LIMIT), "x Authorization: [redacted]");
}

TEST(RedactTest, SafeFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = redact("Authorization: Bearer t" + std::to_string(i)); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, "Authorization: [redacted]");
}

TEST(FailureTextTest, KindAndMessageRedactedForAnExceptionAndACaughtOne) {
  const ValueError ours("bad token=abc123 for a@example.com");
  const std::out_of_range library("Authorization: Bearer xyz");
  EXPECT_EQ(failure_text(ours), "ValueError: bad token=[redacted] for ***@example.com");
  EXPECT_EQ(failure_text(library), "std::out_of_range: Authorization: [redacted]");
  EXPECT_EQ(failure_message(ours), "bad token=[redacted] for ***@example.com");
  EXPECT_EQ(failure_text(std::make_exception_ptr(ours)), failure_text(ours));
  EXPECT_EQ(failure_message(std::make_exception_ptr(library)), "Authorization: [redacted]");
  // A thrown value that is no std::exception has nothing to quote.
  EXPECT_EQ(failure_text(std::make_exception_ptr(42)), "unknown failure");
  EXPECT_EQ(failure_message(std::make_exception_ptr(42)), "unknown failure");
}

TEST(LoggablePathTest, HidesTokensInPaths) {
  const std::string uuid = "6f1c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
  const std::vector<Case> cases = {
      {"/api/speakers", "/api/speakers"},
      {"/v1/shortcut/abc", "/v1/shortcut/[redacted]"},
      {"/v1/shortcut/", "/v1/shortcut/"},
      {"/reset/tok\nen", "/reset/[redacted]"},
      {"/api/reset/x/y", "/api/reset/[redacted]"},
      {"/confirm-email/t", "/confirm-email/[redacted]"},
      {"/api/email/undo/t", "/api/email/undo/[redacted]"},
      {"/signup/mode", "/signup/mode"},
      {"/api/signup/mode", "/api/signup/mode"},
      {"/signup/modex", "/signup/[redacted]"},
      {"/signup/mode/", "/signup/[redacted]"},
      {"/signup/mode\n", "/signup/[redacted]"},
      {"/api/ai/openrouter/callback", "/api/ai/openrouter/callback"},
      {"/api/ai/openrouter/callback?code=1", "/api/ai/openrouter/callback?[redacted]"},
      {"/api/ai/openrouter/callback/x", "/api/ai/openrouter/callback?[redacted]"},
      {"/api/ai/openrouter/callback#f", "/api/ai/openrouter/callback?[redacted]"},
      {"/api/ai/openrouter/callbackx", "/api/ai/openrouter/callbackx"},
      {"/invite/" + uuid + "/accept", "/invite/" + uuid + "/accept"},
      {"/api/invitations/" + uuid, "/api/invitations/" + uuid},
      {"/invite/abc/accept", "/invite/[redacted]/accept"},
      {"/invite/" + uuid + "x/accept", "/invite/[redacted]/accept"},
      {"/x/invite/abc", "/x/invite/abc"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(loggable_path(in), out) << "in: " << in;
}

TEST(RequestIdTest, AcceptableShape) {
  EXPECT_TRUE(acceptable_request_id(std::string(64, 'a')));
  EXPECT_TRUE(acceptable_request_id("req_0123456789ab"));
  EXPECT_TRUE(acceptable_request_id("A-z_0.9"));
  for (std::string bad : {std::string(65, 'a'), std::string(), std::string("a b"), std::string("a/b"),
                          std::string("abc\n"), std::string("\xC3\xA9")}) {
    EXPECT_FALSE(acceptable_request_id(bad)) << bad;
  }
}

TEST(RedactMappingTest, NamesSortedByCodePoint) {
  using json::Json;
  EXPECT_EQ(redact_mapping(Json{{"b", 1}, {"A", {{"nested", 1}}}, {"a", "secret"}}),
            (std::vector<std::string>{"A", "a", "b"}));
  EXPECT_EQ(redact_mapping(Json{{"\xC3\xA9", 1}, {"z", 2}}), (std::vector<std::string>{"z", "\xC3\xA9"}));
  EXPECT_TRUE(redact_mapping(Json::object()).empty());
  EXPECT_THROW(redact_mapping(Json::array({"a"})), TypeError);
}

}  // namespace
}  // namespace halvane::logging
