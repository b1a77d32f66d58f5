#include "halvane/signing.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvane/error_types.h"
#include "support/test_signing.h"

namespace {

using halvane::json::Json;
using halvane::signing::Purpose;
using halvane::signing::SCHEDULE;
namespace signing = halvane::signing;

const Purpose schedule{SCHEDULE};

std::string error_of(auto&& action) {
  try {
    action();
  } catch (const halvane::ValueError& error) {
    return error.what();
  }
  return "";
}

// Made once with an independent writer and signer (Python's json.dumps with sorted keys, "," and ":" and raw
// UTF-8, and the cryptography package's Ed25519) over the committed test seed, for the purpose "schedule".
struct CrossCheck {
  const char* json;
  const char* canonical;
  const char* signature;
};
const CrossCheck CROSS_CHECKS[] = {
    {R"json({"b":1,"a":[true,null,1.0,"é\n"]})json", "{\"a\":[true,null,1.0,\"\303\251\\n\"],\"b\":1}",
     "JqpLMyccLXE9CqQeJnO7wajmeAIzAOyS+pYDj7ym3ozbWjzPTCUo4GZSipJ5gJdjB1+p51ssK9973zDAZzs0AQ=="},
    {R"json({"plan_id":"6f1c1f0e-6c1b-4a43-9d59-2b4f3d1a7e10","home":"Küche / Zürich","revision":1180591620717411303424,
 "events":[{"at":"2025-03-30T01:59:59Z","sound":"rain.mp3","volume":0.35,"duration_s":368.8215646258503,"repeat":-12},
  {"at":"2025-10-26T02:30:00+01:00","sound":"b\u00e9ll.ogg","volume":1.0,"duration_s":0.1,"repeat":0}],
 "floats":[1e22,1e-05,0.00009999,0.0001,1e15,1e16,1.5e16,-0.0,5e-324,1.7976931348623157e+308,9999999999999998.0,12345.678,100.0],
 "ints":[123456789012345678,-9223372036854775809,18446744073709551616,-0,9223372036854775807],
 "keys":{"aa":1,"a":2,"B":3,"\uffff":4,"\ud83d\ude00":5},
 "text":"\u0000\u000b\u001f\b\f\n\r\t/\u007f\u2028\u2029\"\\"})json",
     "{\"events\":[{\"at\":\"2025-03-30T01:59:59Z\",\"duration_s\":368.8215646258503,\"repeat\":-12,\"sound\":"
     "\"rain.mp3\",\"volume\":0.35},{\"at\":\"2025-10-26T02:30:00+01:00\",\"duration_s\":0.1,\"repeat\":0,"
     "\"sound\":\"b\303\251ll.ogg\",\"volume\":1.0}],\"floats\":[1e+22,1e-05,9.999e-05,0.0001,1000000000000000.0,"
     "1e+16,1.5e+16,-0.0,5e-324,1.7976931348623157e+308,9999999999999998.0,12345.678,100.0],\"home\":\"K\303\274che"
     " / Z\303\274rich\",\"ints\":[123456789012345678,-9223372036854775809,18446744073709551616,0,"
     "9223372036854775807],\"keys\":{\"B\":3,\"a\":2,\"aa\":1,\"\357\277\277\":4,\"\360\237\230\200\":5},"
     "\"plan_id\":\"6f1c1f0e-6c1b-4a43-9d59-2b4f3d1a7e10\",\"revision\":1180591620717411303424,\"text\":"
     "\"\\u0000\\u000b\\u001f\\b\\f\\n\\r\\t/\177\342\200\250\342\200\251\\\"\\\\\"}",
     "d3m9u0FgnNSUOLZqs8VqGUPbnhuZK3uMvW0zuMTas0+AnUxbVPFUAOxd2XEC3V3+iTEywWQjiK6u8i4JOs8sDg=="},
    {R"json("bare text")json", "\"bare text\"",
     "iWHKe11eWS5ynI88TT2AnG2Ku7wQv55jWtvkXFmACysL7PPQgzFiD3Q9ASHwoTy8QLHLOSY0fw8cDk9s/obHCQ=="},
    {R"json({})json", "{}", "MimfmoLdkg0YZ3Uy4ihWaqsgYz34vqgePNzbvfMb2I3EiSLgSTAU3N9cydQc6kqHYZFQ/BeApCxkt3CRLBYXDg=="},
    {R"json([])json", "[]", "/1M+n27oXhyeAa25CgOU0a/cYnK31sTnuIqClFs/xqzzD3l8DY7lhhDrQkEXo0m4TYu5gD3u302M0eFljlILCA=="},
    {R"json(-0)json", "0", "OZAX+fK71tAPGVM6JCk9zPsSgIoA9PvZu7fChCW0+wI9faRdbYRrkpQWpxHYEc/WzJD7XeiOsV5fJTasr6BsAA=="},
};

