#include "halvane/delivery/airplay/plist.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace halvane::delivery::airplay::plist {
namespace {

std::string plist_fixture(const std::string& name) {
  std::ifstream in(std::string(HALVANE_SOURCE_DIR) + "/tests/fixtures/plist/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), {}};
}

// A binary property list of the given objects (each its marker and payload, references one byte wide), with
// two-byte offsets and `top` as the top object.
std::string bplist(const std::vector<std::string>& objects, std::uint64_t top = 0) {
  std::string out = "bplist00";
  std::vector<std::size_t> offsets;
  for (const auto& object : objects) {
    offsets.push_back(out.size());
    out += object;
  }
  const std::size_t table = out.size();
  for (std::size_t offset : offsets) {
    out += static_cast<char>(offset >> 8);
    out += static_cast<char>(offset & 0xFF);
  }
  auto be64 = [&](std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
  };
  out += std::string(6, '\0');
  out += '\x02';  // offset size
  out += '\x01';  // reference size
  be64(objects.size());
  be64(top);
  be64(table);
  return out;
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST(Plist, BinaryAndXmlFormsOfOneDescriptionReadAlike) {
  const Value binary = read(plist_fixture("receiver.bplist"));
  const Value xml = read(plist_fixture("receiver.xml"));
  EXPECT_EQ(binary, xml);

  const Dict* dict = binary.get<Dict>();
  ASSERT_NE(dict, nullptr);
  ASSERT_EQ(dict->entries().size(), 14u);
  EXPECT_EQ(dict->entries().front().first, "name");  // the sender's order
  EXPECT_EQ(*dict->find("name")->get<std::string>(), "  Kitchen \xF0\x9F\x94\x8A ");
  EXPECT_EQ(dict->find("features")->get<Integer>()->value, Int128{0x1C340405D4A00});
  // 2^63 + 5 needs sixteen bytes in the binary form and must come back whole.
  EXPECT_EQ(dict->find("big")->get<Integer>()->value, (Int128{1} << 63) + 5);
  EXPECT_EQ(dict->find("negative")->get<Integer>()->value, Int128{-1});
  EXPECT_EQ(*dict->find("initialVolume")->get<double>(), -20.5);
  EXPECT_EQ(*dict->find("vodka")->get<bool>(), true);
  EXPECT_EQ(dict->find("txtAirPlay")->get<Data>()->bytes.substr(0, 6),
            "\x05"
            "acl=0");
  // 2024-02-29T12:30:15Z is 730'902'615 s after 2001-01-01.
  EXPECT_EQ(dict->find("since")->get<Date>()->seconds, 730'902'615.0);
  const Array* formats = dict->find("audioFormats")->get<Array>();
  ASSERT_NE(formats, nullptr);
  ASSERT_EQ(formats->size(), 2u);
  EXPECT_EQ((*formats)[1].get<Dict>()->find("type")->get<Integer>()->value, 101);
  EXPECT_TRUE(dict->find("empty")->get<Dict>()->entries().empty());

  EXPECT_EQ(read(plist_fixture("list.bplist")), Value(Array{std::string("a"), Integer{1}}));
}

TEST(Plist, SixteenByteIntegersAndRepeatedKeys) {
  // 2^64 as a sixteen-byte integer; a dictionary whose key "a" comes twice keeps its first place, last value.
  std::string big = bytes({0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(read(bplist({big})).get<Integer>()->value, Int128{1} << 64);
  Value dict = read(bplist({bytes({0xD3, 1, 2, 1, 3, 4, 5}),
                            "\x51"
                            "a",
                            "\x51"
                            "b",
                            bytes({0x10, 1}), bytes({0x10, 2}), bytes({0x10, 3})}));
  ASSERT_NE(dict.get<Dict>(), nullptr);
  const auto& entries = dict.get<Dict>()->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "a");
  EXPECT_EQ(entries[0].second.get<Integer>()->value, 3);
  EXPECT_EQ(entries[1].first, "b");
}

// An XML date is seconds since 2001 in the one form YYYY-MM-DDTHH:MM:SSZ, each field plain ASCII digits.
TEST(Plist, AnXmlDateIsItsFieldsAsPlainDigits) {
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"2001-01-01T00:00:00Z", 0.0},
      {" 2001-01-02T00:00:01Z\n", 86'401.0},
      {"2024-02-29T23:59:59Z", 730'943'999.0},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-+1-01T00:00:00Z", std::nullopt},
      {"2024--1-01T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:00:0 Z", std::nullopt},
      {"2024-01-01 00:00:00Z", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) {
    const std::string body = "<plist><date>" + text + "</date></plist>";
    if (seconds) {
      const Value value = read(body);
      ASSERT_NE(value.get<Date>(), nullptr) << text;
      EXPECT_EQ(value.get<Date>()->seconds, *seconds) << text;
    } else {
      EXPECT_THROW(read(body), PlistError) << text;
    }
  }
}

// A dictionary far past the size searched key by key, each key given twice in a scrambled order: one entry per
// key in the order first met, with the value given last, in both forms.
TEST(Plist, AHostileDictionaryKeepsTheDuplicateKeyRule) {
  constexpr int KEYS = 60;
  std::vector<std::pair<std::string, int>> given;
  for (int i = 0; i < KEYS; ++i) given.emplace_back("k" + std::to_string(i), i);
  for (int i = KEYS - 1; i >= 0; i -= 2) given.emplace_back("k" + std::to_string(i), 100 + i);
  for (int i = 0; i < KEYS; i += 2) given.emplace_back("k" + std::to_string(i), 100 + i);

  std::string xml = "<plist><dict>";
  for (const auto& [key, value] : given)
    xml += "<key>" + key + "</key><integer>" + std::to_string(value) + "</integer>";
  xml += "</dict></plist>";
  // The binary form: the dictionary, the keys k0 to k59, then one integer per entry.
  std::vector<std::string> objects{bytes({0xDF, 0x10, static_cast<int>(given.size())})};
  for (int i = 0; i < KEYS; ++i) {
    const std::string key = "k" + std::to_string(i);
    objects.push_back(static_cast<char>(0x50 | key.size()) + key);
  }
  for (const auto& entry : given) objects[0] += static_cast<char>(1 + std::stoi(entry.first.substr(1)));
  for (const auto& entry : given) {
    objects[0] += static_cast<char>(objects.size());
    objects.push_back(bytes({0x10, entry.second}));
  }

  for (const auto& [form, body] : {std::pair<std::string, std::string>{"xml", xml}, {"binary", bplist(objects)}}) {
    SCOPED_TRACE(form);
    const Value read_value = read(body);
    const Dict* read_dict = read_value.get<Dict>();
    ASSERT_NE(read_dict, nullptr);
    ASSERT_EQ(read_dict->entries().size(), static_cast<std::size_t>(KEYS));
    for (int i = 0; i < KEYS; ++i) {
      EXPECT_EQ(read_dict->entries()[static_cast<std::size_t>(i)].first, "k" + std::to_string(i));
      EXPECT_EQ(read_dict->entries()[static_cast<std::size_t>(i)].second, Value(Integer{100 + i}));
    }
  }
}

// An object referred to many times comes back whole every time; copied below a deeper place than where it was
// first read, it still counts against the nesting limit.
TEST(Plist, SharedObjectsComeBackWholeWithinTheLimits) {
  const Value shared = read(bplist({bytes({0xA5, 1, 1, 1, 1, 1}), bytes({0xD2, 2, 3, 4, 2}),
                                    "\x51"
                                    "a",
                                    "\x51"
                                    "b",
                                    bytes({0x10, 7})}));
  const Dict expected(Dict::Entries{{"a", Integer{7}}, {"b", std::string("a")}});
  EXPECT_EQ(shared, Value(Array(5, expected)));

  struct Case {
    int levels_above;  // lists between the top and the third meeting of the shared nest
    bool read;
  };
  for (const Case& c : {Case{20, true}, Case{30, false}}) {
    SCOPED_TRACE(c.levels_above);
    // The top: [nest, nest, above]; the nest: 40 lists deep; above: levels_above lists with the nest inside.
    constexpr int NEST = 40;
    const int above = 1 + NEST + 1;
    std::vector<std::string> objects{bytes({0xA3, 1, 1, above})};
    for (int i = 1; i <= NEST; ++i) objects.push_back(bytes({0xA1, i + 1}));
    objects.push_back(bytes({0x09}));
    for (int i = 0; i < c.levels_above; ++i) {
      objects.push_back(bytes({0xA1, i + 1 == c.levels_above ? 1 : above + i + 1}));
    }
    if (c.read) {
      EXPECT_NO_THROW(read(bplist(objects)));
    } else {
      EXPECT_THROW(read(bplist(objects)), PlistError);
    }
  }
}

TEST(Plist, NestingUpToTheLimitIsRead) {
  std::vector<std::string> objects;
  for (int i = 0; i < MAX_DEPTH; ++i) objects.push_back(bytes({0xA1, i + 1}));
  objects.push_back(bytes({0x09}));
  EXPECT_NO_THROW(read(bplist(objects)));
  objects.insert(objects.begin(), bytes({0xA1, 1}));
  for (int i = 1; i <= MAX_DEPTH; ++i) objects[static_cast<std::size_t>(i)] = bytes({0xA1, i + 1});
  EXPECT_THROW(read(bplist(objects)), PlistError);
}

// Every one of these is refused with PlistError: never a crash, a hang or an unbounded allocation.
// A receiver's <data> is base64 with XML white space anywhere and any run of "=" after the data, matched to no
// length; only a lone character after the last group of four, or data after an "=", is refused.
TEST(Plist, DataIsBase64ReadLeniently) {
  auto data = [](const std::string& text) -> std::optional<std::string> {
    try {
      return read("<plist><data>" + text + "</data></plist>").get<Data>()->bytes;
    } catch (const PlistError&) {
      return std::nullopt;
    }
  };
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", ""},
      {"aGk=", "hi"},
      {"aGk", "hi"},
      {"aGk====", "hi"},
      {"aGlh=", "hia"},
      {" a G\n\tk\r= = ", "hi"},
      {"aGl", "hi"},  // the bits beyond the last byte need not be zero
      {"+/8=", "\xFB\xFF"},
      {"-_8=", std::nullopt},
      {"aGk=a", std::nullopt},
      {"=aGk", std::nullopt},
      {"aGlhb", std::nullopt},
      {"aG\xC2\xA0k", std::nullopt},
      {"aGk*", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(data(text), bytes) << text;
}

// Character references and UTF-16 strings come out as UTF-8, at each length's first and last code point.
TEST(Plist, CodePointsAreWrittenAsUtf8) {
  EXPECT_EQ(*read("<plist><string>&#x7F;&#x80;&#x7FF;&#x800;&#xFFFF;&#x10000;&#1114111;</string></plist>")
                 .get<std::string>(),
            "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF");
  EXPECT_EQ(*read(bplist({bytes({0x63, 0x00, 0xE9, 0xD8, 0x3D, 0xDD, 0x0A})})).get<std::string>(),
            "\xC3\xA9\xF0\x9F\x94\x8A");
  EXPECT_EQ(*read(bplist({bytes({0x64, 0xD8, 0x00, 0xDC, 0x00, 0xDB, 0xFF, 0xDF, 0xFF})})).get<std::string>(),
            "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF");
}

TEST(Plist, MalformedDeepCyclicAndOversizeListsAreRefused) {
  const std::string receiver = plist_fixture("receiver.bplist");
  std::string bad_offset = receiver;
  bad_offset[bad_offset.size() - 1] = '\x7F';  // the offset table's place, pointing into the objects

  // Fifteen levels of fifteen references each to the level below: a few bytes that unfold past every limit.
  std::vector<std::string> laughs;
  for (int i = 0; i < 15; ++i) {
    std::string level = bytes({0xAF, 0x10, 15});
    level += std::string(15, static_cast<char>(i + 1));
    laughs.push_back(level);
  }
  laughs.push_back("\x51x");

  std::string deep_xml = "<plist>";
  for (int i = 0; i <= MAX_DEPTH; ++i) deep_xml += "<array>";
  for (int i = 0; i <= MAX_DEPTH; ++i) deep_xml += "</array>";
  deep_xml += "</plist>";

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"not a list", "hello"},
      {"magic alone", "bplist00"},
      {"truncated", receiver.substr(0, receiver.size() - 1)},
      {"cut in the middle", receiver.substr(0, receiver.size() / 2) + receiver.substr(receiver.size() - 32)},
      {"offset table inside the objects", bad_offset},
      {"self cycle", bplist({bytes({0xA1, 0})})},
      {"two-step cycle", bplist({bytes({0xA1, 1}), bytes({0xD1, 2, 0}), "\x51k"})},
      {"reference past the table", bplist({bytes({0xA1, 5})})},
      {"top past the table", bplist({"\x09"}, 3)},
      {"shared references unfolding", bplist(laughs)},
      {"null", bplist({bytes({0x00})})},
      {"uid", bplist({bytes({0x80, 1})})},
      {"set", bplist({bytes({0xC1, 1}), "\x09"})},
      {"key not text", bplist({bytes({0xD1, 1, 1}), bytes({0x10, 1})})},
      {"lone surrogate", bplist({bytes({0x61, 0xD8, 0x00})})},
      {"low surrogate alone", bplist({bytes({0x61, 0xDC, 0x00})})},
      {"low surrogate first", bplist({bytes({0x62, 0xDC, 0x00, 0xD8, 0x00})})},
      {"low surrogate before a letter", bplist({bytes({0x62, 0xDC, 0x00, 0x00, 0x41})})},
      {"high surrogate before another", bplist({bytes({0x62, 0xD8, 0x3D, 0xDB, 0xFF})})},
      {"high surrogate before a letter", bplist({bytes({0x62, 0xD8, 0x3D, 0x00, 0x41})})},
      {"xml surrogate reference", "<plist><string>&#xDFFF;</string></plist>"},
      {"non-ASCII ASCII string", bplist({bytes({0x51, 0xC3})})},
      {"string past the end", bplist({bytes({0x5F, 0x11, 0xFF, 0xFF, 'a'})})},
      {"integer of 32 bytes", bplist({bytes({0x15, 1})})},
      {"xml unknown element", "<plist><foo/></plist>"},
      {"xml unterminated", "<?xml version=\"1.0\"?><plist><dict><key>a</key>"},
      {"xml bad integer", "<plist><integer>12a</integer></plist>"},
      {"xml integer past 128 bits", "<plist><integer>340282366920938463463374607431768211456</integer></plist>"},
      {"xml unknown entity", "<plist><string>&nbsp;</string></plist>"},
      {"xml entity definitions", "<!DOCTYPE p [<!ENTITY a \"b\">]><plist><string>&a;</string></plist>"},
      {"xml key without value", "<plist><dict><key>a</key></dict></plist>"},
      {"xml too deep", deep_xml},
      {"xml trailing content", "<plist><true/></plist><true/>"},
      {"xml not UTF-8", "<plist><string>\xE9</string></plist>"},
  };
  for (const auto& [name, body] : cases) {
    EXPECT_THROW(read(body), PlistError) << name;
  }
}

}  // namespace
}  // namespace halvane::delivery::airplay::plist
