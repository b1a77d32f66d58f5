// The readers' code: the exact reader's SAX handler, the fast reader's copy of simdjson's tree, and the parsers
// kept between reads.
#include "halvane/json/reader.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "halvane/error_types.h"
#include "halvane/text/text.h"

namespace halvane::json::detail {

namespace {

// The exact reader: builds the value through nlohmann's SAX events so that nesting is bounded while reading (not
// after a deep value already exists) and so that integers too long for 64 bits can be kept as their digits. It
// reads only what the fast reader (TreeReader) turns away, and its verdict and error texts are the ones given.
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

}  // namespace

std::string nested_too_deep(int max_depth) {
  return "JSON nested deeper than " + std::to_string(max_depth) + " levels";
}

Json tagged_big_integer(std::string_view digits) {
  return Json::binary(Json::binary_t::container_type(digits.begin(), digits.end()), BIG_INTEGER_SUBTYPE);
}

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

Json TreeReader::read(simdjson::dom::element element, int open) {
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

std::mutex kept_reader_lock;
KeptReader& kept_reader() {
  static KeptReader reader;
  return reader;
}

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

}  // namespace halvane::json::detail
