// The bounded JSON parser (a SAX handler building ordered values) and the one writer behind canonical() and
// dumps(). Byte-exactness with Python's json module is the point of the writer: digests and signatures are made
// over its output, and stored files are read back by older releases that wrote them with Python.
#include "halvane/json/json.h"
#include "halvane/json/document.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "halvane/error_types.h"
#include "halvane/text/text.h"

namespace halvane::json {

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Numbers

bool integer_text(std::string_view digits) {
  std::string_view body = digits;
  if (!body.empty() && body.front() == '-') body.remove_prefix(1);
  if (body.empty()) return false;
  if (body.size() > 1 && body.front() == '0') return false;
  return std::all_of(body.begin(), body.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Json tagged_big_integer(std::string_view digits) {
  return Json::binary(Json::binary_t::container_type(digits.begin(), digits.end()), BIG_INTEGER_SUBTYPE);
}

void append_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "Infinity" : "-Infinity";
  } else {
    out += float_repr(value);
  }
}

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  std::array<char, 24> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), result.ptr);
}

// ---------------------------------------------------------------------------------------------------------------
// Parsing

// The members of an object as the vector they are, indexable by position.
using Members = Json::object_t::Container;
Members& members_of(Json& object) { return object.get_ref<Json::object_t&>(); }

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

std::string nested_too_deep(int max_depth) {
  return "JSON nested deeper than " + std::to_string(max_depth) + " levels";
}

// The exact reader: builds the value through nlohmann's SAX events so that nesting is bounded while reading (not
// after a deep value already exists) and so that integers too long for 64 bits can be kept as their digits. It
// reads only what the fast reader below turns away, and its verdict and error texts are the ones given.
class Builder {
 public:
  explicit Builder(int max_depth) : max_depth_(max_depth) {}

  bool null() { return place(nullptr); }
  bool boolean(bool value) { return place(value); }
  bool number_integer(Json::number_integer_t value) { return place(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return place(value); }
  bool number_float(Json::number_float_t value, const Json::string_t& text) {
    // The lexer hands an integer that overflows 64 bits over as a float; its text still has every digit.
    if (text.find_first_of(".eE") == std::string::npos) return place(tagged_big_integer(text));
    return place(value);
  }
  bool string(Json::string_t& value) { return place(std::move(value)); }
  bool binary(Json::binary_t&) {
    error_ = "binary data is not JSON";
    return false;
  }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(Json::string_t& name) {
    // A repeated name keeps its first position and takes the last value, as a Python dict does.
    Open& top = stack_.back();
    Members& members = members_of(*top.value);
    if (const auto found = top.names.find(members, name)) {
      member_ = &members[*found].second;
      return true;
    }
    // Appended to the vector directly: ordered_map's own emplace would search every member again.
    members.emplace_back(std::move(name), nullptr);
    top.names.added(members);
    member_ = &members.back().second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& error) {
    error_ = describe_parse_error(position, last_token, error);
    return false;
  }

  Json& result() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // The message says where and what, never the text read there: that may be a secret, invalid UTF-8 or large,
  // and error texts end up in log lines.
  static std::string describe_parse_error(std::size_t position, const std::string& last_token,
                                          const nlohmann::detail::exception& error) {
    if (dynamic_cast<const nlohmann::detail::out_of_range*>(&error) != nullptr) {
      return "invalid JSON: number too large, ending at byte " + std::to_string(position);
    }
    std::string message = error.what();
    // nlohmann prefixes "[json.exception.parse_error.101] "; the id means nothing to a reader of our logs.
    if (!message.empty() && message.front() == '[') {
      const auto close = message.find("] ");
      if (close != std::string::npos) message.erase(0, close + 2);
    }
    const std::string echo = "; last read: '" + last_token + "'";
    const auto at = message.find(echo);
    if (at != std::string::npos) message.erase(at, echo.size());
    return "invalid JSON: " + text::decode_replace(message);
  }

  struct Open {
    Json* value;
    MemberIndex<> names;  // objects only
  };

  // Puts a finished scalar or a new container where the document expects the next value. Pointers into a
  // parent stay valid because a parent never grows while one of its children is still open.
  template <typename Value>
  bool place(Value&& value) {
    slot(std::forward<Value>(value));
    return true;
  }

  template <typename Value>
  Json* slot(Value&& value) {
    if (stack_.empty()) {
      root_ = Json(std::forward<Value>(value));
      return &root_;
    }
    Json& parent = *stack_.back().value;
    if (parent.is_array()) {
      auto& items = parent.get_ref<Json::array_t&>();
      items.emplace_back(std::forward<Value>(value));
      return &items.back();
    }
    *member_ = Json(std::forward<Value>(value));
    return member_;
  }

  bool open(Json container) {
    if (stack_.size() >= static_cast<std::size_t>(max_depth_)) {
      error_ = nested_too_deep(max_depth_);
      return false;
    }
    Json* opened = slot(std::move(container));
    stack_.push_back({opened, {}});
    return true;
  }

  int max_depth_;
  Json root_;
  std::vector<Open> stack_;
  Json* member_ = nullptr;
  std::string error_;
};

// The fast reader: simdjson checks the whole text (structure, UTF-8, escapes, numbers) at several hundred MB/s
// into its own tree, and this copies that tree into ordered values, each container sized once, so a held plan
// carries no spare capacity. simdjson refuses integers beyond 64 bits and every fault alike; whatever it refuses
// goes to the exact reader, which keeps big integers and says where a fault is.
class TreeReader {
 public:
  explicit TreeReader(int max_depth, std::span<const std::string_view> left_out = {})
      : max_depth_(max_depth), left_out_(left_out) {}

