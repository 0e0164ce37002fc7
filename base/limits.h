// The longest key and value the system stores: the server refuses longer ones, the store never
// writes a longer line, and the cache never holds a longer value.
#ifndef KV_BASE_LIMITS_H_
#define KV_BASE_LIMITS_H_

#include <cstddef>

namespace kv {

inline constexpr std::size_t kMaxKeyLength = 256;
inline constexpr std::size_t kMaxValueLength = 262144;

}  // namespace kv

#endif  // KV_BASE_LIMITS_H_
