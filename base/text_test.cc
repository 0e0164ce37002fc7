// Tests of ParseDecimal: what counts as a decimal number, and where each width overflows.
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kv {
namespace {

template <typename T>
struct DecimalCase {
  std::string_view text;
  std::optional<T> value;
};

TEST(ParseDecimalTest, ReadsDigitsOnlyAndAllOfThem) {
  const std::vector<DecimalCase<std::uint64_t>> cases = {
      {"0", 0},
      {"7", 7},
      {"1234567890", 1234567890},
      {"007", 7},  // leading zeros are the caller's to refuse
      {"00", 0},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"-0", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1\n", std::nullopt},
      {"1a", std::nullopt},
      {"a1", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {std::string_view("1\0002", 3), std::nullopt},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(ParseDecimal<std::uint64_t>(text), value) << '"' << text << '"';
  }
}

TEST(ParseDecimalTest, AValueAboveTheTypesMaximumIsNone) {
  EXPECT_EQ(ParseDecimal<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(ParseDecimal<std::uint16_t>("65536"), std::nullopt);
  EXPECT_EQ(ParseDecimal<std::uint16_t>("0000065535"), 65535);
  EXPECT_EQ(ParseDecimal<std::uint16_t>("100000"), std::nullopt);

  EXPECT_EQ(ParseDecimal<int>("2147483647"), 2147483647);
  EXPECT_EQ(ParseDecimal<int>("2147483648"), std::nullopt);
  EXPECT_EQ(ParseDecimal<int>("-2147483648"), std::nullopt);  // a signed type takes no sign

  EXPECT_EQ(ParseDecimal<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ParseDecimal<std::uint64_t>("18446744073709551616"), std::nullopt);
  EXPECT_EQ(ParseDecimal<std::uint64_t>("18446744073709551620"), std::nullopt);
  // Wrapping around 2^64 once more would land on a small value.
  EXPECT_EQ(ParseDecimal<std::uint64_t>("36893488147419103232"), std::nullopt);
  EXPECT_EQ(ParseDecimal<std::uint64_t>("99999999999999999999999"), std::nullopt);
}

}  // namespace
}  // namespace kv