  Json read(simdjson::dom::element element, int open) {
    using Type = simdjson::dom::element_type;
    switch (element.type()) {
      case Type::ARRAY: {
        if (open >= max_depth_) throw ValueError(nested_too_deep(max_depth_));
        const simdjson::dom::array array = element.get_array().value_unsafe();
        Json out(Json::value_t::array);
        auto& items = out.get_ref<Json::array_t&>();
        items.reserve(array.size());
        for (const simdjson::dom::element item : array) items.emplace_back(read(item, open + 1));
        return out;
      }
      case Type::OBJECT: {
        if (open >= max_depth_) throw ValueError(nested_too_deep(max_depth_));
        const simdjson::dom::object object = element.get_object().value_unsafe();
        Json out(Json::value_t::object);
        Members& members = members_of(out);
        members.reserve(object.size());
        MemberIndex<> names;
        for (const simdjson::dom::key_value_pair field : object) {
          // Not built (simdjson has already bounded its nesting).
          if (open == 0 && left_out(field.key)) continue;
          if (const auto found = names.find(members, field.key)) {
            // A repeated name keeps its first position and takes the last value, as a Python dict does.
            members[*found].second = read(field.value, open + 1);
            continue;
          }
          members.emplace_back(std::string(field.key), read(field.value, open + 1));
          names.added(members);
        }
        return out;
      }
      case Type::STRING:
        return Json(Json::string_t(element.get_string().value_unsafe()));
      case Type::INT64: {
        // As nlohmann reads them: a number without a sign is unsigned.
        const std::int64_t value = element.get_int64().value_unsafe();
        if (value >= 0) return Json(static_cast<Json::number_unsigned_t>(value));
        return Json(value);
      }
      case Type::UINT64:
        return Json(element.get_uint64().value_unsafe());
      case Type::DOUBLE:
        return Json(element.get_double().value_unsafe());
      case Type::BOOL:
        return Json(element.get_bool().value_unsafe());
      case Type::NULL_VALUE:
        return Json(nullptr);
    }
    throw ValueError("invalid JSON");
  }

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
std::mutex kept_reader_lock;
KeptReader& kept_reader() {
  static KeptReader reader;
  return reader;
}

// What the kept reader may go on holding: enough for the small answers and messages read all the time.
constexpr std::size_t KEPT_READER_BYTES = 64 * 1024;

// What documents read with, kept between reads: a parser with its working buffers (and its padded copy of a text
// not taken), and the buffers of one document since let go, which the next text of about its size is read into.
// A document's buffers are sized for its text, so without these each read of a large text would take fresh pages
// from the system and give them back (the hub's allocator maps every large block on its own), and providing pages
// costs a plan several times simdjson's reading of it. Both are kept apart from the tree reader's (documents allow
// twice its nesting), only as long as nobody asks for spare memory back, and only the larger of two let-go
// documents is kept. Only texts up to DOCUMENT_KEPT_BYTES are read with them: a plan many times a household's
// would keep several times its size resident through the busiest moments of taking it, and is read with buffers
// of its own, made and freed for it. A reader that finds them in use reads with its own for the one call.
constexpr std::size_t DOCUMENT_KEPT_BYTES = 2 * 1024 * 1024;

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
std::mutex document_reader_lock;
DocumentReader& document_reader() {
  static DocumentReader reader;
  return reader;
}

void release_document_reader() {
  simdjson::dom::parser parser;
  simdjson::dom::document spare;
  {
    const std::lock_guard kept(document_reader_lock);
    DocumentReader& reader = document_reader();
    std::swap(parser, reader.parser);
    std::swap(spare, reader.spare);
  }
  // Unmapped outside the lock: a reader never waits for the pages to go.
}

Json exact_parse(std::string_view text, int max_depth) {
  Builder builder(max_depth);
  bool complete = false;
  try {
    complete = Json::sax_parse(text.data(), text.data() + text.size(), &builder, nlohmann::detail::input_format_t::json,
                               /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& error) {
    throw ValueError("invalid JSON: " + text::decode_replace(error.what()));
  }
  if (!complete) throw ValueError(builder.error().empty() ? "invalid JSON" : builder.error());
  return std::move(builder.result());
}

// ---------------------------------------------------------------------------------------------------------------
// Writing

struct WriterOptions {
  bool sort_keys;
  bool ensure_ascii;
  std::string_view item_separator;
  std::string_view key_separator;
};
constexpr WriterOptions CANONICAL_FORM{
    .sort_keys = true, .ensure_ascii = false, .item_separator = ",", .key_separator = ":"};
WriterOptions writer_options(const DumpOptions& options) {
  return {.sort_keys = options.sort_keys,
          .ensure_ascii = options.ensure_ascii,
          .item_separator = options.item_separator,
          .key_separator = options.key_separator};
}

// The escape for each ASCII byte that json.dumps escapes in every mode; empty means "written as it is".
constexpr std::array<std::string_view, 128> ESCAPES = [] {
  std::array<std::string_view, 128> table{};
  constexpr std::array<std::string_view, 32> controls = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  for (std::size_t i = 0; i < controls.size(); ++i) table[i] = controls[i];
  table['"'] = "\\\"";
  table['\\'] = "\\\\";
  return table;
}();

void append_u_escape(std::string& out, unsigned unit) {
  static constexpr char HEX[] = "0123456789abcdef";
  const char escape[6] = {'\\',           'u', HEX[(unit >> 12) & 0xF], HEX[(unit >> 8) & 0xF], HEX[(unit >> 4) & 0xF],
                          HEX[unit & 0xF]};
  out.append(escape, sizeof escape);
}

// Whether any of eight bytes is a control, '"', '\\' or beyond ASCII (or DEL, when writing ASCII only).
// False alarms are harmless: the bytes are then looked at one by one.
bool needs_care(std::uint64_t word, bool ensure_ascii) {
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return ((v - ONES) & ~v & HIGH) != 0; };
  if ((word & HIGH) != 0) return true;
  if (((word - ONES * 0x20) & ~word & HIGH) != 0) return true;
  if (has_zero(word ^ (ONES * '"')) || has_zero(word ^ (ONES * '\\'))) return true;
  return ensure_ascii && has_zero(word ^ (ONES * 0x7F));
}

// Copies runs of bytes that need nothing, eight at a time where it can, and checks UTF-8 on the way: the
// canonical text of a plan is made on the event loop, so this loop is most of the writer's cost.
template <bool ensure_ascii>
void append_string_body(std::string& out, std::string_view text) {
  const std::size_t size = text.size();
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < size) {
    if (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if (!needs_care(word, ensure_ascii)) {
        i += 8;
        continue;
      }
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      const bool escaped = !ESCAPES[byte].empty() || (ensure_ascii && byte == 0x7F);
      if (escaped) {
        out.append(text.data() + run, i - run);
        if (ESCAPES[byte].empty()) {
          append_u_escape(out, byte);
        } else {
          out += ESCAPES[byte];
        }
        run = i + 1;
      }
      ++i;
      continue;
    }
    const text::Utf8Step step = text::decode_step(text, i);
    if (!step.valid) throw ValueError("JSON text is not valid UTF-8");
    if constexpr (ensure_ascii) {
      out.append(text.data() + run, i - run);
      if (step.code_point < 0x10000) {
        append_u_escape(out, step.code_point);
      } else {
        const char32_t offset = step.code_point - 0x10000;
        append_u_escape(out, 0xD800 + (offset >> 10));
        append_u_escape(out, 0xDC00 + (offset & 0x3FF));
      }
      run = i + step.length;
    }
    i += step.length;
  }
  out.append(text.data() + run, size - run);
}

// A string as JSON writes it, quotes included.
void append_string(std::string& out, std::string_view text, bool ensure_ascii) {
  out += '"';
  if (ensure_ascii) {
    append_string_body<true>(out, text);
  } else {
    append_string_body<false>(out, text);
  }
  out += '"';
}

enum class Kind { scalar, array, object };

// The writer's view of ordered values.
struct TreeValues {
  using Value = const Json*;
  using Member = std::pair<std::string_view, Value>;

