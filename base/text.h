// Small helpers over borrowed text: the part of a protocol text before its zero byte, and
// decimal numbers read from command lines and file names.
#ifndef KV_BASE_TEXT_H_
#define KV_BASE_TEXT_H_

#include <concepts>
#include <limits>
#include <optional>
#include <string_view>

namespace kv {

// The part of `text` before its first zero byte: all of it when it holds none. Every text of
// the message protocol ends there.
constexpr std::string_view UpToZero(std::string_view text) {
  return text.substr(0, text.find('\0'));
}

// The whole of `text` as a decimal number of type T: one or more digits '0'-'9' and nothing
// else (no sign, no spaces, no base prefix). Leading zeros are read as such ("007" is 7); a
// caller whose names must be written one way only rejects them itself. Returns nullopt for
// an empty text, any other character, or a value above T's maximum.
template <std::integral T>
constexpr std::optional<T> ParseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr T kMax = std::numeric_limits<T>::max();
  T value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<T>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

}  // namespace kv

#endif  // KV_BASE_TEXT_H_
