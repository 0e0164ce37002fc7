// Splitting a line that a person or a script types to kvcli into its words, with quotes and
// backslash escapes, so that a word may hold spaces, quotes or bytes that cannot be typed.
//
// Outside quotes, spaces, tabs, carriage returns, line feeds, vertical tabs and form feeds
// separate words; a backslash makes the byte after it part of the word, whatever it is.
// Inside double quotes every byte stands for itself except these escapes:
//   \"  \\  \'   the quote or the backslash
//   \n  \r  \t   line feed, carriage return, tab
//   \xHH         the byte with the two hexadecimal digits HH (\x00 is a zero byte)
//   \c           for any other byte c: c itself
// Inside single quotes every byte stands for itself, except the two escapes \' (a single
// quote) and \\ (a backslash). Quoted and unquoted parts that touch form one word (a"b c"d
// is "ab cd"), and quotes that hold nothing still make a word: put key "" has the three words
// put, key and the empty word.
#ifndef KV_CLIENT_COMMAND_LINE_H_
#define KV_CLIENT_COMMAND_LINE_H_

#include <string>
#include <string_view>
#include <vector>

namespace kv::cli {

enum class SplitStatus {
  kOk,
  kUnterminatedQuote,  // a quote opened and not closed before the end of the line
  kTrailingBackslash,  // the line ends in a backslash with nothing after it to escape
};

struct SplitLine {
  SplitStatus status = SplitStatus::kOk;
  std::vector<std::string> words;  // every word, in order, when kOk; empty otherwise
};

// The words of `line`, as the file comment describes. Pure function.
SplitLine SplitCommandLine(std::string_view line);

// What is wrong with a line that did not split, for a person to read ("unterminated quote");
// empty for kOk.
std::string_view SplitErrorText(SplitStatus status);

}  // namespace kv::cli

#endif  // KV_CLIENT_COMMAND_LINE_H_
