// Tests of CRC-32C: the published check values, the continuation from an earlier checksum, and
// the agreement of the instruction with the table at every length and alignment.
#include "base/crc32c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kv {
namespace {

// Takes ints because a value such as 0xc0 in a braced list of char would be a narrowing error
// where char is signed.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (const int value : values) bytes += static_cast<char>(value);
  return bytes;
}

// Byte i is first + step * i, so Sequence(31, -1, 32) runs from 31 down to 0.
std::string Sequence(int first, int step, int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i) bytes += static_cast<char>(first + step * i);
  return bytes;
}

// The name becomes the suffix of the test's name, so it must be unique and hold only letters,
// digits and underscores.
struct KnownValue {
  std::string name;
  std::string bytes;
  std::uint32_t crc;
};

// The check value of the CRC catalogues and the iSCSI test vectors.
const std::vector<KnownValue>& KnownValues() {
  // A static local is built at the first call, so it is ready even when the suite's parameters are
  // asked for during static initialization.
  static const std::vector<KnownValue> values = {
      {"Empty", "", 0x00000000},
      {"CheckString", "123456789", 0xE3069283},
      {"ThirtyTwoZeros", std::string(32, '\0'), 0x8A9136AA},
      {"ThirtyTwoOnes", std::string(32, '\xFF'), 0x62A8AB43},
      {"Ascending", Sequence(0, 1, 32), 0x46DD794E},
      {"Descending", Sequence(31, -1, 32), 0x113FDB5C},
      {"IscsiReadCommand",
       Bytes({0x01, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
              0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00,
              0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x18, 0x28, 0x00, 0x00, 0x00,
              0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
       0xD9963A56},
  };
  return values;
}

class Crc32cKnownValueTest : public ::testing::TestWithParam<KnownValue> {};

TEST_P(Crc32cKnownValueTest, EveryWayGivesThePublishedValue) {
  const KnownValue& known = GetParam();
  EXPECT_EQ(Crc32c(known.bytes), known.crc);
  EXPECT_EQ(Crc32cByTable(known.bytes), known.crc);
  if (Crc32cHasInstruction()) {
    EXPECT_EQ(Crc32cByInstruction(known.bytes), known.crc);
  }
}

// Both ends are included, so each half is empty once: an empty first part must give 0, and an
// empty second part must return the checksum it was passed. "123456789" has ten splits.
TEST_P(Crc32cKnownValueTest, ContinuesFromEverySplit) {
  const std::string& bytes = GetParam().bytes;
  for (std::size_t split = 0; split <= bytes.size(); ++split) {
    const std::string_view whole(bytes);
    EXPECT_EQ(Crc32c(whole.substr(split), Crc32c(whole.substr(0, split))), GetParam().crc)
        << "split at " << split;
    EXPECT_EQ(Crc32cByTable(whole.substr(split), Crc32cByTable(whole.substr(0, split))),
              GetParam().crc)
        << "split at " << split;
  }
}

INSTANTIATE_TEST_SUITE_P(Vectors, Crc32cKnownValueTest, ::testing::ValuesIn(KnownValues()),
                         [](const auto& info) { return info.param.name; });

// The instruction path works in 8-byte words after reaching an aligned address; its head and
// tail handling shows only at some lengths and some starting addresses.
TEST(Crc32cTest, InstructionAgreesWithTableAtEveryLengthAndOffset) {
  if (!Crc32cHasInstruction()) GTEST_SKIP() << "this processor has no crc32 instruction";
  // The fixed seed gives the same bytes and starting checksums in every run, so a failure can be
  // repeated.
  std::mt19937 random(20);
  // Room for the longest view at the largest offset: 15 + 300 bytes fit in 316.
  std::string buffer(300 + 16, '\0');
  for (char& c : buffer) c = static_cast<char>(random());
  // Sixteen consecutive offsets meet each remainder modulo 8 twice, wherever the buffer itself
  // begins, so every head length from 0 to 7 occurs.
  for (std::size_t offset = 0; offset < 16; ++offset) {
    for (std::size_t length = 0; length <= 300; ++length) {
      const std::string_view bytes(buffer.data() + offset, length);
      // A random starting checksum also exercises the inversion on entry with values other than
      // the default 0.
      const std::uint32_t seed = static_cast<std::uint32_t>(random());
      ASSERT_EQ(Crc32cByInstruction(bytes), Crc32cByTable(bytes))
          << "offset " << offset << " length " << length;
      ASSERT_EQ(Crc32cByInstruction(bytes, seed), Crc32cByTable(bytes, seed))
          << "offset " << offset << " length " << length << " seed " << seed;
    }
  }
}

// A CRC detects every single-bit error, so a differing checksum is certain here, not just likely.
// The 23 bytes make 184 flips.
TEST(Crc32cTest, ChangesWithEverySingleBitFlip) {
  std::string bytes = "a record of the journal";
  const std::uint32_t original = Crc32c(bytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      bytes[i] = static_cast<char>(bytes[i] ^ (1 << bit));
      EXPECT_NE(Crc32c(bytes), original) << "byte " << i << " bit " << bit;
      // The same XOR again restores the byte, so each checksum is of a text with exactly one bit
      // changed.
      bytes[i] = static_cast<char>(bytes[i] ^ (1 << bit));
    }
  }
}

}  // namespace
}  // namespace kv
