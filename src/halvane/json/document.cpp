// A document: a text read once with simdjson and written out again straight from what simdjson read (document.h).
#include "halvane/json/document.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "halvane/error_types.h"
#include "halvane/json/reader.h"
#include "halvane/json/writer.h"

namespace halvane::json {

using detail::append_float;
using detail::append_integer;
using detail::append_string;
using detail::CANONICAL_FORM;
using detail::check_text;
using detail::DOCUMENT_KEPT_BYTES;
using detail::document_reader;
using detail::document_reader_lock;
using detail::DocumentReader;
using detail::exact_parse;
using detail::ITEM_FORM;
using detail::Kind;
using detail::MemberIndex;
using detail::nested_too_deep;
using detail::TreeReader;
using detail::TreeValues;
using detail::Writer;
using detail::writer_options;

static_assert(Document::TAKEN_SPARE_BYTES >= simdjson::SIMDJSON_PADDING);

namespace {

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
  text.reserve(size + TAKEN_SPARE_BYTES);
  text.resize(size + TAKEN_SPARE_BYTES);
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

}  // namespace halvane::json
