#include "halvane/json/document.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "halvane/error_types.h"
#include "halvane/text/text.h"

namespace {

namespace json = halvane::json;

constexpr std::size_t TAKEN_LIMIT = 1 << 20;

// The document's texts, or the error it refused the text with.
std::string written_by(const std::function<json::Document()>& read) {
  try {
    const json::Document document = read();
    return document.canonical() + "\n" + document.dumps() + "\n" + std::to_string(document.count("entries"));
  } catch (const halvane::ValueError& error) {
    return std::string("ValueError: ") + error.what();
  }
}

// A text handed over is read in place, with whatever room it has behind it (none, too little for the reader's
// padding, just enough, plenty, or room holding other bytes), exactly as the same text is read from a view of it;
// it is freed afterwards, whether it was read or refused.
TEST(JsonDocumentTaken, ReadsAsTheSameTextViewedAndFreesIt) {
  std::vector<std::string> texts;
  std::ifstream file(HALVANE_SOURCE_DIR "/tests/vectors/json_dumps.jsonl", std::ios::binary);
  ASSERT_TRUE(file) << "vector file missing";
  for (std::string line; std::getline(file, line);) {
    texts.push_back(json::parse(line, TAKEN_LIMIT).at("input").get<std::string>());
  }
  for (const char* text : {R"({"entries": [{"n": 18446744073709551616}, {"n": 1}], "b": 1, "b": [2.50, "\u00e9"]})",
                           "[1, 2]", "7", "\"\\ud800\"", "{\"a\":\"\xff\"}", "[1,]", "{} x", ""}) {
    texts.emplace_back(text);
  }
  texts.emplace_back("{\"a\":1}\0", 8);
  texts.push_back(std::string(TAKEN_LIMIT + 1, ' '));

  for (const std::string& text : texts) {
    SCOPED_TRACE(halvane::text::decode_replace(text.substr(0, 200)));
    const std::string expected = written_by([&] { return json::Document(std::string_view(text), TAKEN_LIMIT); });
    for (const std::size_t room : {0, 1, 63, 64, 4096}) {
      for (const bool filled : {false, true}) {
        std::string taken;
        taken.reserve(text.size() + room);
        taken = text;
        if (filled) {
          // Bytes past the end that the text does not hold.
          taken.append(room, ']');
          taken.resize(text.size());
        }
        EXPECT_EQ(written_by([&] { return json::Document::taking(std::move(taken), TAKEN_LIMIT); }), expected)
            << room << " bytes of room" << (filled ? ", filled" : "");
        EXPECT_TRUE(taken.empty());
        EXPECT_EQ(taken.capacity(), std::string().capacity());
      }
    }
  }
}

}  // namespace
