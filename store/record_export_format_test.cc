// Tests of the encoding of keys and values in the JSON export: which bytes are UTF-8, how a
// string is escaped, and base64, whole and piece by piece.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "store/record_export.h"

namespace kv {
namespace {

struct Utf8Case {
  std::string_view bytes;
  bool utf8;
};

// The edges of each lead byte's range: the first and last code point it may start, and the
// sequences just outside them.
TEST(IsUtf8Test, TakesWellFormedSequencesOnly) {
  const Utf8Case cases[] = {
      {"", true},
      {"plain ascii \x7f", true},
      {"\xc2\x80", true},              // U+0080
      {"\xdf\xbf", true},              // U+07FF
      {"\xc0\xaf", false},             // overlong '/'
      {"\xc1\xbf", false},             // overlong U+007F
      {"\xe0\xa0\x80", true},          // U+0800
      {"\xe0\x9f\xbf", false},         // overlong U+07FF
      {"\xed\x9f\xbf", true},          // U+D7FF
      {"\xed\xa0\x80", false},         // U+D800, a surrogate
      {"\xed\xbf\xbf", false},         // U+DFFF, a surrogate
      {"\xee\x80\x80", true},          // U+E000
      {"\xef\xbf\xbf", true},          // U+FFFF
      {"\xf0\x90\x80\x80", true},      // U+10000
      {"\xf0\x8f\xbf\xbf", false},     // overlong U+FFFF
      {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
      {"\xf4\x90\x80\x80", false},     // U+110000
      {"\xf5\x80\x80\x80", false},     // no lead byte
      {"\xff", false},
      {"\x80", false},                 // a continuation without lead
      {"a\xe2\x82", false},            // cut short at the end
      {"\xe2\x82z", false},            // cut short by an ASCII byte
      {"\xe2\x82\xac\xe2\x82\xac", true},
      {"\xc3\xa9\xc3", false},
      {std::string_view("a\0b", 3), true},
  };
  for (const Utf8Case& c : cases) {
    EXPECT_EQ(IsUtf8(c.bytes), c.utf8) << testing::PrintToString(std::string(c.bytes));
  }
}

TEST(AppendJsonStringTest, EscapesWhatJsonRequiresAndTheLineSeparators) {
  const struct {
    std::string_view text;
    std::string_view json;
  } cases[] = {
      {"", R"("")"},
      {"a&b<c>d/", R"("a&b<c>d/")"},
      {R"(say "hi" \ there)", R"("say \"hi\" \\ there")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\0\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f)" "\x7f\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},  // U+2027, U+202A
  };
  for (const auto& c : cases) {
    std::string out = "before ";
    AppendJsonString(out, c.text);
    EXPECT_EQ(out, "before " + std::string(c.json)) << c.json;
  }
}

// RFC 4648's test vectors, and the last two characters of the alphabet.
TEST(AppendBase64Test, EncodesWithPadding) {
  const struct {
    std::string_view bytes;
    std::string_view base64;
  } cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendBase64(out, c.bytes);
    EXPECT_EQ(out, "x" + std::string(c.base64)) << c.bytes;
  }
}

TEST(AppendBase64Test, PiecesOfThreeBytesEncodeAsTheWhole) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  bytes += "tail";
  std::string whole;
  AppendBase64(whole, bytes);
  std::string pieces;
  for (std::size_t at = 0; at < bytes.size(); at += 30) {
    AppendBase64(pieces, std::string_view(bytes).substr(at, 30));
  }
  EXPECT_EQ(pieces, whole);
  EXPECT_EQ(whole.size(), (bytes.size() + 2) / 3 * 4);
}

}  // namespace
}  // namespace kv