  static Kind kind(Value value) {
    if (value->is_array()) return Kind::array;
    return value->is_object() ? Kind::object : Kind::scalar;
  }
  static void scalar(std::string& out, Value value, bool ensure_ascii) {
    switch (value->type()) {
      case Json::value_t::null:
        out += "null";
        return;
      case Json::value_t::boolean:
        out += *value->get_ptr<const Json::boolean_t*>() ? "true" : "false";
        return;
      case Json::value_t::number_integer:
        append_integer(out, *value->get_ptr<const Json::number_integer_t*>());
        return;
      case Json::value_t::number_unsigned:
        append_integer(out, *value->get_ptr<const Json::number_unsigned_t*>());
        return;
      case Json::value_t::number_float:
        append_float(out, *value->get_ptr<const Json::number_float_t*>());
        return;
      case Json::value_t::string:
        append_string(out, value->get_ref<const std::string&>(), ensure_ascii);
        return;
      case Json::value_t::binary: {
        if (!is_big_integer(*value)) throw TypeError("binary data is not JSON");
        const auto& bytes = value->get_binary();
        const std::string_view digits(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // The tag is only a subtype number, so check the text is a number before it goes out verbatim.
        if (!integer_text(digits)) throw ValueError("a big integer holds text that is not an integer");
        out += digits;
        return;
      }
      default:
        break;
    }
    throw TypeError("a discarded value is not JSON");
  }
  template <class Each>
  static void each_item(Value value, Each each) {
    for (const Json& item : value->get_ref<const Json::array_t&>()) each(&item);
  }
  static void members(Value value, std::vector<Member>& out) {
    for (const auto& [name, member] : value->get_ref<const Json::object_t&>()) out.emplace_back(name, &member);
  }
};

// The writer's view of simdjson's read of a text: numbers as TreeReader makes them, and a repeated name in the
// position of its first with its last value, as parse keeps it.
struct DomValues {
  using Value = simdjson::dom::element;
  using Member = std::pair<std::string_view, Value>;

