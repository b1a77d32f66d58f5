// The strict readers of a row's values: a whole number is a stored integer or the text of one, and nothing else.
#include "halvane_agent/store/core.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "halvane/error_types.h"

namespace halvane_agent::store {
namespace {

TEST(StoreRowReaders, AWholeNumberIsAnIntegerOrASignAndAsciiDigitsWithin63Bits) {
  const std::pair<Value, std::optional<std::int64_t>> cases[] = {
      {std::int64_t{-4}, -4},
      {std::string("42"), 42},
      {std::string("+42"), 42},
      {std::string("-42"), -42},
      {std::string("0042"), 42},
      {std::string("9223372036854775807"), 9'223'372'036'854'775'807},
      {std::string("-9223372036854775807"), -9'223'372'036'854'775'807},
      {std::string("9223372036854775808"), std::nullopt},
      {std::string("-9223372036854775808"), std::nullopt},  // the magnitude is held to the positive range
      {std::string(""), std::nullopt},
      {std::string("-"), std::nullopt},
      {std::string("+-4"), std::nullopt},
      {std::string(" 4"), std::nullopt},
      {std::string("4.0"), std::nullopt},
      {4.0, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& [value, number] : cases) {
    const std::string shown = std::holds_alternative<std::string>(value) ? std::get<std::string>(value) : "(no text)";
    if (number) {
      EXPECT_EQ(whole_number(value, "n"), *number) << shown;
    } else {
      EXPECT_THROW(whole_number(value, "n"), halvane::ValueError) << shown;
    }
  }
}

}  // namespace
}  // namespace halvane_agent::store
