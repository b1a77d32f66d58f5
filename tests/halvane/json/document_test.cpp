#include "halvane/json/document.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

// Documents keep the buffers the last large one let go and read the next text of about its size into them: each
// document, whichever buffers it was read into, and while others are read beside it, on other threads too, or after
// the kept buffers were given back, writes exactly what parse's value of its own text writes.
TEST(JsonDocumentKept, EachDocumentKeepsItsOwnReadingWhateverBuffersItWasReadInto) {
  // Texts a little smaller each, so that each fits the buffers of the ones before; different throughout.
  std::vector<std::string> texts;
  for (int n = 0; n < 8; ++n) {
    std::string text = "{\"entries\": [";
    for (int item = 0; item < 2000 - 60 * n; ++item) {
      if (item > 0) text += ", ";
      text += "{\"label\": \"" + std::string(static_cast<std::size_t>(8 + (item + n) % 23), static_cast<char>('a' + n)) +
              "\u00e9\", \"n\": " + std::to_string(item * (n + 1)) + ", \"x\": [" + std::to_string(n) + ".5, null]}";
    }
    texts.push_back(text + "], \"n\": " + std::to_string(n) + "}");
  }
  std::vector<std::string> expected;
  for (const std::string& text : texts) {
    const json::Json value = json::parse(text, TAKEN_LIMIT);
    expected.push_back(json::canonical(value) + "\n" + json::dumps(value) + "\n" + std::to_string(texts.size()));
  }
  auto written = [&](const json::Document& document) {
    return document.canonical() + "\n" + document.dumps() + "\n" + std::to_string(texts.size());
  };

  std::vector<std::optional<json::Document>> read(texts.size());
  for (std::size_t at = 0; at < texts.size(); ++at) {
    if (at == 5) json::release_spare_memory();
    if (at % 2 == 0) {
      std::string taken = texts[at];
      read[at].emplace(json::Document::taking(std::move(taken), TAKEN_LIMIT));
    } else {
      // Read on another thread while this one's documents stay alive.
      std::thread([&] { read[at].emplace(std::string_view(texts[at]), TAKEN_LIMIT); }).join();
    }
    // Every other document is let go as soon as the next is read, so that its buffers are offered to the next.
    if (at >= 1 && at % 3 != 0) read[at - 1].reset();
    EXPECT_EQ(written(*read[at]), expected[at]) << at;
  }
  for (std::size_t at = 0; at < texts.size(); ++at) {
    if (read[at]) {
      EXPECT_EQ(written(*read[at]), expected[at]) << at << ", read before the others";
    }
  }

  // Readers at once: one finds the kept buffers in use and reads with its own.
  std::vector<std::thread> readers;
  std::vector<int> wrong(4, 0);
  for (std::size_t reader = 0; reader < wrong.size(); ++reader) {
    readers.emplace_back([&, reader] {
      for (std::size_t round = 0; round < 3 * texts.size(); ++round) {
        const std::size_t at = (round + reader) % texts.size();
        if (written(json::Document(std::string_view(texts[at]), TAKEN_LIMIT)) != expected[at]) ++wrong[reader];
      }
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
