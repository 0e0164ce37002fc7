// The journal's names, header and records.
#include "store/journal_format.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/crc32c.h"
#include "base/file_system.h"
#include "base/text.h"

namespace kv {
namespace {

// Turns the journal's header, writes, marks, starts and ends into bytes and back, and maps segment
// numbers to file names. The encoders append to the caller's string with unsalted checksums.
// SaltJournalRecords then ties finished records to one segment, and must run once, after they are
// complete. The decoders see a payload only and check its shape; comparing the checksum is left to
// whoever reads the record, as ReadJournalSegmentFrom does before it decodes. Nothing is shared
// between calls.
constexpr std::uint32_t kChecksumMaskDelta = 0xa282ead8;

// A rotation right by 15 bits and an addition mod 2^32 can both be undone, so two different CRCs
// never mask to the same value.
std::uint32_t Mask(std::uint32_t crc) { return ((crc >> 15) | (crc << 17)) + kChecksumMaskDelta; }

}  // namespace

void AppendJournalU32(std::string& out, std::uint32_t value) {
  // Shifting fixes the byte order whatever the host's is: 0x01020304 is appended as 04 03 02 01.
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

std::uint32_t ReadJournalU32(std::string_view bytes) {
  std::uint32_t value = 0;
  // Goes from the last byte to the first, so that bytes[0] ends up lowest. Without the cast, a
  // byte of 0x80 or more would be sign-extended where char is signed, and would set all the bits
  // above it.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

std::string JournalSegmentName(std::uint64_t number) {
  std::string name(kJournalFilePrefix);
  name += std::to_string(number);
  name += kJournalFileSuffix;
  return name;
}

std::optional<std::uint64_t> JournalSegmentNumber(std::string_view name) {
  if (!name.starts_with(kJournalFilePrefix) || !name.ends_with(kJournalFileSuffix)) {
    return std::nullopt;
  }
  // The prefix and the suffix cannot overlap in a name that passed both tests, so the two removals
  // never take more than the name holds.
  name.remove_prefix(kJournalFilePrefix.size());
  name.remove_suffix(kJournalFileSuffix.size());
  // Segments are numbered from 1, each written one way only.
  if (name.starts_with('0')) return std::nullopt;
  return ParseDecimal<std::uint64_t>(name);
}

std::optional<std::vector<std::uint64_t>> ListJournalSegments(const Directory& dir) {
  if (dir.fd() < 0) return std::nullopt;
  const std::optional<std::vector<std::string>> names =
      CurrentFileSystem().ListDirectoryAt(dir.fd(), ".");
  if (!names) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const std::string& name : *names) {
    if (const auto number = JournalSegmentNumber(name)) numbers.push_back(*number);
  }
  // Directory order is unspecified, and order by name would put journal_10.log before
  // journal_9.log.
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

void AppendJournalHeader(std::string& out, int sets, JournalFormat format) {
  const std::size_t start = out.size();
  out += format == JournalFormat::kNumbered ? kJournalMagic : kJournalPlainMagic;
  AppendJournalU32(out, static_cast<std::uint32_t>(sets));
  // Covers the 12 bytes from `start`, magic and sets, and not what `out` held before. The CRC is
  // computed before the call appends to the string it views.
  AppendJournalU32(out, Crc32c(std::string_view(out).substr(start)));
}

std::optional<JournalHeader> ParseJournalHeader(std::string_view header) {
  if (header.size() < kJournalHeaderBytes) return std::nullopt;
  JournalHeader parsed;
  if (header.starts_with(kJournalMagic)) {
    parsed.format = JournalFormat::kNumbered;
  } else if (header.starts_with(kJournalPlainMagic)) {
    parsed.format = JournalFormat::kPlain;
  } else {
    return std::nullopt;
  }
  // Checked before sets is used, so a damaged count is refused even where it would pass the range
  // test below.
  if (Crc32c(header.substr(0, 12)) != ReadJournalU32(header.substr(12))) return std::nullopt;
  const std::uint32_t sets = ReadJournalU32(header.substr(8));
  if (sets == 0 || sets > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
    return std::nullopt;
  }
  parsed.sets = static_cast<int>(sets);
  return parsed;
}

std::uint32_t JournalSalt(JournalFormat format, std::uint64_t number) {
  if (format == JournalFormat::kPlain) return 0;
  // The multiplier is odd, so numbers that differ in their low 32 bits get different salts:
  // segment 1 gets 0x9e3779b1, segment 2 gets 0x3c6ef362.
  return static_cast<std::uint32_t>(number) * 0x9e3779b1u;
}

void SaltJournalRecords(std::string& records, std::uint32_t salt) {
  if (salt == 0) return;
  for (std::size_t at = 0; at + kJournalRecordHeaderBytes <= records.size();) {
    // XOR undoes itself: a second pass with the same salt would bring back the unsalted checksum,
    // and the reader applies the salt again to compare.
    const std::uint32_t checksum = ReadJournalU32(std::string_view(records).substr(at)) ^ salt;
    for (int i = 0; i < 4; ++i) records[at + i] = static_cast<char>((checksum >> (8 * i)) & 0xFF);
    // The length field is not salted, so it still leads to the next record: from an end record at
    // 0, length 1, to 9.
    at += kJournalRecordHeaderBytes + ReadJournalU32(std::string_view(records).substr(at + 4));
  }
}

std::uint32_t JournalRecordChecksum(std::string_view length_bytes, std::string_view payload) {
  // The CRC of the length bytes seeds that of the payload, which gives the CRC of both in a row
  // without joining them.
  return Mask(Crc32c(payload, Crc32c(length_bytes)));
}

void AppendJournalRecord(std::string& out, RecordWrite::Kind kind, std::string_view key,
                         std::string_view value) {
  const bool put = kind == RecordWrite::Kind::kPut;
  // Dropped before the length is computed, because DecodeJournalPayload refuses a delete with
  // value bytes.
  if (!put) value = {};
  // A put of "xyz" under "ab" has length 5 + 2 + 3 = 10 and takes 18 bytes with its header.
  const std::size_t length = kJournalPayloadHeadBytes + key.size() + value.size();
  const std::size_t start = out.size();
  // This may move the string's buffer, so `key` and `value` must not view `out`.
  out.reserve(start + kJournalRecordHeaderBytes + length);
  AppendJournalU32(out, 0);  // the checksum, filled in below
  AppendJournalU32(out, static_cast<std::uint32_t>(length));
  out += put ? kJournalPutKind : kJournalDeleteKind;
  AppendJournalU32(out, static_cast<std::uint32_t>(key.size()));
  out += key;
  out += value;
  // Viewed only after the last append; the loop below overwrites bytes in place and moves nothing.
  const std::string_view record = std::string_view(out).substr(start);
  const std::uint32_t checksum =
      JournalRecordChecksum(record.substr(4, 4), record.substr(kJournalRecordHeaderBytes));
  for (int i = 0; i < 4; ++i) out[start + i] = static_cast<char>((checksum >> (8 * i)) & 0xFF);
}

namespace {

// Appends a record around `payload`, which the caller has appended after 8 bytes left for the
// record's header at `start`.
void SealRecord(std::string& out, std::size_t start) {
  // Taken from what was appended, so the callers state no length: a mark comes to 13, a start to
  // 9, an end to 1.
  const std::size_t length = out.size() - start - kJournalRecordHeaderBytes;
  for (int i = 0; i < 4; ++i) {
    // Must be in place before the checksum is computed, which covers these four bytes.
    out[start + 4 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  }
  const std::string_view record = std::string_view(out).substr(start);
  const std::uint32_t checksum =
      JournalRecordChecksum(record.substr(4, 4), record.substr(kJournalRecordHeaderBytes));
  for (int i = 0; i < 4; ++i) out[start + i] = static_cast<char>((checksum >> (8 * i)) & 0xFF);
}

}  // namespace

void AppendJournalMark(std::string& out, const JournalMark& mark) {
  const std::size_t start = out.size();
  out.append(kJournalRecordHeaderBytes, '\0');
  out += kJournalMarkKind;
  AppendJournalU32(out, static_cast<std::uint32_t>(mark.set));
  // Low half first: write 7 of segment 3 has position 0x300000007, stored as 7 and then 3.
  AppendJournalU32(out, static_cast<std::uint32_t>(mark.position & 0xFFFFFFFFu));
  AppendJournalU32(out, static_cast<std::uint32_t>(mark.position >> 32));
  SealRecord(out, start);
}

void AppendJournalStart(std::string& out, std::uint64_t previous_bytes) {
  const std::size_t start = out.size();
  out.append(kJournalRecordHeaderBytes, '\0');
  out += kJournalStartKind;
  AppendJournalU32(out, static_cast<std::uint32_t>(previous_bytes & 0xFFFFFFFFu));
  AppendJournalU32(out, static_cast<std::uint32_t>(previous_bytes >> 32));
  SealRecord(out, start);
}

void AppendJournalEnd(std::string& out) {
  const std::size_t start = out.size();
  out.append(kJournalRecordHeaderBytes, '\0');
  out += kJournalEndKind;
  SealRecord(out, start);
}

std::optional<std::uint64_t> DecodeJournalStart(std::string_view payload) {
  // The exact size is tested first, which keeps payload[0] and the fixed offsets below in range,
  // even for an empty payload.
  if (payload.size() != kJournalStartPayloadBytes || payload[0] != kJournalStartKind) {
    return std::nullopt;
  }
  const std::uint64_t low = ReadJournalU32(payload.substr(1));
  const std::uint64_t high = ReadJournalU32(payload.substr(5));
  return (high << 32) | low;
}

std::optional<JournalMark> DecodeJournalMark(std::string_view payload) {
  if (payload.size() != kJournalMarkPayloadBytes || payload[0] != kJournalMarkKind) {
    return std::nullopt;
  }
  const std::uint32_t set = ReadJournalU32(payload.substr(1));
  // A larger value would not survive the cast to int. The segment's own number of sets is not
  // known here, so it is not compared.
  if (set > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) return std::nullopt;
  const std::uint64_t low = ReadJournalU32(payload.substr(5));
  const std::uint64_t high = ReadJournalU32(payload.substr(9));
  return JournalMark{.set = static_cast<int>(set), .position = (high << 32) | low};
}

std::optional<RecordWrite> DecodeJournalPayload(std::string_view payload) {
  if (payload.size() < kJournalPayloadHeadBytes) return std::nullopt;
  RecordWrite write;
  if (payload[0] == kJournalPutKind) {
    write.kind = RecordWrite::Kind::kPut;
  } else if (payload[0] == kJournalDeleteKind) {
    write.kind = RecordWrite::Kind::kDelete;
  } else {
    return std::nullopt;
  }
  const std::uint32_t key_length = ReadJournalU32(payload.substr(1));
  const std::string_view rest = payload.substr(kJournalPayloadHeadBytes);
  // Without this test substr would quietly shorten the key to what is there, and damage would pass
  // as a write. With 5 bytes left and a key length of 2, the value is the last 3. An empty key is
  // accepted.
  if (key_length > rest.size()) return std::nullopt;
  write.key = rest.substr(0, key_length);
  write.value = rest.substr(key_length);
  if (write.kind == RecordWrite::Kind::kDelete && !write.value.empty()) return std::nullopt;
  return write;
}

}  // namespace kv