  static Kind kind(Value value) {
    switch (value.type()) {
      case simdjson::dom::element_type::ARRAY:
        return Kind::array;
      case simdjson::dom::element_type::OBJECT:
        return Kind::object;
      default:
        return Kind::scalar;
    }
  }
  static void scalar(std::string& out, Value value, bool ensure_ascii) {
    using Type = simdjson::dom::element_type;
    switch (value.type()) {
      case Type::STRING:
        append_string(out, value.get_string().value_unsafe(), ensure_ascii);
        return;
      case Type::INT64:
        append_integer(out, value.get_int64().value_unsafe());
        return;
      case Type::UINT64:
        append_integer(out, value.get_uint64().value_unsafe());
        return;
      case Type::DOUBLE:
        append_float(out, value.get_double().value_unsafe());
        return;
      case Type::BOOL:
        out += value.get_bool().value_unsafe() ? "true" : "false";
        return;
      case Type::NULL_VALUE:
        out += "null";
        return;
      default:
        break;
    }
    throw ValueError("invalid JSON");
  }
  template <class Each>
  static void each_item(Value value, Each each) {
    const simdjson::dom::array array = value.get_array().value_unsafe();
    for (const simdjson::dom::element item : array) each(item);
  }
  // `out` is empty when called.
  static void members(Value value, std::vector<Member>& out) {
    MemberIndex<std::vector<Member>> names;
    const simdjson::dom::object object = value.get_object().value_unsafe();
    for (const simdjson::dom::key_value_pair field : object) {
      if (const auto found = names.find(out, field.key)) {
        out[*found].second = field.value;
        continue;
      }
      out.emplace_back(field.key, field.value);
      names.added(out);
    }
  }
};

// Writes after whatever `out` already holds. Growing the text step by step is most of a large write's cost
// (copies and fresh pages each time), so callers reserve what they expect first.
template <class Values>
class Writer {
 public:
  using Value = typename Values::Value;

  Writer(const WriterOptions& options, std::string& out, std::span<const LeftOut> left_out = {})
      : options_(options), out_(out), left_out_(left_out) {}

  void write(Value value) { write_value(value, 0); }

 private:
  using Member = typename Values::Member;

  void write_value(Value value, int depth) {
    switch (Values::kind(value)) {
      case Kind::scalar:
        Values::scalar(out_, value, options_.ensure_ascii);
        return;
      case Kind::array:
        write_array(value, enter(depth));
        return;
      case Kind::object:
        write_object(value, enter(depth));
        return;
    }
  }

