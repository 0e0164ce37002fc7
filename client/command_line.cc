// Splitting a kvcli line into words: one pass over the bytes, in or out of a quote.
#include "client/command_line.h"

#include <optional>

namespace kv::cli {
namespace {

bool IsSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::optional<unsigned> HexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// The byte that the escape at the start of `rest` (the bytes after a backslash inside double
// quotes) stands for, appended to `word`; returns how many bytes of `rest` it took.
// REQUIRES: `rest` is not empty.
std::size_t AppendDoubleQuotedEscape(std::string_view rest, std::string& word) {
  switch (rest[0]) {
    case 'n':
      word += '\n';
      return 1;
    case 'r':
      word += '\r';
      return 1;
    case 't':
      word += '\t';
      return 1;
    case 'x':
      if (rest.size() >= 3) {
        const std::optional<unsigned> high = HexDigit(rest[1]);
        const std::optional<unsigned> low = HexDigit(rest[2]);
        if (high && low) {
          word += static_cast<char>(*high * 16 + *low);
          return 3;
        }
      }
      // Not followed by two hexadecimal digits: an x like any other escaped byte.
      [[fallthrough]];
    default:
      word += rest[0];
      return 1;
  }
}

SplitLine Failed(SplitStatus status) { return {status, {}}; }

}  // namespace

SplitLine SplitCommandLine(std::string_view line) {
  SplitLine split;
  std::string word;
  bool in_word = false;  // a word has begun, perhaps with an empty quote
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (IsSeparator(c)) {
      if (in_word) split.words.push_back(std::move(word));
      word.clear();
      in_word = false;
      ++i;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (i + 1 == line.size()) return Failed(SplitStatus::kTrailingBackslash);
      word += line[i + 1];
      i += 2;
      continue;
    }
    if (c != '"' && c != '\'') {
      word += c;
      ++i;
      continue;
    }

    // A quoted part, up to its closing quote.
    const char quote = c;
    ++i;
    for (;;) {
      if (i == line.size()) return Failed(SplitStatus::kUnterminatedQuote);
      const char q = line[i];
      if (q == quote) {
        ++i;
        break;
      }
      if (q != '\\' || i + 1 == line.size()) {
        word += q;
        ++i;
        continue;
      }
      const std::string_view rest = line.substr(i + 1);
      if (quote == '"') {
        i += 1 + AppendDoubleQuotedEscape(rest, word);
      } else if (rest[0] == '\'' || rest[0] == '\\') {
        word += rest[0];
        i += 2;
      } else {
        word += q;
        ++i;
      }
    }
  }
  if (in_word) split.words.push_back(std::move(word));
  return split;
}

std::string_view SplitErrorText(SplitStatus status) {
  switch (status) {
    case SplitStatus::kOk:
      return "";
    case SplitStatus::kUnterminatedQuote:
      return "unterminated quote";
    case SplitStatus::kTrailingBackslash:
      return "the line ends in a backslash";
  }
  return "";
}

}  // namespace kv::cli
