// Small helpers over borrowed text.
#ifndef KV_BASE_TEXT_H_
#define KV_BASE_TEXT_H_

#include <string_view>

namespace kv {

// The part of `text` before its first zero byte: all of it when it holds none. Every text of
// the message protocol ends there.
constexpr std::string_view UpToZero(std::string_view text) {
  return text.substr(0, text.find('\0'));
}

}  // namespace kv

#endif  // KV_BASE_TEXT_H_
