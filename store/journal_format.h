// The store's journal on disk: the names of its segment files, their header, and the records
// that hold each put and delete, with the rule that says where a segment's good part ends.
//
// Every put and delete is appended to the journal before it is answered; checkpoints bring the
// record files up to date later, and start-up replays the journal. The journal is a sequence
// of segment files in the data directory:
//
//   <data dir>/journal_<n>.log   segment n, n in decimal from 1, without sign or leading zeros
//   <data dir>/temp_journal.log  a segment made ahead of its use, header and zeros only, until
//                                it is renamed to the next segment's name (--sync always)
//   <data dir>/temp_journal_free.log
//                                a segment that went, kept to be made the next spare segment
//                                in place of zeros (--sync always)
//
// A segment file, byte by byte (all integers unsigned, little-endian):
//
//   offset  size  field
//   0       8     magic: the ASCII bytes "KVJRNL02" (numbered records), or "KVJRNL01" (plain
//                 records, as earlier servers wrote them; read, never written)
//   8       4     sets: the number of sets the segment's writes were placed under (>= 1)
//   12      4     CRC-32C of bytes 0..11
//   16            records, one after another to the end of the file, to an end record
//                 (numbered segments), or to a run of zero bytes that ends the file (the room
//                 of a segment made ahead)
//
// A record, byte by byte:
//
//   offset  size  field
//   0       4     checksum: CRC-32C of bytes 4..(8 + length - 1), that is the length field
//                 followed by the payload, masked: ((crc >> 15) | (crc << 17)) + 0xa282ead8
//                 (mod 2^32), so that a run of zero bytes never reads as a good record; in a
//                 numbered segment n, XORed with the segment's salt, (n * 0x9e3779b1) mod 2^32,
//                 which differs for every n below 2^32: a record of another segment never
//                 checks in it
//   4       4     length: the payload's size in bytes, at most kMaxJournalPayload
//   8       length payload, a write:
//                   0  1  kind: 'P' for a put, 'D' for a delete
//                   1  4  key length k, at most length - 5
//                   5  k  the key bytes
//                   5+k   the value bytes, the rest of the payload (none for a delete)
//                 or a checkpoint mark, of length 13 exactly:
//                   0  1  kind: 'C'
//                   1  4  set: a set of the segment's geometry
//                   5  8  position: the set's record file holds every write of the set up to
//                         and including the write at this position (below)
//                 or, as the first record of a segment only, its start, of length 9 exactly:
//                   0  1  kind: 'S'
//                   1  8  the bytes of segment n - 1 when segment n began; its good part
//                         ends there
//                 or, in a numbered segment only, its end, of length 1 exactly:
//                   0  1  kind: 'E'
//                 Every append to a numbered segment writes an end record after its records,
//                 where the next append begins. A spare segment may be the file of one that
//                 went (--sync always), whose bytes stand after the end record: they are no
//                 part of the segment, and the salt keeps its records from checking should a
//                 power cut keep an append's later bytes and lose its earlier ones.
//
// The position of a write is (segment number << 32) | i, where i counts the writes (not the
// marks) of its segment from 1: positions grow along the journal. A mark is written only once
// the record file and the directory that names it are flushed, so replay may skip the set's
// writes up to it; a mark that is lost only makes replay make those writes again, which the
// file already holds. Without marks, a replay after a crash would make again writes whose
// lines another program has since changed in the file.
//
// The start record lets replay tell a segment that lost its end from one that ended there:
// segment n - 1 need not be flushed before segment n begins, and a power cut may keep bytes of
// segment n and lose the last ones of segment n - 1 (or its last size, which leaves it
// shorter but whole). Then segment n and the segments after it are not replayed, so that what
// survives is the journal up to some point. Without a start record (the first segment a
// server made, or a segment of a journal written without them), damage in a segment ends the
// journal there.
//
// The good part of a segment: a segment whose header is shorter than 16 bytes, or whose magic,
// header checksum or sets (0, or more than an int holds) is wrong, has no good part. Else
// the good part is the header and the records after it up to a good end record, which ends
// it with nothing dropped whatever follows, or up to the first record that
//   - runs past the end of the file (its 8 header bytes, or its payload),
//   - has a length over kMaxJournalPayload,
//   - has a checksum that does not match, or
//   - has a malformed payload (under 5 bytes, an unknown kind, a key length beyond the
//     payload, a delete with value bytes, a mark, start or end of another length, a start
//     that is not the first record, an end in a plain segment).
// That record and everything after it in the segment are dropped: they are what a write cut
// short by a crash leaves, or damage, and no whole write that was answered stands after them.
// Where only zero bytes follow the good part to the end of the file, nothing is dropped: that
// is the room of a segment made ahead, not yet written.
#ifndef KV_STORE_JOURNAL_FORMAT_H_
#define KV_STORE_JOURNAL_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/record_store.h"

#include "base/directory.h"

