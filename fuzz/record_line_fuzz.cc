// Fuzz target of the record line parser (store/record_line.h).
//
// The input is one line as read from a record file. Checks:
//  - the tokens are views into the line, never empty, the key holds no comma, a value only
//    comes with a key;
//  - the line is rebuilt exactly from its tokens by the three rules of ParseRecordLine:
//    leading commas, then the key, then "," value and an optional final line feed;
//  - FormatRecordLine writes what ParseRecordLine reads back: the input is also cut into a
//    key and a value (at its first byte 0x01, or in the middle), and a key with no comma or
//    line feed and a value with no line feed round-trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "store/record_line.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// True when `token` lies inside `line`.
bool Within(std::string_view token, std::string_view line) {
  return token.data() >= line.data() && token.data() + token.size() <= line.data() + line.size();
}

void CheckTokens(std::string_view line) {
  const kv::RecordTokens tokens = kv::ParseRecordLine(line);
  const std::size_t start = line.find_first_not_of(',');

  if (start == std::string_view::npos) {  // commas only, or nothing
    Check(!tokens.key && !tokens.value);
    return;
  }
  Check(tokens.key.has_value());
  const std::string_view key = *tokens.key;
  Check(!key.empty() && Within(key, line));
  Check(key.data() == line.data() + start);  // leading commas skipped, nothing else
  Check(key.find(',') == std::string_view::npos);

  const std::string_view after_key = line.substr(start + key.size());
  if (after_key.empty()) {  // no comma after the key: it ran to the end, line feed included
    Check(!tokens.value);
    Check(line.find(',', start) == std::string_view::npos);
    return;
  }
  Check(after_key.front() == ',');
  std::string_view rest = after_key.substr(1);
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  if (rest.empty()) {
    Check(!tokens.value);
    return;
  }
  Check(tokens.value.has_value());
  const std::string_view value = *tokens.value;
  Check(Within(value, line) && value.data() == rest.data() && value == rest);
}

void CheckRoundTrip(std::string_view input) {
  std::size_t cut = input.find('\x01');
  std::string_view key, value;
  if (cut == std::string_view::npos) {
    cut = input.size() / 2;
    key = input.substr(0, cut);
    value = input.substr(cut);
  } else {
    key = input.substr(0, cut);
    value = input.substr(cut + 1);
  }
  const std::string line = kv::FormatRecordLine(key, value);
  Check(line.size() == key.size() + value.size() + 2);
  Check(line == std::string(key) + "," + std::string(value) + "\n");
  CheckTokens(line);

  // The pairs the store accepts come back as they went in (an empty value as none).
  if (key.empty() || key.find_first_of(",\n") != std::string_view::npos ||
      value.find('\n') != std::string_view::npos) {
    return;
  }
  const kv::RecordTokens tokens = kv::ParseRecordLine(line);
  Check(tokens.key == key);
  if (value.empty()) {
    Check(!tokens.value);
  } else {
    Check(tokens.value == value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckTokens(input);
  // The same bytes as a line that lacks its final line feed or has one.
  if (!input.empty() && input.back() == '\n') {
    CheckTokens(input.substr(0, input.size() - 1));
  } else {
    CheckTokens(std::string(input) + '\n');
  }
  CheckRoundTrip(input);
  return 0;
}
