// Record line parser and formatter.
#include "store/record_line.h"

namespace kv {

RecordTokens ParseRecordLine(std::string_view line) {
  RecordTokens tokens;
  const std::size_t start = line.find_first_not_of(',');
  // An empty line ends here too, but ",,\n" does not: its line feed becomes the key.
  if (start == std::string_view::npos) return tokens;
  line.remove_prefix(start);

  const std::size_t comma = line.find(',');
  if (comma == std::string_view::npos) {
    tokens.key = line;
    return tokens;
  }
  tokens.key = line.substr(0, comma);

  std::string_view rest = line.substr(comma + 1);
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  // "k,\n" leaves nothing here, so an empty value reads back as no value.
  if (!rest.empty()) tokens.value = rest;
  return tokens;
}

std::string FormatRecordLine(std::string_view key, std::string_view value) {
  std::string line;
  // The 2 is for the comma and the line feed.
  line.reserve(key.size() + value.size() + 2);
  AppendRecordLine(line, key, value);
  return line;
}

void AppendRecordLine(std::string& out, std::string_view key, std::string_view value) {
  // Nothing is escaped: key "a,b" with value "c" parses back as key "a", value "b,c".
  out.append(key).append(1, ',').append(value).append(1, '\n');
}

}  // namespace kv
