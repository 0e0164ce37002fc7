// Tests of the record line parser.
#include "store/record_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace kv {
namespace {

struct LineCase {
  std::string_view line;
  std::optional<std::string_view> key;
  std::optional<std::string_view> value;
};

class ParseRecordLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(ParseRecordLineTest, SplitsIntoTokens) {
  const LineCase& c = GetParam();
  const RecordTokens tokens = ParseRecordLine(c.line);
  EXPECT_EQ(tokens.key, c.key);
  EXPECT_EQ(tokens.value, c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ParseRecordLineTest,
    testing::Values(LineCase{"k,v\n", "k", "v"},          //
                    LineCase{"k,a,b\n", "k", "a,b"},      // the value keeps its commas
                    LineCase{"k,\n", "k", std::nullopt},  // empty value: none
                    LineCase{",v\n", "v\n", std::nullopt},
                    LineCase{",a,b\n", "a", "b"},    // leading commas are skipped
                    LineCase{",,,a,b\n", "a", "b"},  //
                    LineCase{"abc\n", "abc\n", std::nullopt},
                    LineCase{"\n", "\n", std::nullopt},  // a blank line keys on its line feed
                    LineCase{",\n", "\n", std::nullopt},
                    LineCase{"k,v", "k", "v"},  // a last line without line feed
                    LineCase{"abc", "abc", std::nullopt},
                    LineCase{",,,", std::nullopt, std::nullopt},
                    LineCase{"k,\r\n", "k", "\r"},  // a carriage return is an ordinary byte
                    LineCase{"", std::nullopt, std::nullopt}));

TEST(FormatRecordLineTest, WritesKeyCommaValueLineFeed) {
  EXPECT_EQ(FormatRecordLine("apple", "red"), "apple,red\n");
  EXPECT_EQ(FormatRecordLine("k", ""), "k,\n");
  EXPECT_EQ(FormatRecordLine("", "v"), ",v\n");
}

}  // namespace
}  // namespace kv
