// The two readers behind parse and Document, for the files of this folder alone: the fast one, which copies
// simdjson's tree into ordered values, and the exact one, which reads what the fast one turns away (big integers,
// faults) through nlohmann's SAX events; what both refuse before reading; and the parsers and buffers kept between
// reads. Any thread: the kept parsers are used under their locks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <simdjson.h>

#include "halvane/json/json.h"

namespace halvane::json::detail {

// The members of an object as the vector they are, indexable by position.
using Members = Json::object_t::Container;
inline Members& members_of(Json& object) { return object.get_ref<Json::object_t&>(); }

// Finds a member name among those an object under construction already has. Small objects are searched
// linearly; past LINEAR_NAMES members the names are hashed by their index in the object (the names themselves
// move as the object grows). Without the index, a text of many thousand members would take seconds:
// ordered_map searches linearly for every name it is given. `List` is a vector of pairs whose first is the name.
template <class List = Members>
class MemberIndex {
 public:
  // The position of `name` among `members`, if it is there.
  std::optional<std::size_t> find(const List& members, std::string_view name) {
    if (!names_ && members.size() < LINEAR_NAMES) {
      // Names almost never repeat: a name whose mark no earlier name set is new without a comparison.
      if ((marks_ & mark(name)) == 0) return std::nullopt;
      for (std::size_t i = 0; i < members.size(); ++i) {
        const std::string_view known = members[i].first;
        if (known.size() == name.size() && std::memcmp(known.data(), name.data(), name.size()) == 0) return i;
      }
      return std::nullopt;
    }
    if (!names_) {
      names_ = std::make_unique<NameIndex>(members.size() * 2, NameHash{&members}, NameEqual{&members});
      for (std::size_t i = 0; i < members.size(); ++i) names_->insert(i);
    }
    const auto found = names_->find(name);
    if (found == names_->end()) return std::nullopt;
    return *found;
  }
  // Notes the member just appended to `members`.
  void added(const List& members) {
    if (names_) {
      names_->insert(members.size() - 1);
    } else {
      marks_ |= mark(members.back().first);
    }
  }

 private:
  struct NameHash {
    using is_transparent = void;
    const List* members;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
    std::size_t operator()(std::size_t index) const { return (*this)((*members)[index].first); }
  };
  struct NameEqual {
    using is_transparent = void;
    const List* members;
    std::string_view name(std::string_view text) const { return text; }
    std::string_view name(std::size_t index) const { return (*members)[index].first; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return name(a) == name(b);
    }
  };
  using NameIndex = std::unordered_set<std::size_t, NameHash, NameEqual>;
  static constexpr std::size_t LINEAR_NAMES = 32;

  // One of 64 bits for a name, from its length and its first and last bytes.
  static std::uint64_t mark(std::string_view name) {
    if (name.empty()) return 1;
    const auto first = static_cast<unsigned char>(name.front());
    const auto last = static_cast<unsigned char>(name.back());
    return std::uint64_t{1} << ((name.size() * 31 + first * 7 + last) & 63);
  }

  std::uint64_t marks_ = 0;
  std::unique_ptr<NameIndex> names_;
};

// The text both readers give a value nested deeper than max_depth.
std::string nested_too_deep(int max_depth);
// A big integer's tagged form (see big_integer), for digits already known to be an integer's.
Json tagged_big_integer(std::string_view digits);

// What both readers refuse before reading: a text too large, or one the exact reader would misread.
void check_text(std::string_view text, std::size_t max_bytes);
// The exact reader: nesting bounded while reading, integers too long for 64 bits kept as their digits, and the
// verdict and error texts that parse gives (ValueError). Only for what the fast reader turns away.
Json exact_parse(std::string_view text, int max_depth);

// The fast reader: simdjson checks the whole text (structure, UTF-8, escapes, numbers) at several hundred MB/s
// into its own tree, and this copies that tree into ordered values, each container sized once, so a held plan
// carries no spare capacity. simdjson refuses integers beyond 64 bits and every fault alike; whatever it refuses
// goes to the exact reader, which keeps big integers and says where a fault is.
class TreeReader {
 public:
  explicit TreeReader(int max_depth, std::span<const std::string_view> left_out = {})
      : max_depth_(max_depth), left_out_(left_out) {}

  // The value `element` holds, `open` containers deep: ValueError when it is nested deeper than max_depth.
  Json read(simdjson::dom::element element, int open);

 private:
  bool left_out(std::string_view name) const {
    return std::find(left_out_.begin(), left_out_.end(), name) != left_out_.end();
  }

  int max_depth_;
  std::span<const std::string_view> left_out_;
};

// One parser is kept for the whole process with its buffers and a padded copy of the text (a few megabytes for a
// large plan, touched only as far as the largest text read): setting up fresh ones costs a large plan a quarter of
// its reading time. A reader that finds it in use makes its own for the one call rather than wait.
struct KeptReader {
  simdjson::dom::parser parser;
  std::unique_ptr<char[]> buffer;
  std::size_t capacity = 0;

  // The text followed by the zeroed padding simdjson reads past its end.
  simdjson::padded_string_view padded(std::string_view text) {
    if (capacity < text.size() + simdjson::SIMDJSON_PADDING) {
      capacity = text.size() + simdjson::SIMDJSON_PADDING;
      buffer = std::make_unique<char[]>(capacity);
    }
    std::memcpy(buffer.get(), text.data(), text.size());
    std::memset(buffer.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    return simdjson::padded_string_view(buffer.get(), text.size(), capacity);
  }
};
extern std::mutex kept_reader_lock;
KeptReader& kept_reader();

// What the kept reader may go on holding: enough for the small answers and messages read all the time.
inline constexpr std::size_t KEPT_READER_BYTES = 64 * 1024;

// What documents read with, kept between reads: a parser with its working buffers (and its padded copy of a text
// not taken), and the buffers of one document since let go, which the next text of about its size is read into.
// A document's buffers are sized for its text, so without these each read of a large text would take fresh pages
// from the system and give them back (the hub's allocator maps every large block on its own), and providing pages
// costs a plan several times simdjson's reading of it. Both are kept apart from the tree reader's (documents allow
// twice its nesting), only as long as nobody asks for spare memory back, and only the larger of two let-go
// documents is kept. Only texts up to DOCUMENT_KEPT_BYTES are read with them: a plan many times a household's
// would keep several times its size resident through the busiest moments of taking it, and is read with buffers
// of its own, made and freed for it. A reader that finds them in use reads with its own for the one call.
inline constexpr std::size_t DOCUMENT_KEPT_BYTES = 2 * 1024 * 1024;

struct DocumentReader {
  simdjson::dom::parser parser;
  simdjson::dom::document spare;  // empty, or let go by the document that read into it

  // The spare buffers when they fit a text of `size` bytes without holding much more than it needs.
  simdjson::dom::document take_spare(std::size_t size) {
    simdjson::dom::document taken;
    const std::size_t capacity = spare.capacity();
    if (capacity >= size && capacity - capacity / 5 <= size) {
      taken = std::move(spare);
      // A moved-from document keeps its capacity figure without its buffers.
      spare = simdjson::dom::document();
    }
    return taken;
  }
};
extern std::mutex document_reader_lock;
DocumentReader& document_reader();

// Lets go of the documents' kept parser and spare buffers (release_spare_memory).
void release_document_reader();

}  // namespace halvane::json::detail