  static int enter(int depth) {
    if (depth >= CANONICAL_DEPTH) {
      throw ValueError("JSON value nested deeper than " + std::to_string(CANONICAL_DEPTH) + " levels");
    }
    return depth + 1;
  }

  void write_array(Value value, int depth) {
    out_ += '[';
    bool first = true;
    Values::each_item(value, [&](Value item) {
      if (!first) out_ += options_.item_separator;
      first = false;
      write_value(item, depth);
    });
    out_ += ']';
  }

  // `omit`: the name of a member not to write.
  void write_object(Value value, int depth, const std::string_view* omit = nullptr) {
    out_ += '{';
    // One scratch list per level, kept between objects: a plan holds thousands of small objects. A deque,
    // because growing it for a deeper level must not move the lists that outer levels are still using.
    if (members_.size() < static_cast<std::size_t>(depth)) members_.resize(static_cast<std::size_t>(depth));
    auto& order = members_[static_cast<std::size_t>(depth) - 1];
    order.clear();
    Values::members(value, order);
    if (omit != nullptr) std::erase_if(order, [omit](const Member& member) { return member.first == *omit; });
    // string_view compares as unsigned bytes, and UTF-8 byte order is code point order.
    if (options_.sort_keys) {
      std::sort(order.begin(), order.end(), [](const Member& a, const Member& b) { return a.first < b.first; });
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i > 0) out_ += options_.item_separator;
      write_member(order[i], depth);
    }
    out_ += '}';
  }

  void write_member(const Member& member, int depth) {
    append_string(out_, member.first, options_.ensure_ascii);
    out_ += options_.key_separator;
    // Depth 1 is the top object's members: the only place where something is left out.
    const std::string_view* omit = depth == 1 ? left_out_field(member.first) : nullptr;
    const Kind kind = omit == nullptr ? Kind::scalar : Values::kind(member.second);
    if (kind == Kind::object) {
      write_object(member.second, enter(depth), omit);
    } else if (kind == Kind::array) {
      // Each object of the list loses the field; anything else in it is written whole.
      const int list_depth = enter(depth);
      out_ += '[';
      bool first = true;
      Values::each_item(member.second, [&](Value item) {
        if (!first) out_ += options_.item_separator;
        first = false;
        if (Values::kind(item) == Kind::object) {
          write_object(item, enter(list_depth), omit);
        } else {
          write_value(item, list_depth);
        }
      });
      out_ += ']';
    } else {
      write_value(member.second, depth);
    }
  }

  const std::string_view* left_out_field(std::string_view block) const {
    for (const LeftOut& left_out : left_out_) {
      if (left_out.block == block) return &left_out.field;
    }
    return nullptr;
  }

  WriterOptions options_;
  std::string& out_;
  std::span<const LeftOut> left_out_;
  std::deque<std::vector<Member>> members_;
};

// What both readers refuse before reading: a text too large, or one the exact reader would misread.
void check_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) {
    throw ValueError("JSON text is larger than " + std::to_string(max_bytes) + " bytes");
  }
  // nlohmann skips a leading byte order mark; a JSON text has none (Python refuses one too).
  if (text.substr(0, 3) == "\xEF\xBB\xBF") throw ValueError("invalid JSON: the text starts with a byte order mark");
  // nlohmann takes a NUL byte for the end of the input and would ignore whatever follows it. No JSON text
  // holds a raw NUL (in a string it is a control character that must be escaped), so one is refused outright.
  if (text.find('\0') != std::string_view::npos) throw ValueError("invalid JSON: the text holds a NUL byte");
}

// The form of the items a Document hands out.
constexpr WriterOptions ITEM_FORM{
    .sort_keys = false, .ensure_ascii = false, .item_separator = ",", .key_separator = ":"};

}  // namespace

Json parse(std::string_view text, std::size_t max_bytes, int max_depth) {
  return parse_without(text, max_bytes, {}, max_depth);
}

Json parse_without(std::string_view text, std::size_t max_bytes, std::span<const std::string_view> left_out,
                   int max_depth) {
  check_text(text, max_bytes);
  {
    // One level more than allowed, so that the reader below, not simdjson, refuses a text nested too deeply.
    const std::size_t depth = static_cast<std::size_t>(std::max(max_depth, 0)) + 1;
    std::optional<Json> value;
    simdjson::dom::element root;
    if (std::unique_lock kept(kept_reader_lock, std::try_to_lock); kept) {
      KeptReader& reader = kept_reader();
      if (!reader.parser.allocate(text.size(), depth) && !reader.parser.parse(reader.padded(text)).get(root)) {
        value = TreeReader(max_depth, left_out).read(root, 0);
      }
    } else {
      simdjson::dom::parser parser;
      if (!parser.allocate(text.size(), depth) && !parser.parse(text.data(), text.size(), true).get(root)) {
        value = TreeReader(max_depth, left_out).read(root, 0);
      }
    }
    if (value) return std::move(*value);
  }
  // What the fast reader turns away is rare (big integers, faults): read whole, then the members go.
  Json value = exact_parse(text, max_depth);
  if (value.is_object()) {
    for (const std::string_view name : left_out) value.erase(std::string(name));
  }
  return value;
}

