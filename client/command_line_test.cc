// Tests of kvcli's splitting of a line into words: separators, both quotes, every escape, and
// the lines that do not split.
#include "client/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::cli {
namespace {

using namespace std::string_literals;

// One line that must split. The line and the words are std::string, so a case can carry a zero
// byte: "a\0b"s keeps all three bytes, where the plain literal would end after a.
struct SplitCase {
  std::string name;
  std::string line;
  // No words and one empty word are different results: an empty line expects {}, while put k ""
  // expects a third, empty word.
  std::vector<std::string> words;
};

// Raw literals hand their backslashes to the splitter untouched; ordinary ones are turned into
// bytes by the compiler first. In "\x4" the byte after 4 is the closing quote, no hexadecimal
// digit, so only the x is taken as escaped and 4 follows as plain text, giving x4.
TEST(SplitCommandLineTest, SplitsIntoWords) {
  const SplitCase cases[] = {
      {"empty line", "", {}},
      {"separators only", " \t\r\n\v\f ", {}},
      {"plain words", "put k v", {"put", "k", "v"}},
      {"runs of separators", "  get\t\tk  \r", {"get", "k"}},
      {"double quotes keep spaces",
       R"(put greeting "hello world")",
       {"put", "greeting", "hello world"}},
      {"single quotes keep spaces",
       "put greeting 'hello  world'",
       {"put", "greeting", "hello  world"}},
      {"empty double quotes", R"(put k "")", {"put", "k", ""}},
      {"empty single quotes", "put '' v", {"put", "", "v"}},
      {"touching parts join", R"(a"b c"d'e f'g)", {"ab cde fg"}},
      {"empty quotes inside a word", R"(a""b)", {"ab"}},
      {"the other quote inside quotes", R"("it's" 'say "hi"')", {"it's", "say \"hi\""}},
      {"escaped space outside quotes", R"(a\ b c)", {"a b", "c"}},
      {"escaped quote outside quotes", R"(\"a\')", {"\"a'"}},
      {"escaped backslash outside quotes", R"(a\\b)", {"a\\b"}},
      {"escape outside quotes is literal", R"(a\nb)", {"anb"}},
      {"double-quoted escapes", R"("a\"b\\c\'d\ne\rf\tg")", {"a\"b\\c'd\ne\rf\tg"}},
      {"hexadecimal escapes", R"("\x41\x7a\xFF")", {"Az\xff"}},
      {"a zero byte", R"(put k "a\x00b")", {"put", "k", "a\0b"s}},
      {"x without two hex digits", R"("\x4" "\xg1")", {"x4", "xg1"}},
      {"other escaped bytes stand for themselves", R"("\q\<")", {"q<"}},
      {"single quotes keep most backslashes", R"('a\nb\x41')", {"a\\nb\\x41"}},
      {"single-quoted escapes", R"('it\'s \\ here')", {"it's \\ here"}},
      {"markup is not special", "put k </Value>", {"put", "k", "</Value>"}},
      {"a zero byte typed raw", "get a\0b"s, {"get", "a\0b"s}},
  };
  for (const SplitCase& c : cases) {
    const SplitLine split = SplitCommandLine(c.line);
    // EXPECT lets the loop go on after a mismatch, so one run reports every failing case by its
    // name.
    EXPECT_EQ(split.status, SplitStatus::kOk) << c.name;
    EXPECT_EQ(split.words, c.words) << c.name;
  }
}

// One line that must not split. It has no field for words, because a failure of either kind must
// return none.
struct FailureCase {
  std::string name;
  std::string line;
  SplitStatus status;
};

// A backslash as the last byte gives kTrailingBackslash only outside quotes. Inside them it is
// kept as a plain byte, and the scan then reaches the end of the line still looking for the
// closing quote.
TEST(SplitCommandLineTest, RefusesLinesThatDoNotClose) {
  const FailureCase cases[] = {
      {"open double quote", R"(put k "hello)", SplitStatus::kUnterminatedQuote},
      {"open single quote", "put k 'hello", SplitStatus::kUnterminatedQuote},
      {"lone quote", "\"", SplitStatus::kUnterminatedQuote},
      {"escaped closing double quote", R"("abc\")", SplitStatus::kUnterminatedQuote},
      {"escaped closing single quote", R"('abc\')", SplitStatus::kUnterminatedQuote},
      {"backslash last inside quotes", R"("abc\)", SplitStatus::kUnterminatedQuote},
      {"backslash last", R"(put k v\)", SplitStatus::kTrailingBackslash},
  };
  for (const FailureCase& c : cases) {
    const SplitLine split = SplitCommandLine(c.line);
    EXPECT_EQ(split.status, c.status) << c.name;
    EXPECT_TRUE(split.words.empty()) << c.name;
    EXPECT_FALSE(SplitErrorText(split.status).empty()) << c.name;
  }
}

}  // namespace
}  // namespace kv::cli
