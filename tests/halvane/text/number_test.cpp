#include "halvane/text/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

namespace ht = halvane::text;
using std::nullopt;

constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

TEST(NumberParseInteger, WholeTextAsFromCharsReadsIt) {
  const struct {
    std::string text;
    std::optional<int> as_int;
    std::optional<unsigned short> as_ushort;
  } cases[] = {
      {"0", 0, 0},
      {"007", 7, 7},
      {"65535", 65535, 65535},
      {"65536", 65536, nullopt},
      {"-1", -1, nullopt},
      {"2147483647", 2147483647, nullopt},
      {"2147483648", nullopt, nullopt},
      {"-2147483648", -2147483647 - 1, nullopt},
      {"", nullopt, nullopt},
      {"-", nullopt, nullopt},
      {"+1", nullopt, nullopt},
      {" 1", nullopt, nullopt},
      {"1 ", nullopt, nullopt},
      {"1_0", nullopt, nullopt},
      {"0x10", nullopt, nullopt},
      {"\xd9\xa1", nullopt, nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ht::parse_integer<int>(c.text), c.as_int) << c.text;
    EXPECT_EQ(ht::parse_integer<unsigned short>(c.text), c.as_ushort) << c.text;
  }
}

TEST(NumberParseInteger, BaseSixteenTakesEitherCaseAndNoPrefix) {
  EXPECT_EQ(ht::parse_integer<std::uint32_t>("fFfFfFfF", 16), 0xFFFFFFFFU);
  EXPECT_EQ(ht::parse_integer<std::uint32_t>("100000000", 16), nullopt);
  EXPECT_EQ(ht::parse_integer<std::uint32_t>("0x1", 16), nullopt);
  EXPECT_EQ(ht::parse_integer<std::uint32_t>("g", 16), nullopt);
  EXPECT_EQ(ht::parse_integer<std::int64_t>("-7f", 16), -127);
}

