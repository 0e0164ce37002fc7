// Tests of the message codec: the exact bytes it writes and the marker rules of its reader.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "message/message.h"

namespace kv {
namespace {

using namespace std::string_literals;

// The declaration is spelled out here instead of taken from the header, so a change to the
// library's constant shows up as a failure.
constexpr std::string_view kDecl = R"(<?xml version="1.0" encoding="UTF-8"?>)";

struct GenerateCase {
  // The order follows GenerateXML's parameters and differs from that of ParsedMessage, which the
  // parse cases below fill as type, message, key, value.
  std::string key, value, message, type;
  std::string expected;
};

class GenerateXMLTest : public testing::TestWithParam<GenerateCase> {};

TEST_P(GenerateXMLTest, WritesExactText) {
  const GenerateCase& c = GetParam();
  EXPECT_EQ(GenerateXML(c.key, c.value, c.message, c.type), c.expected);
}

// The parameterized tests are registered under the "Layouts" prefix, which keeps them apart from
// the plain test below that uses the same suite name.
INSTANTIATE_TEST_SUITE_P(
    Layouts, GenerateXMLTest,
    testing::Values(
        GenerateCase{
            "apple", "red", "", "putreq",
            std::string(kDecl) +
                R"(<KVMessage type="putreq"><Key>apple</Key><Value>red</Value></KVMessage>)"},
        GenerateCase{
            "apple", "", "", "getreq",
            std::string(kDecl) + R"(<KVMessage type="getreq"><Key>apple</Key></KVMessage>)"},
        GenerateCase{"", "", "Success", "resp",
                     std::string(kDecl) +
                         R"(<KVMessage type="resp"><Message>Success</Message></KVMessage>)"},
        GenerateCase{
            "apple", "red", "", "resp",
            std::string(kDecl) +
                R"(<KVMessage type="resp"><Key>apple</Key><Value>red</Value></KVMessage>)"},
        // A message beside a key is dropped, and so is a value without a key.
        GenerateCase{"apple", "", "Success", "resp",
                     std::string(kDecl) + R"(<KVMessage type="resp"><Key>apple</Key></KVMessage>)"},
        GenerateCase{"", "red", "Success", "resp",
                     std::string(kDecl) +
                         R"(<KVMessage type="resp"><Message>Success</Message></KVMessage>)"},
        GenerateCase{
            "", "", "", "resp",
            std::string(kDecl) + R"(<KVMessage type="resp"><Message></Message></KVMessage>)"},
        GenerateCase{"apple", "", "", "",
                     std::string(kDecl) + R"(<KVMessage type=""><Key>apple</Key></KVMessage>)"},
        // Fields are raw, never escaped.
        GenerateCase{
            R"(<&")", "a>b", "", "putreq",
            std::string(kDecl) +
                R"(<KVMessage type="putreq"><Key><&"</Key><Value>a>b</Value></KVMessage>)"},
        // Every field ends at its first zero byte.
        GenerateCase{"app\0le"s, "\0red"s, "", "resp\0junk"s,
                     std::string(kDecl) + R"(<KVMessage type="resp"><Key>app</Key></KVMessage>)"}));

TEST(GenerateXMLTest, ExampleLengths) {
  // The declaration takes 38 bytes, the root's opening with its type 17 + 6 + 2, the key element
  // 16, the value element 18 and the end marker 12, which makes 109. Without the value element the
  // next line gets 91.
  EXPECT_EQ(GenerateXML("apple", "red", "", "putreq").size(), 109u);
  EXPECT_EQ(GenerateXML("apple", "", "", "getreq").size(), 91u);
  EXPECT_EQ(GenerateXML("", "", "Success", "resp").size(), 99u);
  EXPECT_EQ(GenerateXML("apple", "red", "", "resp").size(), 107u);
  // The empty message element still counts its 19 bytes of markers: 38 + 17 + 4 + 2 + 19 + 12 =
  // 92.
  EXPECT_EQ(GenerateXML("", "", "", "resp").size(), 92u);
}

struct ParseCase {
  std::string name;
  std::string text;
  // The braces in the cases fill this in the order type, message, key, value.
  ParsedMessage expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints just the name, where it
// would otherwise dump the object's raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseXMLTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseXMLTest, ReadsFields) {
  const ParseCase& c = GetParam();
  const ParsedMessage parsed = ParseXML(c.text);
  // Comparing field by field needs no equality operator on ParsedMessage, and a failure names the
  // field that differs.
  EXPECT_EQ(parsed.type, c.expected.type);
  EXPECT_EQ(parsed.key, c.expected.key);
  EXPECT_EQ(parsed.value, c.expected.value);
  EXPECT_EQ(parsed.message, c.expected.message);
}

// Wraps a raw type and body without any checks, which allows texts that GenerateXML would not
// write, such as two keys. The leading declaration matters: with the root at offset zero the type
// would count as absent. Body and type come as views with a length, so zero bytes inside them
// survive.
std::string Root(std::string_view type, std::string_view body) {
  return std::string(kDecl) + R"(<KVMessage type=")" + std::string(type) + R"(">)" +
         std::string(body) + "</KVMessage>";
}

// The reader takes the first closing marker in the whole text, which explains the odd results. For
// a type of ">getreq" the opening quote and that ">" already form the closing marker, one byte
// before the content starts, so the type reads as empty. In "NoDeclaration" the root sits at
// offset zero and loses its type, while the key after it is still found. The cut lengths are one
// less than each field's capacity. Case names become test names, so they must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseXMLTest,
    testing::Values(
        ParseCase{"PutRequest",
                  GenerateXML("apple", "red", "", "putreq"),
                  {"putreq", "", "apple", "red"}},
        ParseCase{
            "GetRequest", GenerateXML("apple", "", "", "getreq"), {"getreq", "", "apple", ""}},
        ParseCase{
            "StatusResponse", GenerateXML("", "", "Success", "resp"), {"resp", "Success", "", ""}},
        ParseCase{
            "GetResponse", GenerateXML("apple", "red", "", "resp"), {"resp", "", "apple", "red"}},
        ParseCase{"EmptyType", GenerateXML("apple", "", "", ""), {"", "", "apple", ""}},
        ParseCase{"EmptyMessageElement", GenerateXML("", "", "", "resp"), {"resp", "", "", ""}},
        ParseCase{"NoDeclaration",
                  R"(<KVMessage type="getreq"><Key>apple</Key></KVMessage>)",
                  {"", "", "apple", ""}},
        ParseCase{"OneByteBeforeRoot",
                  R"(x<KVMessage type="getreq"><Key>apple</Key></KVMessage>)",
                  {"getreq", "", "apple", ""}},
        ParseCase{"KeyAtOffsetZero", "<Key>apple</Key><Value>red</Value>", {"", "", "", "red"}},
        ParseCase{
            "FirstKeyWins", Root("putreq", "<Key>a</Key><Key>b</Key>"), {"putreq", "", "a", ""}},
        ParseCase{"ClosingBeforeOpening",
                  Root("putreq", "</Key><Key>apple</Key>"),
                  {"putreq", "", "", ""}},
        ParseCase{"TypeBeginsWithGreaterThan",
                  Root(">getreq", "<Key>apple</Key>"),
                  {"", "", "apple", ""}},
        ParseCase{"TypeCutBeforeMarker",
                  Root(R"(get">req)", "<Key>apple</Key>"),
                  {"get", "", "apple", ""}},
        ParseCase{"ValueCutBeforeItsClosingMarker",
                  Root("resp", "<Key>k</Key><Value>a</Value>b</Value>"),
                  {"resp", "", "k", "a"}},
        ParseCase{"EmptyText", "", {"", "", "", ""}},
        ParseCase{"TextEndsAtZeroByte",
                  Root("resp", "<Key>apple</Key>\0<Value>red</Value>"s),
                  {"resp", "", "apple", ""}},
        ParseCase{
            "ZeroByteInsideElement", Root("resp", "<Key>ap\0ple</Key>"s), {"resp", "", "", ""}},
        ParseCase{"TypeCutToNineBytes", Root("putreqputreq", ""), {"putreqput", "", "", ""}},
        ParseCase{"KeyCutTo259Bytes",
                  Root("putreq", "<Key>" + std::string(300, 'k') + "</Key>"),
                  {"putreq", "", std::string(259, 'k'), ""}},
        ParseCase{"ValueCutTo262149Bytes",
                  Root("putreq", "<Key>k</Key><Value>" + std::string(262200, 'v') + "</Value>"),
                  {"putreq", "", "k", std::string(262149, 'v')}},
        ParseCase{"MessageCutTo49Bytes",
                  Root("resp", "<Message>" + std::string(60, 'm') + "</Message>"),
                  {"resp", std::string(49, 'm'), "", ""}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

struct ExtractCase {
  std::string name;
  std::string text, opening, closing;
  // The optional separates a failed extraction from a found text; an empty element belongs to the
  // failures.
  std::optional<std::string> content;  // absent: the extraction fails
};

void PrintTo(const ExtractCase& c, std::ostream* os) { *os << c.name; }

class GetXmlTagValueSpecificTest : public testing::TestWithParam<ExtractCase> {};

// The destination starts non-empty: success must replace it, failure must leave it.
TEST_P(GetXmlTagValueSpecificTest, ExtractsOrLeavesDestination) {
  const ExtractCase& c = GetParam();
  // This must be the same word as the fallback in the last expectation, which is how a failed
  // extraction is shown to leave the destination alone.
  std::string destination = "untouched";
  // The destination comes second, before the two markers, unlike in GetXmlTagValue, where it is
  // last.
  const bool found = GetXmlTagValueSpecific(c.text, destination, c.opening, c.closing);
  EXPECT_EQ(found, c.content.has_value());
  EXPECT_EQ(destination, c.content.value_or("untouched"));
}

// Most inputs begin with "x" because a marker at offset zero counts as absent. In "xabc" the
// marker "ab" stands at 1, so content would start at 3, but "bc" is found at 2 and the extraction
// fails. In "x<a>1<a>2</a>" the content runs from 4 up to the closing marker at 9, which keeps the
// second opening marker as plain content.
INSTANTIATE_TEST_SUITE_P(
    Markers, GetXmlTagValueSpecificTest,
    testing::Values(
        ExtractCase{"Found", "x<a>hi</a>", "<a>", "</a>", "hi"},
        ExtractCase{"OpeningAtOffsetZero", "<a>hi</a>", "<a>", "</a>", std::nullopt},
        ExtractCase{"FirstClosingAtOffsetZero", "</a>x<a>hi</a>", "<a>", "</a>", std::nullopt},
        ExtractCase{"OpeningAbsent", "x hi</a>", "<a>", "</a>", std::nullopt},
        ExtractCase{"ClosingAbsent", "x<a>hi", "<a>", "</a>", std::nullopt},
        ExtractCase{"ClosingCutByTextEnd", "x<a>hi</", "<a>", "</a>", std::nullopt},
        ExtractCase{"EmptyElement", "x<a></a>", "<a>", "</a>", std::nullopt},
        ExtractCase{"ClosingBeforeOpening", "x</a><a>hi</a>", "<a>", "</a>", std::nullopt},
        ExtractCase{"ClosingOverlapsOpening", "xabc", "ab", "bc", std::nullopt},
        ExtractCase{"FirstOpeningWins", "x<a>1<a>2</a>", "<a>", "</a>", "1<a>2"},
        ExtractCase{"FirstClosingWins", "x<a>1</a>2</a>", "<a>", "</a>", "1"},
        ExtractCase{"EmptyText", "", "<a>", "</a>", std::nullopt},
        ExtractCase{"ClosingAfterZeroByte", "x<a>hi\0</a>"s, "<a>", "</a>", std::nullopt},
        ExtractCase{"BytesAfterZeroByteIgnored", "x<a>hi</a>\0</a>"s, "<a>", "</a>", "hi"},
        ExtractCase{"RawContent", "x<a> <b>&\"\n</a>", "<a>", "</a>", " <b>&\"\n"}),
    [](const testing::TestParamInfo<ExtractCase>& info) { return info.param.name; });

TEST(GetXmlTagValueTest, BuildsMarkersFromTagName) {
  std::string destination = "untouched";
  // The tag name is given bare, and the call adds the angle brackets and the slash. The leading
  // "x" keeps the opening marker off offset zero.
  EXPECT_TRUE(GetXmlTagValue("x<Key>apple</Key>", "Key", destination));
  EXPECT_EQ(destination, "apple");

  // Set back after the success above, so that one check at the end covers the three failing calls.
  destination = "untouched";
  // Tag names are matched byte for byte, so case matters. The next two calls fail for an empty
  // element and for an opening marker at offset zero.
  EXPECT_FALSE(GetXmlTagValue("x<Key>apple</Key>", "key", destination));
  EXPECT_FALSE(GetXmlTagValue("x<Key></Key>", "Key", destination));
  EXPECT_FALSE(GetXmlTagValue("<Key>apple</Key>", "Key", destination));
  EXPECT_EQ(destination, "untouched");
}

}  // namespace
}  // namespace kv
