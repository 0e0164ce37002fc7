// The record line format of the store's files, and the parser that splits a line into its
// key token and value token.
//
// A record file is a sequence of lines "key,value\n". Key and value are written raw; only the
// line feed ends a line. Reading is forgiving and exact at once: any line, even one that the
// store would never write, splits into tokens by the rules of ParseRecordLine.
#ifndef KV_STORE_RECORD_LINE_H_
#define KV_STORE_RECORD_LINE_H_

#include <optional>
#include <string>
#include <string_view>

namespace kv {

// The tokens of one line. Both views point into the line given to ParseRecordLine.
struct RecordTokens {
  std::optional<std::string_view> key;    // never empty when present
  std::optional<std::string_view> value;  // never empty when present
};

// Splits `line`, as read from a file (with its line feed, if it has one), into tokens:
// 1. Leading commas are skipped; if nothing follows them, the line has neither token.
// 2. The key token runs up to the next comma. Without a comma it runs to the end of the line,
//    line feed included, and there is no value token.
// 3. The value token is the rest after that comma, less a final line feed; empty means none.
// Pure function; thread-safe.
RecordTokens ParseRecordLine(std::string_view line);

// The line that records `value` under `key`: key, ",", value, "\n".
std::string FormatRecordLine(std::string_view key, std::string_view value);

// Appends that line to `out`.
void AppendRecordLine(std::string& out, std::string_view key, std::string_view value);

}  // namespace kv

#endif  // KV_STORE_RECORD_LINE_H_