TEST(Signing, BytesAndSignaturesMatchAnIndependentImplementation) {
  const std::string seed = halvane::test::test_seed_b64();
  const std::string key = halvane::test::test_public_b64();
  for (const CrossCheck& check : CROSS_CHECKS) {
    SCOPED_TRACE(check.json);
    const Json payload = halvane::json::parse(check.json, 1 << 20);
    EXPECT_EQ(signing::canonical(payload), check.canonical);
    EXPECT_EQ(signing::signed_bytes(payload, SCHEDULE),
              std::string("{\"purpose\":\"schedule\",\"signed\":") + check.canonical + "}");
    EXPECT_EQ(signing::sign(seed, payload, schedule), check.signature);
    EXPECT_TRUE(signing::verify(key, payload, check.signature, schedule));
    // One writing serves the payload's digest and the signature's check.
    const signing::SignedText text = signing::signed_text(payload, SCHEDULE, 1);
    EXPECT_EQ(text.bytes, signing::signed_bytes(payload, SCHEDULE));
    EXPECT_EQ(text.payload(), check.canonical);
    EXPECT_TRUE(signing::verify_signed_bytes(key, text.bytes, check.signature));
    EXPECT_FALSE(signing::verify_signed_bytes(key, text.payload(), check.signature));
    EXPECT_FALSE(signing::verify_signed_bytes(key, text.bytes, Json(nullptr)));
  }
}