void release_spare_memory() {
  release_document_reader();
  const std::lock_guard kept(kept_reader_lock);
  KeptReader& reader = kept_reader();
  if (reader.capacity <= KEPT_READER_BYTES + simdjson::SIMDJSON_PADDING &&
      reader.parser.capacity() <= KEPT_READER_BYTES) {
    return;
  }
  // A fresh parser holds nothing until its first text; the next large text pays for its own buffers.
  reader.parser = simdjson::dom::parser();
  reader.buffer.reset();
  reader.capacity = 0;
}

Json big_integer(std::string_view digits) {
  if (!integer_text(digits)) throw ValueError("not an integer: the digits must match -?(0|[1-9][0-9]*)");
  const char* first = digits.data();
  const char* last = digits.data() + digits.size();
  if (digits.front() == '-') {
    Json::number_integer_t value = 0;
    const auto result = std::from_chars(first, last, value);
    if (result.ec == std::errc() && result.ptr == last) return Json(value);
  } else {
    Json::number_unsigned_t value = 0;
    const auto result = std::from_chars(first, last, value);
    if (result.ec == std::errc() && result.ptr == last) return Json(value);
  }
  return tagged_big_integer(digits);
}

bool is_big_integer(const Json& value) {
  if (!value.is_binary()) return false;
  const auto& bytes = value.get_binary();
  return bytes.has_subtype() && bytes.subtype() == BIG_INTEGER_SUBTYPE;
}

