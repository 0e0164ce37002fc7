// CRC-32C by the processor's crc32 instruction, or by a table of 256 entries.
#include "base/crc32c.h"

#include <array>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace kv {
namespace {

// In reflected form the lowest bit comes first, so the steps below shift right. The crc32
// instruction has this polynomial built in, so the table agrees with it for this value only.
constexpr std::uint32_t kReflectedPolynomial = 0x82F63B78;

// Entry b is what eight single-bit steps make of b, which lets Crc32cByTable take a byte per
// lookup. For b = 128, seven shifts leave 1 and the eighth gives the polynomial itself.
constexpr std::array<std::uint32_t, 256> MakeTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    std::uint32_t crc = byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? kReflectedPolynomial : 0);
    table[byte] = crc;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kTable = MakeTable();

#if defined(__x86_64__)
// The attribute enables SSE4.2 for this function alone, so the rest of the file still runs on
// processors without it.
__attribute__((target("sse4.2"))) std::uint32_t Sse42(std::string_view bytes, std::uint32_t crc) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  // Undoes the final inversion of the earlier checksum, so the computation resumes where it
  // stopped; 0 becomes all ones, the standard start.
  std::uint64_t state = ~crc;
  // Single bytes up to an 8-byte boundary: an address ending in 5 takes three.
  for (; n > 0 && reinterpret_cast<std::uintptr_t>(p) % 8 != 0; --n) {
    state = _mm_crc32_u8(static_cast<std::uint32_t>(state), *p++);
  }
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    state = _mm_crc32_u64(state, word);
  }
  for (; n > 0; --n) state = _mm_crc32_u8(static_cast<std::uint32_t>(state), *p++);
  return ~static_cast<std::uint32_t>(state);
}
#endif

bool DetectInstruction() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("sse4.2");
#else
  return false;
#endif
}

}  // namespace

std::uint32_t Crc32cByTable(std::string_view bytes, std::uint32_t crc) {
  crc = ~crc;
  for (const char c : bytes)
    crc = (crc >> 8) ^ kTable[(crc ^ static_cast<unsigned char>(c)) & 0xFF];
  return ~crc;
}

std::uint32_t Crc32cByInstruction(std::string_view bytes, std::uint32_t crc) {
#if defined(__x86_64__)
  return Sse42(bytes, crc);
#else
  return Crc32cByTable(bytes, crc);
#endif
}

bool Crc32cHasInstruction() {
  static const bool has = DetectInstruction();
  return has;
}

std::uint32_t Crc32c(std::string_view bytes, std::uint32_t crc) {
  return Crc32cHasInstruction() ? Crc32cByInstruction(bytes, crc) : Crc32cByTable(bytes, crc);
}

}  // namespace kv
