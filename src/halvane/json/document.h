// A large JSON text (a plan) read once and written out again straight from what the fast reader read, with no
// ordered values built for it: its canonical text, its Python-default text, each item of a list as a compact
// text, and the few members a reader picks as values. Building and freeing the ordered tree of a large text costs
// about ten times simdjson's own reading and holds about six times the text; a document reads in little more
// than simdjson's time and holds about one and a half times the text while it lives. Any thread (the const members
// from several at once); never blocks; fails with ValueError as parse does.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "halvane/json/json.h"

namespace halvane::json {

class Document {
 public:
  // Reads `text` as parse would: what parse refuses is refused here with the same ValueError, and what parse
  // reads gives here the same texts as parse's value gives the writers (member order, repeated names, numbers,
  // big integers). The text need not outlive the document.
  Document(std::string_view text, std::size_t max_bytes, int max_depth = MAX_DEPTH);
  // The same, taking the text and reading it where it lies: a large text (a plan answer) is then never held
  // twice, so long as it has TAKEN_SPARE_BYTES of room to spare behind it (else it is moved once into room that
  // has). The text is freed once read, and emptied when refused too.
  static Document taking(std::string&& text, std::size_t max_bytes, int max_depth = MAX_DEPTH);
  // The room the reader reads past a text's end.
  static constexpr std::size_t TAKEN_SPARE_BYTES = 64;
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  // From now on the document is its top object's member `name` (the last of repeated names), as a plan is the
  // member of its answer; false, changing nothing, when the top is not an object or has no such member.
  bool enter(std::string_view name);

  // As canonical / append_canonical / dumps of the parsed value.
  std::string canonical(std::size_t size_hint = 0) const;
  void append_canonical(std::string& out, std::span<const LeftOut> left_out = {}) const;
  std::string dumps(const DumpOptions& options = {}, std::size_t size_hint = 0) const;
  // The value less the top object's members named in `left_out`, as parse_without gives it.
  Json without(std::span<const std::string_view> left_out) const;

  // Whether the document (the entered member, once entered) is an object.
  bool is_object() const;
  // What the top object's member `name` is (a document that is not an object has no members).
  enum class Shape { absent, null, list, other };
  Shape shape(std::string_view name) const;
  // How many items the top object's list `name` holds; 0 when it is not a list.
  std::size_t count(std::string_view name) const;
  // One item of a list: its text in the compact form (dumps with "," and ":", raw UTF-8, members in their
  // order), and, for an item that is an object, an object of only the members named in `picked` that it has;
  // any other item is given whole as `picked`.
  struct Item {
    std::string text;
    Json picked;
  };
  // Calls `each` for every item of the top object's list `name`, in order; nothing when it is not a list.
  // The compact texts are written as dumps writes them, so an item that dumps refuses (invalid UTF-8) raises
  // its ValueError here.
  void for_each_item(std::string_view name, std::span<const std::string_view> picked,
                     const std::function<void(Item&&)>& each) const;

 private:
  struct Read;
  Document();
  void read_text(std::string_view text, bool padded, int max_depth);
  std::unique_ptr<Read> read_;
};

}  // namespace halvane::json