TEST(Signing, WritesValuesOnlyMemoryCanHold) {
  const struct {
    Json value;
    const char* canonical;
  } cases[] = {
      {Json(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {Json(-std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {Json(std::numeric_limits<double>::infinity()), "Infinity"},
      {Json(-std::numeric_limits<double>::infinity()), "-Infinity"},
      {halvane::json::big_integer("1180591620717411303424"), "1180591620717411303424"},
      {Json{{"b", 2}, {"a", 1}}, "{\"a\":1,\"b\":2}"},
  };
  for (const auto& c : cases) EXPECT_EQ(signing::canonical(c.value), c.canonical);
  EXPECT_EQ(signing::signed_bytes(Json{{"b", 2}, {"a", 1}}, SCHEDULE),
            "{\"purpose\":\"schedule\",\"signed\":{\"a\":1,\"b\":2}}");
}

TEST(Signing, RefusesWhatCannotBeSignedBeforeWritingIt) {
  const std::string seed = halvane::test::test_seed_b64();
  const Json payload{{"a", 1}};
  const std::string purposes = "a signature's purpose is one of schedule";
  EXPECT_EQ(error_of([&] { signing::signed_bytes(payload, "plan"); }), purposes);
  EXPECT_EQ(error_of([&] { signing::signed_bytes(payload, "Schedule"); }), purposes);
  EXPECT_EQ(error_of([&] { signing::sign(seed, payload, Purpose{""}); }), purposes);
  // The seed is judged first.
  EXPECT_EQ(error_of([&] { signing::sign("", payload, Purpose{"plan"}); }), "the private key is 0 bytes, not 32");

  // A lone surrogate (as a reader of "\ud800" would hold it) and bytes that are no UTF-8 at all.
  for (const char* text : {"\xED\xA0\x80", "ok\xFF"}) {
    EXPECT_THROW(signing::canonical(Json{{"t", text}}), halvane::ValueError);
    EXPECT_THROW(signing::sign(seed, Json{{"t", text}}, schedule), halvane::ValueError);
  }
  EXPECT_THROW(signing::canonical(Json{{std::string("\xED\xB0\x80"), 1}}), halvane::ValueError);
}

// A payload nested far deeper than anything the server sends must be refused, not overflow the stack.
TEST(Signing, DeeplyNestedPayloadIsRefusedWithoutCrashing) {
  Json deep = Json::array();
  Json* inner = &deep;
  for (int i = 0; i < 50000; ++i) {
    inner->push_back(Json::object());
    inner = &(*inner)[0];
    (*inner)["x"] = Json::array();
    inner = &(*inner)["x"];
  }
  EXPECT_THROW(signing::canonical(deep), halvane::ValueError);
  const std::string signature = halvane::test::sign_with_test_key(Json::array());
  EXPECT_FALSE(signing::verify(halvane::test::test_public_b64(), deep, signature, schedule));
}

TEST(Signing, DecodesOnlyStrictBase64OfTheRightLength) {
  const std::string seed = halvane::test::test_seed_b64();  // 44 characters, one '='
  ASSERT_EQ(seed.size(), 44u);
  const std::string body = seed.substr(0, 43);
  const std::string not_base64 = "the private key is not standard base64";
  const struct {
    std::string text;
    std::string error;  // empty: decodes to the test seed
  } cases[] = {
      {" \t\n" + seed + "\r\n \x0b\x0c", ""},
      {"\x1c\x1f" + seed + "\xC2\x85\xC2\xA0", ""},
      {"\xE3\x80\x80\xE2\x80\xA8" + seed + "\xE2\x80\x8A\xE1\x9A\x80\xE2\x81\x9F", ""},
      {"\xE2\x80\x8B" + seed, not_base64},  // a zero-width space is not white space
      {seed.substr(0, 20) + " " + seed.substr(20), not_base64},
      {seed.substr(0, 20) + "\n" + seed.substr(20), not_base64},
      {body, not_base64},
      {seed + "=", not_base64},
      {seed + "A", not_base64},
      {"=" + body, not_base64},
      {body.substr(0, 20) + "=" + body.substr(21) + "=", not_base64},
      {body.substr(0, 10) + "-" + body.substr(11) + "=", not_base64},
      {body.substr(0, 10) + "_" + body.substr(11) + "=", not_base64},
      {body.substr(0, 10) + "\xC3\xA9" + body.substr(12) + "=", not_base64},
      {std::string(45, 'A'), not_base64},  // a lone character after the last group of four
      {"", "the private key is 0 bytes, not 32"},
      {" \t\r\n\xE3\x80\x80", "the private key is 0 bytes, not 32"},
      {std::string(40, 'A'), "the private key is 30 bytes, not 32"},
      {std::string(42, 'A') + "==", "the private key is 31 bytes, not 32"},
      {std::string(88, 'A'), "the private key is 66 bytes, not 32"},
  };
  const std::string expected = signing::public_key_of(seed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(signing::public_key_of(c.text), expected);
    } else {
      EXPECT_EQ(error_of([&] { signing::private_key(c.text); }), c.error);
      EXPECT_EQ(error_of([&] { signing::public_key_of(c.text); }), c.error);
      EXPECT_EQ(error_of([&] { signing::sign(c.text, Json(1), schedule); }), c.error);
    }
  }
}

// The last character of a 32-byte text carries two bits beyond the last byte, of a 64-byte text four; they do
// not count.
TEST(Signing, IgnoresBitsBeyondTheLastByte) {
  const std::string seed = halvane::test::test_seed_b64();
  const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto with_low_bits = [&](std::string text, std::size_t at, int bits) {
    const std::size_t value = chars.find(text[at]);
    text[at] = chars[value ^ static_cast<std::size_t>(bits)];
    return text;
  };
  for (int bits : {1, 2, 3})
    EXPECT_EQ(signing::public_key_of(with_low_bits(seed, 42, bits)), signing::public_key_of(seed));

  const Json payload{{"a", 1}};
  const std::string signature = halvane::test::sign_with_test_key(payload);
  const std::string key = halvane::test::test_public_b64();
  for (int bits : {1, 7, 15}) {
    EXPECT_TRUE(signing::verify(key, payload, with_low_bits(signature, 85, bits), schedule));
    EXPECT_TRUE(signing::verify(with_low_bits(key, 42, bits & 3), payload, signature, schedule));
  }
  EXPECT_FALSE(signing::verify(key, payload, with_low_bits(signature, 85, 16), schedule));
}

// Seeds and public keys of RFC 8032, section 7.1, tests 1 to 3, as base64.
TEST(Signing, DerivesTheRfc8032PublicKeys) {
  const struct {
    const char* seed;
    const char* public_key;
  } vectors[] = {
      {"nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="},
      {"TM0Imyj/ltqdtsNG7BFOD1uKMZ81q6Yk2oz27U+4pvs=", "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw="},
      {"xaqN9D+fg3vtt0QvMdy3sWbThTUHbwlLhc46LgtEWPc=", "/FHNjmIYoaONpH7QAjDwWAgW7RO6MwOsXeuRFUiQgCU="},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(signing::public_key_of(v.seed), v.public_key);
    EXPECT_TRUE(signing::private_key(v.seed));
  }
}

TEST(Signing, NewKeysSignAndVerify) {
  const signing::KeyPair pair = signing::key_pair();
  EXPECT_EQ(pair.seed_b64.size(), 44u);
  EXPECT_EQ(pair.public_b64.size(), 44u);
  EXPECT_EQ(signing::public_key_of(pair.seed_b64), pair.public_b64);
  EXPECT_NE(signing::key_pair(), pair);

  const Json payload{{"events", Json::array({1.5, "x"})}};
  const std::string signature = signing::sign(pair.seed_b64, payload, schedule);
  EXPECT_EQ(signature.size(), 88u);
  EXPECT_EQ(signature.substr(86), "==");
  EXPECT_EQ(signing::sign(pair.seed_b64, payload, schedule), signature);
  EXPECT_TRUE(signing::verify(pair.public_b64, payload, signature, schedule));
}

TEST(Signing, VerifyAnswersFalseForEveryFault) {
  const std::string key = halvane::test::test_public_b64();
  const Json payload{{"a", 1}, {"b", Json::array({1.0, "x"})}};
  const std::string good = halvane::test::sign_with_test_key(payload);
  std::string damaged = good;
  damaged[10] = damaged[10] == 'A' ? 'B' : 'A';

  const struct {
    const char* fault;
    std::string key;
    Json payload;
    Json signature;
    Purpose purpose;
  } cases[] = {
      {"absent signature", key, payload, nullptr, schedule},
      {"number as signature", key, payload, 5, schedule},
      {"array as signature", key, payload, Json::array({good}), schedule},
      {"empty signature", key, payload, "", schedule},
      {"white space as signature", key, payload, " \n", schedule},
      {"signature of 63 bytes", key, payload, std::string(84, 'A'), schedule},
      {"signature not base64", key, payload, good.substr(0, 87), schedule},
      {"key of 31 bytes", std::string(40, 'A') + "AA==", payload, good, schedule},
      {"key not base64", key.substr(0, 43), payload, good, schedule},
      {"empty key", "", payload, good, schedule},
      {"another key", signing::key_pair().public_b64, payload, good, schedule},
      {"key of arbitrary bytes", std::string(43, '/') + "=", payload, good, schedule},
      {"another payload", key, Json{{"a", 2}, {"b", Json::array({1.0, "x"})}}, good, schedule},
      {"integer for float", key, Json{{"a", 1}, {"b", Json::array({1, "x"})}}, good, schedule},
      {"another purpose", key, payload, good, Purpose{"plan"}},
      {"damaged signature", key, payload, damaged, schedule},
      {"payload not UTF-8", key, Json{{"a", "\xED\xA0\x80"}}, good, schedule},
      {"payload outside JSON", key, Json{{"a", Json::binary({1, 2})}}, good, schedule},
  };
  ASSERT_TRUE(signing::verify(key, payload, good, schedule));
  for (const auto& c : cases) EXPECT_FALSE(signing::verify(c.key, c.payload, c.signature, c.purpose)) << c.fault;
}

}  // namespace