TEST(NumberParseDouble, WholeTextInTheGeneralForm) {
  const struct {
    std::string text;
    std::optional<double> value;
  } cases[] = {
      {"1.5", 1.5},    {"-0.25", -0.25},   {".5", 0.5},        {"5.", 5.0},      {"1e3", 1000.0},
      {"2E-2", 0.02},  {"", nullopt},      {"+1", nullopt},    {" 1", nullopt},  {"1 ", nullopt},
      {"1e", nullopt}, {"1e999", nullopt}, {"0x1p3", nullopt}, {"1,5", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ht::parse_double(c.text), c.value) << c.text;
  EXPECT_TRUE(std::isinf(ht::parse_double("inf").value()));
  EXPECT_TRUE(std::isnan(ht::parse_double("nan").value()));
}

TEST(NumberDecimalU64, AsciiDigitsWithinSixtyFourBits) {
  const struct {
    std::string text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"000123", 123},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", nullopt},
      {"99999999999999999999", nullopt},
      {"", nullopt},
      {"+1", nullopt},
      {"-0", nullopt},
      {"1 ", nullopt},
      {"1/", nullopt},
      {"1:", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ht::decimal_u64(c.text), c.value) << c.text;
}

TEST(NumberDecimalValue, DigitsOfEveryScript) {
  const struct {
    char32_t code_point;
    int value;
  } cases[] = {{U'0', 0},    {U'9', 9},    {U'/', -1},     {U':', -1},   {0x0660, 0},  {0x0669, 9},
               {0x066A, -1}, {0xFF15, 5},  {0x1D7CE, 0},   {0x1D7FF, 9}, {0x1FBF9, 9}, {0x1FBFA, -1},
               {0x00B2, -1}, {0x2155, -1}, {0x10FFFF, -1}, {0x065F, -1}};
  for (const auto& c : cases)
    EXPECT_EQ(ht::decimal_value(c.code_point), c.value) << std::hex << static_cast<unsigned>(c.code_point);
}

TEST(NumberDecimalDigits, DigitsOfTheKindAskedForAndNothingElse) {
  const struct {
    std::string text;
    std::optional<std::uint64_t> ascii, any_script;
  } cases[] = {
      {"0", 0, 0},
      {"0042", 42, 42},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", nullopt, nullopt},
      {"\xd9\xa1\xd9\xa2", nullopt, 12},  // U+0661 U+0662
      {"1\xef\xbc\x92", nullopt, 12},     // a full-width 2 after an ASCII 1
      {"", nullopt, nullopt},
      {"+1", nullopt, nullopt},
      {"-1", nullopt, nullopt},
      {"1_0", nullopt, nullopt},
      {" 1", nullopt, nullopt},
      {"1.0", nullopt, nullopt},
      {"1\xff", nullopt, nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ht::decimal_digits(c.text, ht::IntDigits::ascii), c.ascii) << c.text;
    EXPECT_EQ(ht::decimal_digits(c.text, ht::IntDigits::any_script), c.any_script) << c.text;
  }
}

// The forms both readers share, as Python's int() reads them.
TEST(NumberPythonInt, PythonsIntegerForm) {
  // "0_0_..._1", `digits` digits in all.
  const auto underscored_one = [](int digits) {
    std::string text;
    for (int i = 1; i < digits; ++i) text += "0_";
    return text + "1";
  };
  const struct {
    std::string text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"1_000", 1000},
      {"1_0_0", 100},
      {" \t8080\n", 8080},
      {"\xe3\x80\x80"
       "5\xc2\xa0",
       5},  // U+3000 and U+00A0 are Python's white space
      {"", nullopt},
      {"  ", nullopt},
      {"+", nullopt},
      {"-", nullopt},
      {"+-1", nullopt},
      {"- 1", nullopt},
      {"_1", nullopt},
      {"-_1", nullopt},
      {"1_", nullopt},
      {"1__0", nullopt},
      {"1 0", nullopt},
      {"1.0", nullopt},
      {"0x10", nullopt},
      {"\xff"
       "1",
       nullopt},
      // \x1c-\x1f are white space to strip() alone: int() refuses them at either end, among other white space too
      {"\x1c"
       "5",
       nullopt},
      {"5\x1f", nullopt},
      {" \x1d"
       "5",
       nullopt},
      {"5\t\x1e\n", nullopt},
      {"\xc2\x85"
       "5\xc2\x85",
       5},  // U+0085 is white space to int() as to strip()
      // at most 4300 digits, leading zeros among them; neither sign, "_" nor white space counts
      {std::string(4299, '0') + "1", 1},
      {std::string(4300, '0') + "1", nullopt},
      {" -" + std::string(4299, '0') + "7 ", -7},
      {underscored_one(4300), 1},
      {underscored_one(4301), nullopt},
  };
  for (const auto digits : {ht::IntDigits::ascii, ht::IntDigits::any_script}) {
    for (const auto beyond : {ht::IntBeyond::refused, ht::IntBeyond::saturated}) {
      for (const auto& c : cases) EXPECT_EQ(ht::python_int(c.text, digits, beyond), c.value) << c.text;
    }
  }
}

// Where the two readers part: the hub's answers hold 0-9 alone and refuse what 64 bits cannot hold; a setting
// takes any script's digits and holds a long number at a bound beyond every setting's own.
TEST(NumberPythonInt, DigitsAndBeyondAreEachReadersOwn) {
  constexpr std::int64_t SATURATED = 1'000'000'000'000'000;
  const struct {
    std::string text;
    std::optional<std::int64_t> ascii_refused, any_script_saturated;
  } cases[] = {
      {"\xd9\xa1\xd9\xa2", nullopt, 12},      // U+0661 U+0662
      {"\xef\xbc\x98_0", nullopt, 80},         // U+FF18, a full-width 8
      {"9223372036854775807", I64_MAX, SATURATED},
      {"-9223372036854775808", I64_MIN, -SATURATED},
      {"9223372036854775808", nullopt, SATURATED},
      {"-9223372036854775809", nullopt, -SATURATED},
      {"99999999999999999999999", nullopt, SATURATED},
      {"999999999999999", 999'999'999'999'999, 999'999'999'999'999},
      {"1000000000000001", 1'000'000'000'000'001, SATURATED},
      {"00000000000000000000000000001", 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ht::python_int(c.text, ht::IntDigits::ascii, ht::IntBeyond::refused), c.ascii_refused) << c.text;
    EXPECT_EQ(ht::python_int(c.text, ht::IntDigits::any_script, ht::IntBeyond::saturated), c.any_script_saturated)
        << c.text;
  }
}

}  // namespace
