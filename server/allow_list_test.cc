// Tests of --allow's ranges: what is read, what is refused and why, and who is let in.
#include "server/allow_list.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv {
namespace {

// Checks AllowList from text to decision. A table of texts runs through Parse, comparing success
// and the exact error message; separate tests then parse a list and ask Allows about single
// addresses. This helper turns dotted text into the in_addr that Allows takes, in network byte
// order, whereas Range keeps host order. A malformed literal fails the test without stopping it,
// and goes on as 0.0.0.0.
in_addr Address(const char* text) {
  in_addr address{};
  EXPECT_EQ(::inet_pton(AF_INET, text, &address), 1) << text;
  return address;
}

struct ParseCase {
  // Becomes the end of the test's name, so it must be unique in the table and hold only letters,
  // digits or underscores.
  std::string name;
  std::string text;
  std::string error;  // empty: read
};

class AllowListParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(AllowListParseTest, ReadsRangesAndSaysWhyItRefuses) {
  const ParseCase& c = GetParam();
  std::string error;
  const std::optional<AllowList> list = AllowList::Parse(c.text, &error);
  // A success must also leave `error` empty, since the same field decides both expectations.
  EXPECT_EQ(list.has_value(), c.error.empty()) << error;
  EXPECT_EQ(error, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, AllowListParseTest,
    ::testing::Values(
        ParseCase{"OneRange", "10.0.0.0/8", ""},
        ParseCase{"AnAddressAndRanges", "192.168.1.5,172.16.0.0/12,0.0.0.0/0", ""},
        ParseCase{"WholePrefix", "10.1.2.3/32", ""},
        ParseCase{"Empty", "", "\"\" is not a range: an empty part"},
        ParseCase{"EmptyPart", "10.0.0.0/8,", "\"\" is not a range: an empty part"},
        ParseCase{"ThreeParts", "10.0.0/8",
                  "\"10.0.0/8\" is not an IPv4 address or CIDR range (a.b.c.d/n)"},
        ParseCase{"PartOver255", "10.0.0.256",
                  "\"10.0.0.256\" is not an IPv4 address or CIDR range (a.b.c.d/n)"},
        ParseCase{"Name", "localhost",
                  "\"localhost\" is not an IPv4 address or CIDR range (a.b.c.d/n)"},
        ParseCase{"Spaces", "10.0.0.0/8, 10.1.0.0/16",
                  "\" 10.1.0.0/16\" is not an IPv4 address or CIDR range (a.b.c.d/n)"},
        ParseCase{"PrefixOver32", "10.0.0.0/33",
                  "\"10.0.0.0/33\" has a prefix length outside 0 to 32"},
        ParseCase{"NoPrefix", "10.0.0.0/", "\"10.0.0.0/\" has a prefix length outside 0 to 32"},
        ParseCase{"SignedPrefix", "10.0.0.0/+8",
                  "\"10.0.0.0/+8\" has a prefix length outside 0 to 32"},
        ParseCase{"BitsPastThePrefix", "10.1.0.0/8",
                  "\"10.1.0.0/8\" has bits set past its prefix length"}),
    [](const auto& info) { return info.param.name; });

TEST(AllowListTest, LetsInTheRangesAndThisMachine) {
  std::string error;
  const std::optional<AllowList> list = AllowList::Parse("10.0.0.0/8,192.168.1.5", &error);
  // Stops the test here, as dereferencing an empty optional below would be undefined.
  ASSERT_TRUE(list) << error;
  for (const char* in : {"10.0.0.0", "10.255.255.255", "192.168.1.5", "127.0.0.1", "127.9.9.9"}) {
    EXPECT_TRUE(list->Allows(Address(in))) << in;
  }
  for (const char* out : {"11.0.0.0", "9.255.255.255", "192.168.1.4", "192.168.1.6", "128.0.0.1"}) {
    EXPECT_FALSE(list->Allows(Address(out))) << out;
  }
}

TEST(AllowListTest, WithoutRangesEveryAddressIsLetIn) {
  const AllowList every;
  EXPECT_TRUE(every.Allows(Address("203.0.113.7")));
  std::string error;
  // Prefix 0 compares no bits, so a listed range can also match every address.
  const std::optional<AllowList> all = AllowList::Parse("0.0.0.0/0", &error);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->Allows(Address("203.0.113.7")));
}

}  // namespace
}  // namespace kv
