/*
 * Checks the JSON reader, writers, big integers and rounding by comparing their output with fixed
 * texts, committed vectors and each other. Text goes through parse into a Json value, and
 * canonical, dumps or append_canonical turns that value back into text to be compared byte for
 * byte. Document reads the same texts by its own route, so its tests use parse and the writers as
 * the reference for both results and error messages. Faults must surface as ValueError, or as
 * TypeError for a foreign binary value. The tests share only constants and the library's spare
 * reading memory, which one of them releases between readings on purpose.
 */
#include "halvane/json/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "halvane/error_types.h"
#include "halvane/json/document.h"
#include "halvane/text/text.h"

namespace {

using halvane::ValueError;
using halvane::json::Json;
namespace hj = halvane::json;

// The byte limit given to parse where size is not what is being tested. At 1,048,576 bytes it
// leaves room for the largest generated text below, which stays under 600,000.
constexpr std::size_t LARGE = 1 << 20;

// Python wrote each expected text (tests/vectors/make_json_vectors.py); any byte of difference would change a
// digest, a signature or a stored file.
TEST(JsonVectors, WritersMatchPythonByteForByte) {
  // Binary mode keeps the bytes as stored, without newline translation on platforms that do it.
  std::ifstream file(HALVANE_SOURCE_DIR "/tests/vectors/json_dumps.jsonl", std::ios::binary);
  ASSERT_TRUE(file) << "vector file missing";
  std::string line;
  int count = 0;
  while (std::getline(file, line)) {
    ++count;
    // Each line is read twice: the line itself is an object, and its "input" member is a string
    // that holds another JSON text. That inner text is the one under test, while "canonical" and
    // "default" hold what the two writers must make of it.
    const Json vector = hj::parse(line, LARGE);
    const std::string input = vector.at("input").get<std::string>();
    SCOPED_TRACE("line " + std::to_string(count) + ": " + input.substr(0, 200));
    const Json value = hj::parse(input, LARGE);
    EXPECT_EQ(hj::canonical(value), vector.at("canonical").get<std::string>());
    EXPECT_EQ(hj::dumps(value), vector.at("default").get<std::string>());
  }
  // Without a floor on the count, an empty or cut-off vector file would run the loop few times or
  // not at all, and the test would still pass.
  EXPECT_GT(count, 300);
}

TEST(JsonFloatRepr, MatchesPythonRepr) {
  const struct {
    double value;
    const char* repr;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {9.999e-05, "9.999e-05"},
      {1e22, "1e+22"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {368.8215646258503, "368.8215646258503"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {-2.5e-7, "-2.5e-07"},
      {std::nan(""), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  // Comparing text rather than numbers is what tells -0.0 from 0.0 and lets nan be checked at all,
  // since nan equals nothing, itself included.
  for (const auto& c : cases) EXPECT_EQ(hj::float_repr(c.value), c.repr) << c.repr;
}

// The writers spell these values differently from float_repr, which gives "nan" and "inf". Such
// output cannot be read back: parse refuses NaN and Infinity.
TEST(JsonWriters, NonFiniteNumbersAsPythonWritesThem) {
  const double inf = std::numeric_limits<double>::infinity();
  const Json value = Json::array({std::nan(""), inf, -inf});
  EXPECT_EQ(hj::canonical(value), "[NaN,Infinity,-Infinity]");
  EXPECT_EQ(hj::dumps(value), "[NaN, Infinity, -Infinity]");
}

TEST(JsonWriters, OptionsChangeOnlyWhatTheyName) {
  // "b" is put in before "a", so that insertion order and sorted order give different texts.
  Json value = Json::object();
  value["b"] = Json::array({1, "\xc3\xa9\xf0\x9f\x98\x80\x7f"});
  value["a"] = Json::object();
  // By default everything outside printable ASCII is escaped, 0x7f included. A character above
  // U+FFFF becomes a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper ten bits 0x3D
  // give d83d and lower ten bits 0x200 give de00.
  EXPECT_EQ(hj::dumps(value), "{\"b\": [1, \"\\u00e9\\ud83d\\ude00\\u007f\"], \"a\": {}}");
  EXPECT_EQ(hj::dumps(value, {.sort_keys = true}), "{\"a\": {}, \"b\": [1, \"\\u00e9\\ud83d\\ude00\\u007f\"]}");
  EXPECT_EQ(hj::dumps(value, {.ensure_ascii = false, .item_separator = ",", .key_separator = ":"}),
            "{\"b\":[1,\"\xc3\xa9\xf0\x9f\x98\x80\x7f\"],\"a\":{}}");
}

// The writers skip plain bytes eight at a time; a character needing care must be seen at any offset.
TEST(JsonWriters, EscapesAtEveryOffsetOfALongString) {
  // The two expected forms differ from 0x7f upwards: canonical keeps those characters as raw
  // UTF-8, while dumps escapes them. Quotes, backslashes and control characters are escaped by
  // both.
  const struct {
    std::string raw, canonical, ascii;
  } specials[] = {
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"\x01", "\\u0001", "\\u0001"},
      {"\x1f", "\\u001f", "\\u001f"},
      {"\n", "\\n", "\\n"},
      {"\x7f", "\x7f", "\\u007f"},
      {"\xc3\xa9", "\xc3\xa9", "\\u00e9"},
      {"\xe2\x80\xa8", "\xe2\x80\xa8", "\\u2028"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\\ud83d\\ude00"},
      {"\xf0\x90\x80\x80", "\xf0\x90\x80\x80", "\\ud800\\udc00"},  // U+10000 and U+10FFFF, the pairs' ends
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", "\\udbff\\udfff"},
  };
  for (const auto& special : specials) {
    // There are 17 plain bytes around the special character wherever it stands. Moving it from
    // offset 0 to 17 puts it at each of the eight places within a group of eight at least twice,
    // with plain bytes before it, after it or both.
    for (std::size_t before = 0; before < 18; ++before) {
      const std::string left(before, 'a');
      const std::string right(17 - before, 'b');
      const Json value = left + special.raw + right;
      EXPECT_EQ(hj::canonical(value), "\"" + left + special.canonical + right + "\"") << before;
      EXPECT_EQ(hj::dumps(value), "\"" + left + special.ascii + right + "\"") << before;
      // The bad byte follows the special character directly, so a writer that resumes one byte too
      // far after an escape or a multi-byte character would let it through.
      const Json broken = left + special.raw + "\xff" + right;
      EXPECT_THROW(hj::canonical(broken), ValueError) << before;
    }
  }
}

TEST(JsonWriters, RefuseInvalidUtf8InValuesAndNames) {
  const std::string bad[] = {
      "\xff",              // never a UTF-8 byte
      "\xc0\x80",          // overlong NUL
      "\xed\xa0\x80",      // a surrogate (U+D800) spelled in UTF-8
      "ok\xe2\x82",        // cut short
      "\xf4\x90\x80\x80",  // beyond U+10FFFF
  };
  for (const std::string& text : bad) {
    // Values and member names are tried separately, because a check made only on values would let
    // a bad name into the output. Turning ensure_ascii off must not turn the check off either,
    // although the bytes are then copied rather than decoded into escapes.
    Json as_value = Json::array({text});
    Json as_name = Json::object();
    as_name[text] = 1;
    EXPECT_THROW(hj::canonical(as_value), ValueError);
    EXPECT_THROW(hj::canonical(as_name), ValueError);
    EXPECT_THROW(hj::dumps(as_value), ValueError);
    EXPECT_THROW(hj::dumps(as_name, {.ensure_ascii = false}), ValueError);
  }
}

// Members left out while writing give the text of a copy without them, and nothing else changes.
TEST(JsonWriters, LeftOutMembersAsIfCopiedWithout) {
  // Each pair is a top member and a name to drop inside it. The name is dropped from that member
  // if it is an object, or from objects that are direct items if it is a list, and no deeper. In
  // the first case the "url" beside "ref" goes, while those in the inner list and under "x" stay.
  // A top-level "url", or a "url" under "homekit", stays too, and a top-level list is not
  // searched.
  const hj::LeftOut left_out[] = {{"audio", "url"}, {"homekit", "code"}};
  const struct {
    const char* value;
    const char* expected;
  } cases[] = {
      {R"({"z":1,"audio":[{"url":"u","ref":"a"},[{"url":1}],"s",{"x":{"url":2}}],"homekit":{"code":"1","on":true}})",
       R"({"audio":[{"ref":"a"},[{"url":1}],"s",{"x":{"url":2}}],"homekit":{"on":true},"z":1})"},
      {R"({"audio":{"url":"u"},"homekit":[{"code":1},{"url":1}],"url":3})",
       R"({"audio":{},"homekit":[{},{"url":1}],"url":3})"},
      {R"({"audio":"url","other":{"url":1}})", R"({"audio":"url","other":{"url":1}})"},
      {R"([{"audio":{"url":1}}])", R"([{"audio":{"url":1}}])"},
  };
  for (const auto& c : cases) {
    // The starting "<" shows that the writer appends to the string it is given and does not clear
    // it.
    std::string out = "<";
    hj::append_canonical(out, hj::parse(c.value, LARGE), left_out);
    EXPECT_EQ(out, std::string("<") + c.expected) << c.value;
  }
}

TEST(JsonWriters, NestingLimitIsAnErrorNotACrash) {
  // Builds the given number of lists one inside another, the innermost empty. Each level writes
  // just two brackets, so the text of n levels has 2n characters.
  auto nested = [](int levels) {
    Json value = Json::array();
    for (int i = 1; i < levels; ++i) value = Json::array({std::move(value)});
    return value;
  };
  // The limit is inclusive: exactly CANONICAL_DEPTH levels are written in full, and one more is
  // refused.
  EXPECT_EQ(hj::canonical(nested(hj::CANONICAL_DEPTH)).size(), 2u * hj::CANONICAL_DEPTH);
  EXPECT_THROW(hj::canonical(nested(hj::CANONICAL_DEPTH + 1)), ValueError);
  EXPECT_THROW(hj::dumps(nested(100000)), ValueError);
}

// Big integers travel as binary values marked with BIG_INTEGER_SUBTYPE. Without the mark, even
// bytes that spell the number 12 are a TypeError; with it, the bytes must still be an integer's
// digits, so "x" is a ValueError.
TEST(JsonWriters, ForeignBinaryIsNotJson) {
  EXPECT_THROW(hj::canonical(Json::binary({'1', '2'})), halvane::TypeError);
  EXPECT_THROW(hj::canonical(Json::binary({'x'}, hj::BIG_INTEGER_SUBTYPE)), ValueError);
}

TEST(JsonParse, RefusesWhatIsNotStrictJson) {
  // Besides plain syntax faults, the list holds numbers too large for a double, surrogate escapes
  // that are alone or in the wrong order, invalid UTF-8, a byte order mark and a vertical tab,
  // which is not JSON whitespace. The last two entries give their length explicitly, since a
  // string built from the literal alone would end at the NUL being tested.
  const std::string bad[] = {
      "",
      "NaN",
      "[Infinity]",
      "-Infinity",
      "1e400",
      "-1e400",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800x\"",
      "\"\\ude00\\ud83d\"",
      "\"\xed\xa0\x80\"",
      "\"\xc0\x80\"",
      "\"\xff\"",
      "\"\x01\"",
      "\"\\x41\"",
      "01",
      "[1,]",
      "{\"a\":1,}",
      "{'a':1}",
      "[1] // note",
      "{} x",
      "\xef\xbb\xbf{}",
      "\x0b[]",
      std::string("[1]\0", 4),
      std::string("[\"a\0\"]", 6),
  };
  for (const std::string& text : bad) EXPECT_THROW(hj::parse(text, LARGE), ValueError) << text;
}

// Error texts reach log lines: they say where and what, but never repeat the text (a token, or bytes that would
// make the log line itself invalid).
TEST(JsonParse, ErrorsDoNotEchoTheText) {
  for (const std::string text : {"{\"token\": \"hv_secret\xff\"}", "[\"hv_secret\", nope]", "1e999999"}) {
    try {
      hj::parse(text, LARGE);
      ADD_FAILURE() << text;
    } catch (const ValueError& error) {
      const std::string message = error.what();
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(message.rfind("invalid JSON: ", 0), 0u) << message;
      EXPECT_EQ(message.find("secret"), std::string::npos) << message;
      // Aimed at the third text: the refused number 1e999999 must not be quoted in the message.
      EXPECT_EQ(message.find("999"), std::string::npos) << message;
      EXPECT_TRUE(halvane::text::valid_utf8(message)) << message;
    }
  }
}

TEST(JsonParse, SizeAndDepthLimits) {
  // The limit counts bytes of text and is inclusive. The text has six bytes, so it passes at 6,
  // and a trailing space makes it seven and refused, although the space means nothing in JSON.
  EXPECT_EQ(hj::parse("[1, 2]", 6), Json::array({1, 2}));
  EXPECT_THROW(hj::parse("[1, 2] ", 6), ValueError);

  auto arrays = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_NO_THROW(hj::parse(arrays(hj::MAX_DEPTH), LARGE));
  EXPECT_THROW(hj::parse(arrays(hj::MAX_DEPTH + 1), LARGE), ValueError);
  // The third argument replaces the default depth limit and is inclusive as well. Objects and
  // lists both count as levels: the next text is an object in a list in an object, three levels
  // against a limit of two.
  EXPECT_NO_THROW(hj::parse(arrays(3), LARGE, 3));
  EXPECT_THROW(hj::parse("{\"a\":[{\"b\":1}]}", LARGE, 2), ValueError);
  // Far deeper than any stack could follow: refused as it is read.
  EXPECT_THROW(hj::parse(std::string(1000000, '['), 2000000), ValueError);

  try {
    hj::parse(arrays(4), LARGE, 3);
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "JSON nested deeper than 3 levels");
  }
}

// Read values are held for long (a plan), so they carry no spare capacity; numbers take nlohmann's kinds, which
// readers of a plan test (a number written without a sign is unsigned).
TEST(JsonParse, NumberKindsAndExactlySizedContainers) {
  const Json value = hj::parse(R"({"n": [0, 5, -5, 5.0, 1e2, 18446744073709551615, -9223372036854775808],
                                   "o": {"a": 1, "b": [], "c": {}}, "s": "x\u00e9\ud83d\ude00"})",
                               LARGE);
  const auto& numbers = value.at("n").get_ref<const Json::array_t&>();
  ASSERT_EQ(numbers.size(), 7u);
  // The numbers at 0, 1 and 5 have no sign; the one at 5 is the largest uint64, which a signed
  // type could not hold.
  for (const int unsigned_at : {0, 1, 5}) EXPECT_TRUE(numbers[unsigned_at].is_number_unsigned()) << unsigned_at;
  for (const int signed_at : {2, 6}) {
    // Both halves are needed, because nlohmann's is_number_integer is also true for unsigned
    // numbers.
    EXPECT_TRUE(numbers[signed_at].is_number_integer() && !numbers[signed_at].is_number_unsigned()) << signed_at;
  }
  // A fraction or an exponent makes a number a float even when its value is whole, as with 5.0 and
  // 1e2.
  EXPECT_TRUE(numbers[3].is_number_float() && numbers[4].is_number_float());
  EXPECT_EQ(numbers[6].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(numbers.capacity(), numbers.size());
  EXPECT_EQ(value.get_ref<const Json::object_t&>().capacity(), 3u);
  EXPECT_EQ(value.at("o").get_ref<const Json::object_t&>().capacity(), 3u);
  EXPECT_EQ(value.at("s"), "x\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(JsonParse, KeepsOrderAndTakesTheLastOfRepeatedNames) {
  // A repeated name keeps the place of its first appearance and takes the value of its last, so
  // "b" stays in front of "a" but holds 3.
  const Json value = hj::parse(R"({"b": 1, "a": {"y": 1, "x": 2}, "b": 3})", LARGE);
  EXPECT_EQ(hj::dumps(value), R"({"b": 3, "a": {"y": 1, "x": 2}})");

  // Wide objects look names up another way; the rule must not change with the width.
  std::string text = "{";
  std::string expected = "{";
  // Names run downwards from k99 to k0, so a reader that sorted them would be noticed. k5 is then
  // repeated once and k70 twice; both must hold "again" at their first places, and the empty list
  // given to k70 in between must leave no trace.
  for (int i = 99; i >= 0; --i) {
    const std::string name = "\"k" + std::to_string(i) + "\"";
    text += name + ":" + std::to_string(i) + ",";
    expected += name + ":" + (i == 70 || i == 5 ? "\"again\"" : std::to_string(i)) + (i > 0 ? "," : "}");
  }
  text += R"("k5":"again","k70":[],"k70":"again"})";
  EXPECT_EQ(hj::dumps(hj::parse(text, LARGE), {.item_separator = ",", .key_separator = ":"}), expected);
}

// A document read without some of its top members is the whole document less those members, whichever reader
// takes the text (the exact one for a big integer), and it is refused as the whole text would be.
TEST(JsonParse, WithoutNamedTopMembers) {
  const std::string_view items[] = {"entries", "audio"};
  // Only top members are dropped: the "entries" inside "home" stays, and so does one inside a
  // top-level list. All repeats of a dropped name go, and the value of a dropped member is still
  // checked for syntax and depth.
  const struct {
    const char* text;
    const char* read;  // dumps of what is read, or nullptr when refused
  } cases[] = {
      {R"({"revision": 5, "entries": [{"a": 1}], "home": {"entries": 1}, "audio": [], "days": []})",
       R"({"revision": 5, "home": {"entries": 1}, "days": []})"},
      {R"({"entries": 1, "b": 2, "entries": [3], "b": 4})", R"({"b": 4})"},
      {R"({"revision": 18446744073709551616, "entries": [1], "a": 1})",
       R"({"revision": 18446744073709551616, "a": 1})"},
      {R"({"entries": [18446744073709551616]})", R"({})"},
      {R"([{"entries": 1}])", R"([{"entries": 1}])"},
      {R"({"entries": [[[1]]], "a": 1})", nullptr},  // too deep for three levels, though never built
      {R"({"entries": [[1]], "a": 1})", R"({"a": 1})"},
      {R"({"entries": [1,]})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.read == nullptr) {
      EXPECT_THROW(hj::parse_without(c.text, LARGE, items, 3), ValueError);
      // The full reader must refuse the text too, so that leaving members out never makes a text
      // acceptable.
      EXPECT_THROW(hj::parse(c.text, LARGE, 3), ValueError);
      continue;
    }
    EXPECT_EQ(hj::dumps(hj::parse_without(c.text, LARGE, items, 3)), c.read);
  }
}

// Giving the reader's buffers back between texts of every size must never change a reading (nor leave the
// reader on memory it no longer owns, which the sanitizer build would catch).
TEST(JsonParse, ReadsTheSameAfterItsSpareMemoryIsGivenBack) {
  std::string large = "[";
  for (int i = 0; i < 20000; ++i)
    large += R"({"k":"value )" + std::to_string(i) + R"(","n":)" + std::to_string(i) + "},";
  large += "18446744073709551616]";  // a big integer: the exact reader takes this text
  // Cuts off the 20 digits, the closing bracket and the comma before the digits, 22 characters in
  // all, then closes the list again.
  const std::string wide = large.substr(0, large.size() - 22) + "]";  // the fast reader takes this one
  const std::string small = R"({"a":[1,2.5,"x"]})";
  ASSERT_GT(wide.size(), 64u * 1024);
  // The reference values are read before this test gives any memory back.
  const Json wide_value = hj::parse(wide, LARGE);
  const Json large_value = hj::parse(large, LARGE);
  const Json small_value = hj::parse(small, LARGE);
  // The order moves from large to small and back, and between the two readers, so that each text
  // is read after a different one, with a release in between.
  const std::string* const order[] = {&wide, &small, &large, &wide, &small};
  for (const std::string* text : order) {
    hj::release_spare_memory();
    const Json again = hj::parse(*text, LARGE);
    EXPECT_EQ(again, text == &wide ? wide_value : text == &large ? large_value : small_value);
  }
  hj::release_spare_memory();
  hj::release_spare_memory();  // with nothing to give back
  EXPECT_EQ(hj::parse(wide, LARGE), wide_value);
}

// A Document must write every text exactly as parse's value writes, refuse exactly what parse refuses with the
// same error, and hand out the items and members parse's value holds: each text it reads goes both ways here, the
// committed vectors and the cases below (repeated names, left-out fields, big integers, limits, faults).
TEST(JsonDocument, WritesAndRefusesAsParseAndTheWritersDo) {
  std::vector<std::string> texts;
  std::ifstream file(HALVANE_SOURCE_DIR "/tests/vectors/json_dumps.jsonl", std::ios::binary);
  ASSERT_TRUE(file) << "vector file missing";
  for (std::string line; std::getline(file, line);) {
    texts.push_back(hj::parse(line, LARGE).at("input").get<std::string>());
  }
  std::string wide = "{";
  for (int i = 99; i >= 0; --i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  wide += R"("k5":"again","k70":[],"k70":"again"})";
  texts.push_back(wide);
  for (const char* text :
       {R"({"b": 1, "a": {"y": 1, "x": 2, "y": [3]}, "b": 3, "entries": [{"z": 1, "rule_id": "r", "z": 2}, 4, [5]]})",
        R"({"audio":[{"url":"u","ref":"a","url":"v"},[{"url":1}],"s",{"x":{"url":2}}],)"
        R"("homekit":{"code":"1","on":true}})",
        R"({"audio":{"url":"u"},"homekit":[{"code":1},{"url":1}],"url":3})",
        R"({"entries": [{"n": 18446744073709551616, "fire_at": "t"}], "audio": null, "x": -0, "y": 1E400})",
        R"({"entries": [{"n": 18446744073709551616, "fire_at": "t"}], "audio": null, "x": -0, "y": 1E4})",
        R"({"entries": [[[1]]]})", R"({"entries": [[1]], "entries": 1})", "[[[[]]]]", "[[[]]]", "{\"a\":\"\\ud800\"}",
        "{\"a\":\"\\udc00\\ud83d\\ude00\"}", "{\"a\":\"\xff\"}", "\xEF\xBB\xBF{}", "[1,]", "{} x", "", R"({"a": NaN})",
        "  [1, 2.5e-7, -12, 18446744073709551615, 9223372036854775808, -9223372036854775809] "}) {
    texts.emplace_back(text);
  }
  // The explicit length of 8 keeps the NUL after the seven characters of the object.
  texts.emplace_back("{\"a\":1}\0", 8);

  const hj::LeftOut left_out[] = {{"audio", "url"}, {"homekit", "code"}};
  const std::string_view without[] = {"entries", "audio"};
  const std::string_view picked[] = {"rule_id", "z", "url", "n"};
  constexpr hj::DumpOptions item_form{.ensure_ascii = false, .item_separator = ",", .key_separator = ":"};
  // Each text at the usual limit, and at a small one that some of them pass.
  for (const int depth : {hj::MAX_DEPTH, 3}) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(halvane::text::decode_replace(text.substr(0, 200)) + " at depth " + std::to_string(depth));
      // The outcomes of parse and Document are collected separately, so that a text refused by one
      // and accepted by the other shows up as a failure.
      std::optional<Json> value;
      std::string refused;
      try {
        value = hj::parse(text, LARGE, depth);
      } catch (const ValueError& error) {
        refused = error.what();
      }
      std::optional<hj::Document> document;
      try {
        document.emplace(text, LARGE, depth);
        EXPECT_TRUE(value) << "parse refused: " << refused;
      } catch (const ValueError& error) {
        // If parse accepted the text, refused is still empty, so an error from Document alone
        // fails here as well.
        EXPECT_EQ(error.what(), refused);
      }
      if (!value || !document) continue;
      // Either form of a text, or the same error for a value the writers refuse.
      auto same = [](auto from_value, auto from_document) {
        std::string expected;
        try {
          expected = from_value();
        } catch (const ValueError& error) {
          expected = std::string("ValueError: ") + error.what();
        }
        // An error is compared as text in the same form as a result. The check therefore also
        // fails when one side throws and the other returns.
        try {
          EXPECT_EQ(from_document(), expected);
        } catch (const ValueError& error) {
          EXPECT_EQ(std::string("ValueError: ") + error.what(), expected);
        }
      };
      same([&] { return hj::canonical(*value); }, [&] { return document->canonical(); });
      same([&] { return hj::dumps(*value); }, [&] { return document->dumps(); });
      same([&] { return hj::dumps(*value, item_form); }, [&] { return document->dumps(item_form); });
      same(
          [&] {
            std::string out = "<";
            hj::append_canonical(out, *value, left_out);
            return out;
          },
          [&] {
            std::string out = "<";
            document->append_canonical(out, left_out);
            return out;
          });
      // Skipping members of a document already read must give the same value as skipping them
      // while reading.
      EXPECT_EQ(document->without(without), hj::parse_without(text, LARGE, without, depth));
      EXPECT_EQ(document->is_object(), value->is_object());
      if (!value->is_object()) continue;
      for (const auto& [name, member] : value->items()) {
        const auto shape = document->shape(name);
        EXPECT_EQ(shape, member.is_null()    ? hj::Document::Shape::null
                         : member.is_array() ? hj::Document::Shape::list
                                             : hj::Document::Shape::other);
        // A member that is not a list counts as zero items; count does not throw for it.
        EXPECT_EQ(document->count(name), member.is_array() ? member.size() : 0U) << name;
        if (!member.is_array()) continue;
        std::vector<hj::Document::Item> items;
        same(
            [&] {
              std::string all;
              for (const Json& item : member) all += hj::dumps(item, item_form) + "\n";
              return all;
            },
            [&] {
              std::string all;
              // The item is handed over as an rvalue, so its text is copied out before the item is
              // moved into the vector.
              document->for_each_item(name, picked, [&](hj::Document::Item&& item) {
                all += item.text + "\n";
                items.push_back(std::move(item));
              });
              return all;
            });
        // The loop below indexes both lists together, so it must not run when their lengths
        // differ. That difference has already failed above, where each item adds one line to the
        // text.
        if (items.size() != member.size()) continue;
        for (std::size_t i = 0; i < items.size(); ++i) {
          Json expected = member[i];
          if (expected.is_object()) {
            // Reduces an object to the picked names in their original order, which is what the
            // item should carry. An item that is not an object is expected whole. erase returns
            // the iterator to the next member, so the loop advances by itself in one branch only.
            for (auto it = expected.begin(); it != expected.end();) {
              it = std::find(std::begin(picked), std::end(picked), it.key()) == std::end(picked) ? expected.erase(it)
                                                                                                 : std::next(it);
            }
          }
          EXPECT_EQ(items[i].picked, expected) << i;
          // Equality alone would take 1 and 1.0 for the same value; the written text tells them
          // apart.
          EXPECT_EQ(hj::dumps(items[i].picked), hj::dumps(expected)) << i;
        }
      }
      EXPECT_EQ(document->shape("absent member"), hj::Document::Shape::absent);
      // A member entered is written as that member's value is.
      for (const char* name : {"a", "audio", "entries"}) {
        const auto member = value->find(name);
        // A new document is read for each name, because enter changes what the document stands for
        // from then on.
        hj::Document entered(text, LARGE, depth);
        EXPECT_EQ(entered.enter(name), member != value->end());
        // When the member is absent, enter returns false and the document still stands for the
        // whole value. For a value that is not an object, find gives end() as well, so it is
        // expected to behave the same way.
        const Json& expected = member != value->end() ? *member : *value;
        EXPECT_EQ(entered.is_object(), expected.is_object());
        same([&] { return hj::dumps(expected); }, [&] { return entered.dumps(); });
      }
    }
  }
  hj::Document scalar("[1]", LARGE);
  EXPECT_FALSE(scalar.enter("a"));
  EXPECT_EQ(scalar.canonical(), "[1]");
}

// A number is big only when neither int64 nor uint64 can hold it, so the cases stand in pairs
// around both limits. Both kinds count as integers and must come back with the same digits.
TEST(JsonBigIntegers, KeepTheirDigitsThroughParseAndWriters) {
  const struct {
    const char* text;
    bool big;
  } cases[] = {
      {"1180591620717411303424", true},    // 2**70
      {"-18446744073709551616", true},     // -2**64
      {"18446744073709551616", true},      // 2**64
      {"-9223372036854775809", true},      // one below the smallest int64
      {"18446744073709551615", false},     // largest uint64
      {"-9223372036854775808", false},     // smallest int64
  };
  for (const auto& c : cases) {
    const Json value = hj::parse(std::string("[") + c.text + "]", LARGE);
    EXPECT_EQ(hj::is_big_integer(value[0]), c.big) << c.text;
    EXPECT_TRUE(hj::is_integer(value[0])) << c.text;
    EXPECT_EQ(hj::canonical(value), std::string("[") + c.text + "]");
    EXPECT_EQ(hj::dumps(value[0]), c.text);
    EXPECT_EQ(value[0], hj::big_integer(c.text)) << c.text;
  }
  EXPECT_EQ(hj::big_integer_digits(hj::big_integer("-1180591620717411303424")), "-1180591620717411303424");
  // A number that fits an ordinary integer comes back as one, not in the big form, so it compares
  // equal to the plain value.
  EXPECT_EQ(hj::big_integer("42"), Json(42));
}

TEST(JsonBigIntegers, OnlyIntegerTextIsTaken) {
  // The text must be a JSON integer and nothing more: no plus sign, leading zeros, spaces,
  // fraction, exponent or hexadecimal form.
  for (const char* text : {"", "-", "01", "-0012", "1.0", "1e30", "+5", " 5", "0x10", "12a"}) {
    EXPECT_THROW(hj::big_integer(text), ValueError) << text;
  }
}

TEST(JsonBigIntegers, IsIntegerNeverCountsBooleansOrFloats) {
  EXPECT_FALSE(hj::is_integer(Json(true)));
  EXPECT_FALSE(hj::is_integer(Json(2.0)));
  EXPECT_FALSE(hj::is_integer(Json("2")));
  // Binary without the big integer mark is no integer, even when its bytes are digits.
  EXPECT_FALSE(hj::is_integer(Json::binary({'1'})));
  EXPECT_TRUE(hj::is_integer(Json(-2)));
}

TEST(JsonRounding, HalfToEvenOnTheExactValue) {
  // 0.125 and 0.375 are stored exactly, so they are true ties: 12.5 hundredths go to the even 12
  // and 37.5 to the even 38. By contrast -12.35 is stored slightly nearer zero than it is written,
  // so it is no tie and gives -12.3. Asking for 400 digits must leave the smallest double
  // unchanged.
  const struct {
    double value;
    int ndigits;
    double expected;
  } cases[] = {
      {2.675, 2, 2.67},  // 2.675 is stored just below the half
      {0.125, 2, 0.12},   {0.375, 2, 0.38}, {-12.34, 1, -12.3},    {-12.35, 1, -12.3},
      {1.2345, 3, 1.234}, {-0.04, 1, -0.0}, {5e-324, 400, 5e-324},
  };
  for (const auto& c : cases) {
    const double rounded = hj::round_half_even(c.value, c.ndigits);
    // Compared as text so that the sign of -0.0, which -0.04 rounds to, is checked; as numbers,
    // -0.0 and 0.0 are equal.
    EXPECT_EQ(hj::float_repr(rounded), hj::float_repr(c.expected)) << c.value << " " << c.ndigits;
  }
  EXPECT_THROW(hj::round_half_even(1.5, -1), ValueError);

  // Without a digit count the result is a whole number, with ties again going to the even
  // neighbour: 2.5 gives 2 and 3.5 gives 4.
  EXPECT_EQ(hj::round_half_even(2.5), 2);
  EXPECT_EQ(hj::round_half_even(3.5), 4);
  EXPECT_EQ(hj::round_half_even(-2.5), -2);
  // The computed quotient is 175 / 70, exactly 2.5, so it is a tie and goes down to 2.
  EXPECT_EQ(hj::round_half_even(1.75 * 100 / 70), 2);
  EXPECT_THROW(hj::round_half_even(std::nan("")), ValueError);
  // 1e19 is finite but above the largest int64, about 9.22e18, and is refused like nan.
  EXPECT_THROW(hj::round_half_even(1e19), ValueError);
}

}  // namespace
