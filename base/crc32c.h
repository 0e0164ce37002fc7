// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), the checksum of the store's journal.
// The processor's crc32 instruction computes it where the processor has one (SSE4.2, checked
// once at run time); a table gives the same values elsewhere.
#ifndef KV_BASE_CRC32C_H_
#define KV_BASE_CRC32C_H_

#include <cstdint>
#include <string_view>

namespace kv {

// The CRC-32C of `bytes`, continuing from `crc`, the CRC-32C of the bytes before them (0 for
// none): Crc32c(b, Crc32c(a)) == Crc32c(a + b). Thread-safe.
std::uint32_t Crc32c(std::string_view bytes, std::uint32_t crc = 0);

// The two ways Crc32c computes, for tests that compare them. Both give Crc32c's values.
std::uint32_t Crc32cByTable(std::string_view bytes, std::uint32_t crc = 0);
// REQUIRES: Crc32cHasInstruction().
std::uint32_t Crc32cByInstruction(std::string_view bytes, std::uint32_t crc = 0);
// Whether this processor has the crc32 instruction (always false off x86).
bool Crc32cHasInstruction();

}  // namespace kv

#endif  // KV_BASE_CRC32C_H_