namespace kv {

inline constexpr std::string_view kJournalFilePrefix = "journal_";
inline constexpr std::string_view kJournalFileSuffix = ".log";
inline constexpr std::string_view kJournalMagic = "KVJRNL02";
inline constexpr std::string_view kJournalPlainMagic = "KVJRNL01";
inline constexpr std::string_view kJournalSpareName = "temp_journal.log";
inline constexpr std::string_view kJournalFreeName = "temp_journal_free.log";

inline constexpr std::size_t kJournalHeaderBytes = 16;
inline constexpr std::size_t kJournalRecordHeaderBytes = 8;
// The kind byte and the key length that open every payload.
inline constexpr std::size_t kJournalPayloadHeadBytes = 5;

// The longest payload: the kind byte, the key length, and a key and a value of up to
// kMaxRecordLine bytes each. No write the store is given is longer (the server refuses keys
// and values longer than a record line can hold), so a longer length is damage; the bound
// also caps what a reader holds in memory for one record.
inline constexpr std::size_t kMaxJournalPayload = kJournalPayloadHeadBytes + 2 * kMaxRecordLine;

inline constexpr char kJournalPutKind = 'P';
inline constexpr char kJournalDeleteKind = 'D';
inline constexpr char kJournalMarkKind = 'C';
inline constexpr std::size_t kJournalMarkPayloadBytes = 13;
inline constexpr char kJournalStartKind = 'S';
inline constexpr std::size_t kJournalStartPayloadBytes = 9;
inline constexpr char kJournalEndKind = 'E';
inline constexpr std::size_t kJournalEndPayloadBytes = 1;
inline constexpr std::size_t kJournalEndBytes = kJournalRecordHeaderBytes + kJournalEndPayloadBytes;

// The two formats of a segment (above): numbered, which this server writes, and plain.
enum class JournalFormat { kNumbered, kPlain };

// What a good header says.
struct JournalHeader {
  int sets = 0;
  JournalFormat format = JournalFormat::kNumbered;
};

// A checkpoint mark: `set`'s record file holds its writes up to `position`.
struct JournalMark {
  int set = 0;
  std::uint64_t position = 0;
};

// The position of the `index`-th write (from 1) of segment `segment`.
constexpr std::uint64_t JournalPosition(std::uint64_t segment, std::uint64_t index) {
  return (segment << 32) | index;
}

// The name (without directory) of segment `number`: "journal_<number>.log".
// REQUIRES: number >= 1.
std::string JournalSegmentName(std::uint64_t number);

// The number of the segment whose name (without directory) is `name`: "journal_", the number in
// decimal from 1 without sign or leading zeros, that fits in 64 bits, then ".log", and nothing
// else. nullopt for any other name.
std::optional<std::uint64_t> JournalSegmentNumber(std::string_view name);

// The numbers of the segments that stand in `dir` (any entry with the name of one), in
// ascending order. nullopt, with errno set, if the directory cannot be listed (ENOENT if there
// is none).
std::optional<std::vector<std::uint64_t>> ListJournalSegments(const Directory& dir);

// Appends the 16 header bytes of a segment of `format` whose writes are placed under `sets`
// sets. REQUIRES: sets >= 1.
void AppendJournalHeader(std::string& out, int sets,
                         JournalFormat format = JournalFormat::kNumbered);

// What the first 16 bytes of a segment, `header`, say; nullopt if they are not a good header
// (too few bytes, wrong magic, checksum or sets).
std::optional<JournalHeader> ParseJournalHeader(std::string_view header);

// The salt of the records of segment `number` in `format` (0 for a plain segment): a
// record's checksum field is JournalRecordChecksum(...) ^ salt.
std::uint32_t JournalSalt(JournalFormat format, std::uint64_t number);

// XORs the checksum field of each of `records` (whole encoded records, one after another)
// with `salt`. REQUIRES: their length fields are right.
void SaltJournalRecords(std::string& records, std::uint32_t salt);

// Appends an end record (unsalted, as every Append* here writes).
void AppendJournalEnd(std::string& out);

// Appends one encoded record of a put of `value` under `key`, or of a delete of `key` (whose
// `value` is not written). REQUIRES: the payload, 5 + key.size() + the value's size, is at
// most kMaxJournalPayload.
void AppendJournalRecord(std::string& out, RecordWrite::Kind kind, std::string_view key,
                         std::string_view value);

// Appends one encoded checkpoint mark.
void AppendJournalMark(std::string& out, const JournalMark& mark);

// The mark that a payload of kind 'C' holds; nullopt if it is malformed.
std::optional<JournalMark> DecodeJournalMark(std::string_view payload);

// Appends the start record of a segment begun when the segment before it held
// `previous_bytes`.
void AppendJournalStart(std::string& out, std::uint64_t previous_bytes);

// The bytes of the segment before that a payload of kind 'S' holds; nullopt if it is malformed.
std::optional<std::uint64_t> DecodeJournalStart(std::string_view payload);

// The checksum field of a record whose length field holds `length_bytes` and whose payload is
// `payload`.
std::uint32_t JournalRecordChecksum(std::string_view length_bytes, std::string_view payload);

// The write that a payload holds, its key and value viewing `payload`; nullopt if the payload is
// malformed.
std::optional<RecordWrite> DecodeJournalPayload(std::string_view payload);

// Little-endian 32-bit fields of the journal.
void AppendJournalU32(std::string& out, std::uint32_t value);
// REQUIRES: bytes.size() >= 4; reads the first four.
std::uint32_t ReadJournalU32(std::string_view bytes);

}  // namespace kv

#endif  // KV_STORE_JOURNAL_FORMAT_H_
