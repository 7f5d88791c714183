/*
 * Checks parseWholeNumber with a table of unsigned 64-bit cases, then with single calls for
 * signed, narrow and floating-point types.
 */
#include "platform/foundation/NumberParsing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using platform::parseWholeNumber;

TEST(NumberParsing, OnlyTheWholeTextInRangeIsANumber) {
  struct Case {
    const char* text;
    std::optional<std::size_t> expected;
  };
  // The two long numbers straddle the limit: 2^64 - 1 is accepted and 2^64 is refused instead of
  // wrapping to 0.
  const Case cases[] = {
      {"1", 1},
      {"007", 7},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"-18446744073709551615", std::nullopt},
      {"-1", std::nullopt},
      {"1x", std::nullopt},
      {"1.9", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"+1", std::nullopt},
      {"", std::nullopt},
      {"0x1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseWholeNumber<std::uint64_t>(c.text), c.expected) << '"' << c.text << '"';
  }
  EXPECT_EQ(parseWholeNumber<long long>("-42"), -42);
  // int8_t ends at 127, and it is read as a number although it is a character type.
  EXPECT_EQ(parseWholeNumber<int8_t>("128"), std::nullopt);
  EXPECT_EQ(parseWholeNumber<double>("2.5e1"), 25.0);
  EXPECT_EQ(parseWholeNumber<double>("-0.125"), -0.125);
  EXPECT_EQ(parseWholeNumber<double>("2.5kg"), std::nullopt);
  // Well-formed, but beyond the largest double, about 1.8e308.
  EXPECT_EQ(parseWholeNumber<double>("1e999"), std::nullopt);
}

}  // namespace
