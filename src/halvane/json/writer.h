// The one writer behind canonical, dumps and a Document's texts, for the files of this folder alone: Python's
// json.dumps over any view of values (ordered values here, simdjson's read of a text in document.cpp), with the
// string escapes and number forms it puts out. Byte-exactness with Python's json module is the point: digests and
// signatures are made over its output, and stored files are read back by older releases that wrote them with
// Python. Pure: any thread, never blocks.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvane/error_types.h"
#include "halvane/json/json.h"

namespace halvane::json::detail {

struct WriterOptions {
  bool sort_keys;
  bool ensure_ascii;
  std::string_view item_separator;
  std::string_view key_separator;
};
inline constexpr WriterOptions CANONICAL_FORM{
    .sort_keys = true, .ensure_ascii = false, .item_separator = ",", .key_separator = ":"};
inline WriterOptions writer_options(const DumpOptions& options) {
  return {.sort_keys = options.sort_keys,
          .ensure_ascii = options.ensure_ascii,
          .item_separator = options.item_separator,
          .key_separator = options.key_separator};
}

// The form of the items a Document hands out.
inline constexpr WriterOptions ITEM_FORM{
    .sort_keys = false, .ensure_ascii = false, .item_separator = ",", .key_separator = ":"};

// Whether the digits are an integer's text: -?(0|[1-9][0-9]*).
bool integer_text(std::string_view digits);
// A float as Python's repr, and the non-finite ones as json.dumps writes them (NaN, Infinity, -Infinity).
void append_float(std::string& out, double value);
template <typename Integer>
void append_integer(std::string& out, Integer value) {
  std::array<char, 24> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), result.ptr);
}

// A string as JSON writes it, quotes included. ValueError when it is not valid UTF-8.
void append_string(std::string& out, std::string_view text, bool ensure_ascii);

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

}  // namespace halvane::json::detail
