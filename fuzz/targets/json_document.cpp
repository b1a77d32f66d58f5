// The reader that writes a large text (a plan) without building its values: whatever the text, it must refuse
// what parse refuses with the same error, and write and hand out items exactly as parse's value does, big
// integers, repeated names and left-out fields included.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "halvane/error_types.h"
#include "halvane/json/document.h"
#include "halvane/json/json.h"

namespace {

namespace hj = halvane::json;

// The text a writer gives, or its refusal.
template <class Write>
std::string written(Write write) {
  try {
    return write();
  } catch (const halvane::ValueError& error) {
    return std::string("refused: ") + error.what();
  }
}

void check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::size_t LIMIT = 1 << 20;
  constexpr int DEPTH = 16;
  std::optional<hj::Json> value;
  std::string refused;
  try {
    value = hj::parse(text, LIMIT, DEPTH);
  } catch (const halvane::ValueError& error) {
    refused = error.what();
  }
  std::optional<hj::Document> document;
  try {
    document.emplace(text, LIMIT, DEPTH);
  } catch (const halvane::ValueError& error) {
    check(!value && refused == error.what());
    return 0;
  }
  check(value.has_value());

  const hj::LeftOut left_out[] = {{"audio", "url"}, {"a", "b"}};
  constexpr hj::DumpOptions item_form{.ensure_ascii = false, .item_separator = ",", .key_separator = ":"};
  check(written([&] { return hj::canonical(*value); }) == written([&] { return document->canonical(); }));
  check(written([&] { return hj::dumps(*value); }) == written([&] { return document->dumps(); }));
  check(written([&] {
          std::string out;
          hj::append_canonical(out, *value, left_out);
          return out;
        }) == written([&] {
          std::string out;
          document->append_canonical(out, left_out);
          return out;
        }));
  const std::string_view picked[] = {"a", "ref", "id"};
  check(document->without(picked) == hj::parse_without(text, LIMIT, picked, DEPTH));
  if (!value->is_object()) return 0;
  for (const auto& [name, member] : value->items()) {
    if (!member.is_array()) continue;
    check(written([&] {
            std::string all;
            for (const hj::Json& item : member) all += hj::dumps(item, item_form) + "\n";
            return all;
          }) == written([&] {
            std::string all;
            document->for_each_item(name, picked, [&](hj::Document::Item&& item) { all += item.text + "\n"; });
            return all;
          }));
  }
  return 0;
}