std::string big_integer_digits(const Json& value) {
  if (!is_big_integer(value)) throw TypeError("not a big integer");
  const auto& bytes = value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

bool is_integer(const Json& value) { return value.is_number_integer() || is_big_integer(value); }

// ---------------------------------------------------------------------------------------------------------------
// Document

namespace {

// Refuses a value nested deeper than max_depth, as TreeReader would while reading it (`open`: the containers
// around it).
void check_nesting(simdjson::dom::element element, int open, int max_depth) {
  const Kind kind = DomValues::kind(element);
  if (kind == Kind::scalar) return;
  if (open >= max_depth) throw ValueError(nested_too_deep(max_depth));
  if (kind == Kind::array) {
    DomValues::each_item(element, [&](simdjson::dom::element item) { check_nesting(item, open + 1, max_depth); });
    return;
  }
  const simdjson::dom::object object = element.get_object().value_unsafe();
  for (const simdjson::dom::key_value_pair field : object) check_nesting(field.value, open + 1, max_depth);
}

}  // namespace

struct Document::Read {
  Read() = default;
  Read(const Read&) = delete;
  Read& operator=(const Read&) = delete;
  // The buffers go to the kept reader's spare when they are larger than what it holds, else with this read.
  ~Read() {
    if (read.capacity() == 0 || read.capacity() > DOCUMENT_KEPT_BYTES) return;
    std::unique_lock kept(document_reader_lock, std::try_to_lock);
    if (!kept) return;
    DocumentReader& reader = document_reader();
    if (read.capacity() > reader.spare.capacity()) std::swap(read, reader.spare);
  }

  int max_depth = MAX_DEPTH;
  // What simdjson read, without the parser's working buffers (several times the text), which go once it has
  // read; pages of the document's own buffers that the text did not need are never touched.
  simdjson::dom::document read;
  simdjson::dom::element root;  // in `read`, unless `tree` holds the value
  std::optional<Json> tree;     // a text simdjson turned away (big integers), read exactly

  // The top object's member `name` (the last of repeated ones, as parse keeps it), or none.
  std::optional<simdjson::dom::element> member(std::string_view name) const {
    std::optional<simdjson::dom::element> found;
    if (root.type() != simdjson::dom::element_type::OBJECT) return found;
    const simdjson::dom::object object = root.get_object().value_unsafe();
    for (const simdjson::dom::key_value_pair field : object) {
      if (field.key == name) found = field.value;
    }
    return found;
  }
};

void Document::read_text(std::string_view text, bool padded, int max_depth) {
  read_->max_depth = max_depth;
  // simdjson counts an object's levels its own way (more than one a level): it is given room enough, and the
  // nesting is bounded below as parse bounds it.
  const auto depth = 2 * static_cast<std::size_t>(std::max(max_depth, 0)) + 2;
  // Without room behind the text, simdjson reads a padded copy of it.
  const bool copy = !padded;
  bool read = false;
  std::unique_lock kept(document_reader_lock, std::defer_lock);
  if (text.size() <= DOCUMENT_KEPT_BYTES) (void)kept.try_lock();
  if (kept) {
    DocumentReader& reader = document_reader();
    read_->read = reader.take_spare(text.size());
    // Grown as a text needs, never shrunk here: a smaller text reads in the buffers a larger one left.
    read = !reader.parser.allocate(std::max(text.size(), reader.parser.capacity()), depth) &&
           !reader.parser.parse_into_document(read_->read, text.data(), text.size(), copy).get(read_->root);
  } else {
    simdjson::dom::parser parser;
    read = !parser.allocate(text.size(), depth) &&
           !parser.parse_into_document(read_->read, text.data(), text.size(), copy).get(read_->root);
  }
  if (kept) kept.unlock();
  if (read) {
    check_nesting(read_->root, 0, max_depth);
    return;
  }
  read_->read = simdjson::dom::document();
  read_->tree = exact_parse(text, max_depth);
}

Document::Document(std::string_view text, std::size_t max_bytes, int max_depth) : read_(std::make_unique<Read>()) {
  check_text(text, max_bytes);
  read_text(text, false, max_depth);
}

Document::Document() : read_(std::make_unique<Read>()) {}

Document Document::taking(std::string&& text, std::size_t max_bytes, int max_depth) {
  struct Freed {
    std::string& text;
    ~Freed() { std::string().swap(text); }
  } freed{text};
  check_text(text, max_bytes);
  // The padding simdjson reads past the end is added to the text itself, which is then read where it lies rather
  // than copied: a text received with room for it to spare is never moved.
  const std::size_t size = text.size();
  text.reserve(size + simdjson::SIMDJSON_PADDING);
  text.resize(size + simdjson::SIMDJSON_PADDING);
  Document document;
  document.read_text(std::string_view(text).substr(0, size), true, max_depth);
  return document;
}

Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

bool Document::enter(std::string_view name) {
  if (read_->tree) {
    Json& value = *read_->tree;
    if (!value.is_object()) return false;
    const auto found = value.find(std::string(name));
    if (found == value.end()) return false;
    Json member = std::move(*found);
    value = std::move(member);
    return true;
  }
  const auto found = read_->member(name);
  if (!found) return false;
  read_->root = *found;
  return true;
}

std::string Document::canonical(std::size_t size_hint) const {
  std::string out;
  out.reserve(size_hint);
  append_canonical(out);
  return out;
}

void Document::append_canonical(std::string& out, std::span<const LeftOut> left_out) const {
  if (read_->tree) return json::append_canonical(out, *read_->tree, left_out);
  Writer<DomValues>(CANONICAL_FORM, out, left_out).write(read_->root);
}

std::string Document::dumps(const DumpOptions& options, std::size_t size_hint) const {
  if (read_->tree) return json::dumps(*read_->tree, options, size_hint);
  std::string out;
  out.reserve(size_hint);
  Writer<DomValues>(writer_options(options), out).write(read_->root);
  return out;
}

Json Document::without(std::span<const std::string_view> left_out) const {
  if (!read_->tree) return TreeReader(read_->max_depth, left_out).read(read_->root, 0);
  Json value = *read_->tree;
  if (value.is_object()) {
    for (const std::string_view name : left_out) value.erase(std::string(name));
  }
  return value;
}

bool Document::is_object() const {
  if (read_->tree) return read_->tree->is_object();
  return read_->root.type() == simdjson::dom::element_type::OBJECT;
}

std::size_t Document::count(std::string_view name) const {
  if (read_->tree) {
    const Json& value = *read_->tree;
    if (!value.is_object()) return 0;
    const auto found = value.find(std::string(name));
    return found != value.end() && found->is_array() ? found->size() : 0;
  }
  const auto found = read_->member(name);
  if (!found || !found->is_array()) return 0;
  return found->get_array().value_unsafe().size();
}

Document::Shape Document::shape(std::string_view name) const {
  if (read_->tree) {
    const Json& value = *read_->tree;
    if (!value.is_object()) return Shape::absent;
    const auto found = value.find(std::string(name));
    if (found == value.end()) return Shape::absent;
    return found->is_null() ? Shape::null : found->is_array() ? Shape::list : Shape::other;
  }
  const auto found = read_->member(name);
  if (!found) return Shape::absent;
  if (found->is_null()) return Shape::null;
  return found->is_array() ? Shape::list : Shape::other;
}

void Document::for_each_item(std::string_view name, std::span<const std::string_view> picked,
                             const std::function<void(Item&&)>& each) const {
  const auto wanted = [picked](std::string_view member) {
    return std::find(picked.begin(), picked.end(), member) != picked.end();
  };
  if (read_->tree) {
    const Json& value = *read_->tree;
    if (!value.is_object()) return;
    const auto found = value.find(std::string(name));
    if (found == value.end() || !found->is_array()) return;
    std::string scratch;
    Writer<TreeValues> writer(ITEM_FORM, scratch);
    for (const Json& item : *found) {
      scratch.clear();
      writer.write(&item);
      Item out{scratch, Json(Json::value_t::object)};
      if (!item.is_object()) {
        out.picked = item;
      } else {
        for (const auto& [key, member] : item.items()) {
          if (wanted(key)) out.picked[key] = member;
        }
      }
      each(std::move(out));
    }
    return;
  }
  const auto found = read_->member(name);
  if (!found || !found->is_array()) return;
  // The item's members are read as parse reads them, at the depth they lie (within the top object and the list).
  TreeReader values(read_->max_depth);
  std::string scratch;
  Writer<DomValues> writer(ITEM_FORM, scratch);
  const simdjson::dom::array items = found->get_array().value_unsafe();
  for (const simdjson::dom::element item : items) {
    scratch.clear();
    writer.write(item);
    // Copied out at its size: an item's text is kept for as long as its plan is held.
    Item out{scratch, Json()};
    if (item.type() != simdjson::dom::element_type::OBJECT) {
      out.picked = values.read(item, 2);
    } else {
      out.picked = Json(Json::value_t::object);
      const simdjson::dom::object object = item.get_object().value_unsafe();
      for (const simdjson::dom::key_value_pair field : object) {
        // A repeated name keeps its first position and takes the last value, as parse keeps it.
        if (wanted(field.key)) out.picked[std::string(field.key)] = values.read(field.value, 3);
      }
    }
    each(std::move(out));
  }
}

void append_canonical(std::string& out, const Json& value, std::span<const LeftOut> left_out) {
  Writer<TreeValues>(CANONICAL_FORM, out, left_out).write(&value);
}

std::string canonical(const Json& value, std::size_t size_hint) {
  std::string out;
  out.reserve(size_hint);
  append_canonical(out, value);
  return out;
}

std::string dumps(const Json& value, const DumpOptions& options, std::size_t size_hint) {
  std::string out;
  out.reserve(size_hint);
  Writer<TreeValues>(writer_options(options), out).write(&value);
  return out;
}

std::string float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";

  // Shortest round-trip digits, closest to the value when several are as short: what Python's repr picks.
  std::array<char, 64> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  std::string_view scientific(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));

  std::string out;
  if (scientific.front() == '-') {
    out += '-';
    scientific.remove_prefix(1);
  }
  const auto e_at = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  const std::string_view exponent_text = scientific.substr(e_at + 1);
  const char* exponent_first = exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0);
  std::from_chars(exponent_first, exponent_text.data() + exponent_text.size(), exponent);

  const int count = static_cast<int>(digits.size());
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (count <= exponent + 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out += '.';
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    }
    return out;
  }
  out += digits.front();
  if (count > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += exponent < 0 ? "e-" : "e+";
  const int magnitude = std::abs(exponent);
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
  return out;
}

double round_half_even(double value, int ndigits) {
  if (ndigits < 0) throw ValueError("round_half_even takes no negative ndigits");
  // Past this many places every double is already exact (Python stops at the same bound).
  constexpr int EXACT_PLACES = 323;
  if (ndigits > EXACT_PLACES || !std::isfinite(value)) return value;
  // glibc's printf rounds the exact binary value half to even, which is Python's round(); strtod reads the
  // nearest double back, as Python does with the rounded digits.
  const int size = std::snprintf(nullptr, 0, "%.*f", ndigits, value);
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%.*f", ndigits, value);
  return std::strtod(text.c_str(), nullptr);
}

long long round_half_even(double value) {
  if (!std::isfinite(value)) throw ValueError("cannot round a non-finite number to an integer");
  // nearbyint follows the current rounding mode, which this program never changes from to-nearest-even.
  const double rounded = std::nearbyint(value);
  constexpr double LIMIT = 9223372036854775808.0;  // 2**63, exact as a double
  if (rounded < -LIMIT || rounded >= LIMIT) throw ValueError("number too large to round to an integer");
  return static_cast<long long>(rounded);
}

}  // namespace halvane::json
