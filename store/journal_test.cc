// Tests of the journal: its bytes on disk, writes read back as written, segments cut at every
// length or damaged at every byte read back only to the damage, appends that fail leave the
// segment as it was, numbered segments that read none of the records of the segment whose file
// they reuse, the names of segment files, and the order in which segments go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/crc32c.h"
#include "base/fault_file_system.h"
#include "base/file_system.h"
#include "store/journal.h"
#include "store/journal_format.h"
#include "store/journal_reader.h"
#include "store/journal_writer.h"
#include "store/test_data_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing_support::DataDir;
using testing_support::ReadFile;
using testing_support::WriteFile;
using Kind = RecordWrite::Kind;

// A write that owns its bytes.
struct Write {
  Kind kind = Kind::kPut;
  std::string key;
  std::string value;
  bool operator==(const Write&) const = default;
};

void PrintTo(const Write& write, std::ostream* os) {
  *os << (write.kind == Kind::kPut ? "put " : "delete ") << testing::PrintToString(write.key);
  if (write.kind == Kind::kPut) {
    *os << " = "
        << (write.value.size() > 40 ? std::to_string(write.value.size()) + " bytes"
                                    : testing::PrintToString(write.value));
  }
}

Write Put(std::string key, std::string value) {
  return {Kind::kPut, std::move(key), std::move(value)};
}
Write Delete(std::string key) { return {Kind::kDelete, std::move(key), ""}; }

std::string Record(const Write& write) {
  std::string out;
  AppendJournalRecord(out, write.kind, write.key, write.value);
  return out;
}

// Segments laid out by hand are plain unless asked: their records are unsalted.
std::string Header(int sets, JournalFormat format = JournalFormat::kPlain) {
  std::string out;
  AppendJournalHeader(out, sets, format);
  return out;
}

// `records` as the writer of numbered segment `number` leaves them: salted for it, and an end
// record after them.
std::string Appended(std::string records, std::uint64_t number) {
  AppendJournalEnd(records);
  SaltJournalRecords(records, JournalSalt(JournalFormat::kNumbered, number));
  return records;
}

// A record whose checksum matches whatever its payload is.
std::string RecordOfPayload(std::string_view payload) {
  std::string length;
  AppendJournalU32(length, static_cast<std::uint32_t>(payload.size()));
  std::string out;
  AppendJournalU32(out, JournalRecordChecksum(length, payload));
  out += length;
  out += payload;
  return out;
}

std::string Le32(std::uint32_t value) {
  std::string out;
  AppendJournalU32(out, value);
  return out;
}

// A data directory and the reading of its segments.
class JournalTest : public testing::Test {
 protected:
  std::string dir() const { return data_.data().string(); }
  fs::path SegmentPath(std::uint64_t number) const {
    return data_.data() / JournalSegmentName(number);
  }

  // Reads segment `number`, expecting the read to succeed, into `writes` and `read`.
  void Read(std::uint64_t number, std::vector<Write>& writes, JournalSegmentRead& read,
            std::size_t block = kJournalReadBlock) {
    writes.clear();
    const std::optional<JournalSegmentRead> result = ReadJournalSegment(
        dir(), number,
        [&](const RecordWrite& write) {
          writes.push_back({write.kind, std::string(write.key), std::string(write.value)});
        },
        block);
    ASSERT_TRUE(result.has_value()) << std::strerror(errno);
    read = *result;
  }

  // A journal of one set in segments of the smallest size, through `faulty` (which must be the
  // current file system), whose free space it is made for.
  std::unique_ptr<Journal> OpenWithSmallSegments(FaultFileSystem& faulty, SyncMode sync) {
    faulty.SetFreeSpace(std::uint64_t{1} << 20);
    std::unique_ptr<Journal> journal = Journal::Open(dir(), 1, sync, 1);
    faulty.SetFreeSpace(std::nullopt);
    return journal;
  }

  DataDir data_;
};

// ---------------------------------------------------------------------------------------
// The bytes on disk.

TEST(JournalFormatTest, HeaderBytes) {
  for (const auto& [format, magic] : {std::pair{JournalFormat::kPlain, "KVJRNL01"},
                                      std::pair{JournalFormat::kNumbered, "KVJRNL02"}}) {
    SCOPED_TRACE(magic);
    const std::string header = Header(7, format);
    ASSERT_EQ(header.size(), kJournalHeaderBytes);
    EXPECT_EQ(header.substr(0, 12), std::string(magic) + std::string("\x07\0\0\0", 4));
    const std::uint32_t crc = Crc32c(header.substr(0, 12));
    EXPECT_EQ(header.substr(12), Le32(crc));
    const std::optional<JournalHeader> parsed = ParseJournalHeader(header);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->sets, 7);
    EXPECT_EQ(parsed->format, format);
    EXPECT_EQ(ParseJournalHeader(Header(std::numeric_limits<int>::max(), format))->sets,
              std::numeric_limits<int>::max());
  }
}

// A record of one segment must not check in another that reuses its file, whatever the two
// numbers; a plain segment's records are unsalted.
TEST(JournalFormatTest, SaltsDifferFromSegmentToSegment) {
  EXPECT_EQ(JournalSalt(JournalFormat::kPlain, 5), 0u);
  std::set<std::uint32_t> salts;
  for (std::uint64_t number = 1; number <= 100000; ++number) {
    salts.insert(JournalSalt(JournalFormat::kNumbered, number));
  }
  EXPECT_EQ(salts.size(), 100000u);
  EXPECT_EQ(salts.count(0), 0u);
}

TEST(JournalFormatTest, RecordBytes) {
  const std::string put = Record(Put("key", "value"));
  const std::string payload = std::string("P\x03\0\0\0", 5) + "keyvalue";
  const std::string length = Le32(13);
  const std::uint32_t crc = Crc32c(payload, Crc32c(length));
  const std::uint32_t masked = ((crc >> 15) | (crc << 17)) + 0xa282ead8u;
  EXPECT_EQ(put, Le32(masked) + length + payload);

  // A delete writes no value, whatever value it is given.
  std::string del;
  AppendJournalRecord(del, Kind::kDelete, "key", "ignored");
  EXPECT_EQ(del.substr(4), Le32(8) + std::string("D\x03\0\0\0key", 8));
}

TEST(JournalFormatTest, AppendsAfterWhatIsThere) {
  std::string out = "before";
  AppendJournalRecord(out, Kind::kPut, "k", "v");
  EXPECT_EQ(out, "before" + Record(Put("k", "v")));
}

// A file system may leave zeros where a crash cut a write; they must not read as a record.
TEST(JournalFormatTest, ZerosNeverCheck) {
  EXPECT_NE(JournalRecordChecksum(std::string(4, '\0'), ""), 0u);
  for (std::size_t length = 0; length <= 64; ++length) {
    EXPECT_NE(JournalRecordChecksum(Le32(length), std::string(length, '\0')), 0u) << length;
  }
}

struct PayloadCase {
  std::string name;
  std::string payload;
  std::optional<Write> write;  // none: malformed
};

void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }

class JournalPayloadTest : public testing::TestWithParam<PayloadCase> {};

TEST_P(JournalPayloadTest, Decodes) {
  const PayloadCase& c = GetParam();
  const std::optional<RecordWrite> write = DecodeJournalPayload(c.payload);
  ASSERT_EQ(write.has_value(), c.write.has_value());
  if (!write) return;
  EXPECT_EQ((Write{write->kind, std::string(write->key), std::string(write->value)}), *c.write);
}

INSTANTIATE_TEST_SUITE_P(Payloads, JournalPayloadTest,
                         testing::ValuesIn(std::vector<PayloadCase>{
                             {"Put", std::string("P\x01\0\0\0kv", 7), Put("k", "v")},
                             {"PutOfEmptyKeyAndValue", std::string("P\0\0\0\0", 5), Put("", "")},
                             {"Delete", std::string("D\x01\0\0\0k", 6), Delete("k")},
                             {"KeyLengthIsLittleEndian",
                              std::string("P\x01\x01\0\0", 5) + std::string(257, 'k'),
                              Put(std::string(257, 'k'), "")},
                             {"Empty", "", std::nullopt},
                             {"ShorterThanItsHead", std::string("P\0\0\0", 4), std::nullopt},
                             {"UnknownKind", std::string("p\x01\0\0\0kv", 7), std::nullopt},
                             {"KeyBeyondPayload", std::string("P\x03\0\0\0kv", 7), std::nullopt},
                             {"HugeKeyLength", std::string("P\xff\xff\xff\xffkv", 7), std::nullopt},
                             {"DeleteWithValue", std::string("D\x01\0\0\0kv", 7), std::nullopt},
                         }),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Writing and reading back.

// Random writes of every kind, with bytes that matter to text formats.
std::vector<Write> ManyWrites(int count) {
  std::mt19937 random(7);
  std::vector<Write> writes;
  for (int i = 0; i < count; ++i) {
    std::string key(random() % 20, '\0');
    for (char& c : key) c = static_cast<char>(random());
    if (random() % 4 == 0) {
      writes.push_back(Delete(key));
      continue;
    }
    std::string value(random() % 300, '\0');
    for (char& c : value) c = static_cast<char>(random());
    writes.push_back(Put(key, value));
  }
  return writes;
}

std::vector<Write> EdgeWrites() {
  return {
      Put("key", "value"),
      Put("empty", ""),
      Put("", "empty key"),
      Put(std::string("a\0b\n,c", 6), std::string("\0\n,\r\xff", 5)),
      Delete("key"),
      Delete(""),
      Put(std::string(256, 'k'), std::string(262144, 'v')),
      Put("after the long one", "v"),
      Put(std::string(kMaxRecordLine, 'K'), std::string(kMaxRecordLine, 'V')),  // the limit
      Delete("last"),
  };
}

class JournalRoundTripTest : public JournalTest, public testing::WithParamInterface<std::size_t> {};

TEST_P(JournalRoundTripTest, ReadsBackEveryWriteInOrder) {
  std::vector<Write> writes = EdgeWrites();
  for (Write& write : ManyWrites(3000)) writes.push_back(std::move(write));

  std::optional<JournalWriter> made = JournalWriter::Create(dir(), 3, 8, 1 << 20);
  ASSERT_TRUE(made.has_value()) << std::strerror(errno);
  JournalWriter writer = std::move(*made);
  EXPECT_EQ(writer.number(), 3u);
  EXPECT_EQ(writer.name(), SegmentPath(3).filename().string());
  EXPECT_EQ(writer.size(), kJournalHeaderBytes);
  // Batches of 1, 2, 3, ... records, each one append.
  std::size_t next = 0;
  for (std::size_t batch = 1; next < writes.size(); ++batch) {
    std::string records;
    for (std::size_t i = 0; i < batch && next < writes.size(); ++i, ++next) {
      AppendJournalRecord(records, writes[next].kind, writes[next].key, writes[next].value);
    }
    const std::uint64_t before = writer.size();
    ASSERT_TRUE(writer.Append(records)) << std::strerror(errno);
    EXPECT_EQ(writer.size(), before + records.size());
  }
  ASSERT_TRUE(writer.Sync()) << std::strerror(errno);
  EXPECT_EQ(fs::file_size(SegmentPath(3)), writer.size() + kJournalEndBytes) << "the end record";

  std::vector<Write> read_writes;
  JournalSegmentRead read;
  ASSERT_NO_FATAL_FAILURE(Read(3, read_writes, read, GetParam()));
  ASSERT_EQ(read_writes.size(), writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) ASSERT_EQ(read_writes[i], writes[i]) << i;
  EXPECT_EQ(read.number, 3u);
  EXPECT_EQ(read.path, SegmentPath(3).string());
  EXPECT_EQ(read.sets, 8);
  EXPECT_EQ(read.records, writes.size());
  EXPECT_EQ(read.good_bytes, writer.size());
  EXPECT_EQ(read.file_bytes, writer.size() + kJournalEndBytes);
  EXPECT_EQ(read.dropped, "");
}

// Blocks smaller than a record header, than most records, and the default.
INSTANTIATE_TEST_SUITE_P(Blocks, JournalRoundTripTest,
                         testing::Values(1, 5, 4096, kJournalReadBlock));

TEST_F(JournalTest, HeaderOnlySegmentIsWhole) {
  ASSERT_TRUE(JournalWriter::Create(dir(), 1, 1, 0).has_value()) << std::strerror(errno);
  std::vector<Write> writes;
  JournalSegmentRead read;
  ASSERT_NO_FATAL_FAILURE(Read(1, writes, read));
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(read.sets, 1);
  EXPECT_EQ(read.good_bytes, kJournalHeaderBytes);
  EXPECT_EQ(read.file_bytes, kJournalHeaderBytes);
  EXPECT_EQ(read.dropped, "");
}

TEST_F(JournalTest, CreateReplacesWhatStoodAtTheName) {
  WriteFile(SegmentPath(2), Header(4) + Record(Put("stale", "record")));
  const std::optional<JournalWriter> writer = JournalWriter::Create(dir(), 2, 5, 4096);
  ASSERT_TRUE(writer.has_value()) << std::strerror(errno);
  // The room is reserved beyond the end: the file holds the header only.
  EXPECT_EQ(ReadFile(SegmentPath(2)), Header(5, JournalFormat::kNumbered));
}

TEST_F(JournalTest, CreateInAMissingDirectoryFails) {
  errno = 0;
  EXPECT_FALSE(JournalWriter::Create(dir() + "/missing", 1, 1, 0).has_value());
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(JournalTest, CreateRefusesNumberZeroAndNoSets) {
  for (const auto& [number, sets] : {std::pair<std::uint64_t, int>{0, 1}, {1, 0}, {1, -1}}) {
    errno = 0;
    EXPECT_FALSE(JournalWriter::Create(dir(), number, sets, 0).has_value())
        << number << " " << sets;
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_TRUE(ListJournalSegments(dir())->empty());
  EXPECT_FALSE(fs::exists(data_.data() / "journal_0.log"));
}

TEST_F(JournalTest, ReadOfAMissingSegmentFails) {
  errno = 0;
  EXPECT_FALSE(ReadJournalSegment(dir(), 9, [](const RecordWrite&) {}).has_value());
  EXPECT_EQ(errno, ENOENT);
}

// ---------------------------------------------------------------------------------------
// Segments cut short and damaged: the writes before the damage are read, none after.

// A few records of different sizes, one of them longer than the small read block.
std::vector<Write> SmallJournal() {
  return {Put("a", "1"), Delete("a"), Put("key", std::string(40, 'v')), Put("", ""),
          Put("last", "x")};
}

struct Layout {
  std::string bytes;
  std::vector<std::size_t> ends;  // of the header, then of each record (not the end record)
};

// Segment 1 as its writer leaves it: a numbered one ends with an end record.
Layout LayOut(const std::vector<Write>& writes, JournalFormat format) {
  Layout layout{Header(3, format), {kJournalHeaderBytes}};
  std::string records;
  for (const Write& write : writes) {
    records += Record(write);
    layout.ends.push_back(kJournalHeaderBytes + records.size());
  }
  layout.bytes += format == JournalFormat::kNumbered ? Appended(records, 1) : records;
  return layout;
}

// Read blocks, and the segment's format.
class JournalCutTest : public JournalTest,
                       public testing::WithParamInterface<std::tuple<std::size_t, JournalFormat>> {
 protected:
  std::size_t block() const { return std::get<0>(GetParam()); }
  JournalFormat format() const { return std::get<1>(GetParam()); }
};

TEST_P(JournalCutTest, CutAtEveryLengthReadsTheWholeRecordsBeforeIt) {
  const std::vector<Write> all = SmallJournal();
  const Layout layout = LayOut(all, format());
  for (std::size_t cut = 0; cut <= layout.bytes.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const std::string bytes = layout.bytes.substr(0, cut);
    WriteFile(SegmentPath(1), bytes);
    std::vector<Write> writes;
    JournalSegmentRead read;
    ASSERT_NO_FATAL_FAILURE(Read(1, writes, read, block()));

    // Whole records: those whose end is at or before the cut. A whole end record ends the good
    // part as the end of the file does.
    std::size_t whole = 0;
    while (whole < all.size() && layout.ends[whole + 1] <= cut) ++whole;
    const bool header = cut >= kJournalHeaderBytes;
    const std::size_t good = header ? layout.ends[whole] : 0;
    const bool boundary = header && (good == cut || cut == layout.bytes.size());
    EXPECT_EQ(writes, std::vector<Write>(all.begin(), all.begin() + whole));
    EXPECT_EQ(read.records, whole);
    EXPECT_EQ(read.sets, header ? 3 : 0);
    EXPECT_EQ(read.good_bytes, good);
    EXPECT_EQ(read.file_bytes, cut);
    EXPECT_EQ(read.dropped.empty(), boundary) << read.dropped;
    if (!boundary) {
      const std::string reason = header ? "record cut short" : "header cut short";
      EXPECT_EQ(read.dropped, "journal_1.log: " + std::to_string(cut - good) +
                                  " bytes dropped from offset " + std::to_string(good) + " (" +
                                  reason + ")");
    }
    EXPECT_EQ(ReadFile(SegmentPath(1)), bytes) << "reading changed the file";
  }
}

TEST_P(JournalCutTest, DamageAtEveryByteEndsTheGoodPartBeforeIt) {
  const std::vector<Write> all = SmallJournal();
  const Layout layout = LayOut(all, format());
  for (const unsigned char flip : {0x01, 0x80, 0xFF}) {
    for (std::size_t at = 0; at < layout.bytes.size(); ++at) {
      SCOPED_TRACE("byte " + std::to_string(at) + " ^ " + std::to_string(flip));
      std::string bytes = layout.bytes;
      bytes[at] = static_cast<char>(bytes[at] ^ flip);
      WriteFile(SegmentPath(1), bytes);
      std::vector<Write> writes;
      JournalSegmentRead read;
      ASSERT_NO_FATAL_FAILURE(Read(1, writes, read, block()));

      // The damaged record: the first whose end is past the damaged byte (the end record, past
      // the last).
      std::size_t damaged = 0;
      while (damaged < layout.ends.size() && layout.ends[damaged] <= at) ++damaged;
      const bool header = damaged == 0;
      const std::size_t before = header ? 0 : damaged - 1;
      EXPECT_EQ(writes, std::vector<Write>(all.begin(), all.begin() + before));
      EXPECT_EQ(read.sets, header ? 0 : 3);
      EXPECT_EQ(read.good_bytes, header ? 0 : layout.ends[damaged - 1]);
      EXPECT_EQ(read.file_bytes, bytes.size());
      EXPECT_FALSE(read.dropped.empty());
      if (header) {
        EXPECT_NE(read.dropped.find("(bad header)"), std::string::npos) << read.dropped;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Blocks, JournalCutTest,
                         testing::Combine(testing::Values(3, kJournalReadBlock),
                                          testing::Values(JournalFormat::kPlain,
                                                          JournalFormat::kNumbered)));

struct BadRecordCase {
  std::string name;
  std::string record;  // follows a good put and is followed by another
  std::string reason;
};

void PrintTo(const BadRecordCase& c, std::ostream* os) { *os << c.name; }

class JournalBadRecordTest : public JournalTest,
                             public testing::WithParamInterface<BadRecordCase> {};

TEST_P(JournalBadRecordTest, EndsTheGoodPart) {
  const BadRecordCase& c = GetParam();
  const std::string first = Record(Put("first", "1"));
  const std::string bytes = Header(2) + first + c.record + Record(Put("after", "2"));
  WriteFile(SegmentPath(4), bytes);
  std::vector<Write> writes;
  JournalSegmentRead read;
  ASSERT_NO_FATAL_FAILURE(Read(4, writes, read));
  EXPECT_EQ(writes, std::vector<Write>{Put("first", "1")});
  const std::size_t good = kJournalHeaderBytes + first.size();
  EXPECT_EQ(read.good_bytes, good);
  EXPECT_EQ(read.dropped, "journal_4.log: " + std::to_string(bytes.size() - good) +
                              " bytes dropped from offset " + std::to_string(good) + " (" +
                              c.reason + ")");
}

std::string OverLimit() {
  // Its payload is not in the file: the length alone condemns it.
  std::string record = Le32(0) + Le32(kMaxJournalPayload + 1) + "P";
  return record;
}

std::string WrongChecksum() {
  std::string record = Record(Put("k", "v"));
  record[0] = static_cast<char>(record[0] ^ 1);
  return record;
}

INSTANTIATE_TEST_SUITE_P(
    Records, JournalBadRecordTest,
    testing::ValuesIn(std::vector<BadRecordCase>{
        {"ChecksumMismatch", WrongChecksum(), "checksum mismatch"},
        {"Zeros", std::string(64, '\0'), "checksum mismatch"},
        {"LengthOverTheLimit", OverLimit(), "record too long"},
        {"UnknownKind", RecordOfPayload(std::string("X\x01\0\0\0kv", 7)), "malformed record"},
        {"KeyBeyondPayload", RecordOfPayload(std::string("P\x09\0\0\0kv", 7)), "malformed record"},
        {"DeleteWithValue", RecordOfPayload(std::string("D\x01\0\0\0kv", 7)), "malformed record"},
        {"PayloadShorterThanItsHead", RecordOfPayload("P"), "malformed record"},
        {"EmptyPayload", RecordOfPayload(""), "malformed record"},
    }),
    [](const auto& info) { return info.param.name; });

// The longest payload the limit allows is read.
TEST_F(JournalTest, PayloadAtTheLimitIsRead) {
  const std::string key(100, 'k');
  const std::string value(kMaxJournalPayload - kJournalPayloadHeadBytes - key.size(), 'v');
  const std::string record = Record(Put(key, value));
  ASSERT_EQ(record.size(), kJournalRecordHeaderBytes + kMaxJournalPayload);
  WriteFile(SegmentPath(1), Header(1) + record);
  std::vector<Write> writes;
  JournalSegmentRead read;
  ASSERT_NO_FATAL_FAILURE(Read(1, writes, read, 7));
  EXPECT_EQ(writes, std::vector<Write>{Put(key, value)});
  EXPECT_EQ(read.dropped, "");
}

struct HeaderCase {
  std::string name;
  std::string header;
  std::string reason;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class JournalHeaderTest : public JournalTest, public testing::WithParamInterface<HeaderCase> {};

TEST_P(JournalHeaderTest, DropsTheWholeSegment) {
  const HeaderCase& c = GetParam();
  const std::string bytes = c.header + Record(Put("k", "v"));
  WriteFile(SegmentPath(1), bytes);
  std::vector<Write> writes;
  JournalSegmentRead read;
  ASSERT_NO_FATAL_FAILURE(Read(1, writes, read));
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(read.records, 0u);
  EXPECT_EQ(read.sets, 0);
  EXPECT_EQ(read.good_bytes, 0u);
  EXPECT_EQ(read.file_bytes, bytes.size());
  EXPECT_EQ(read.dropped, "journal_1.log: " + std::to_string(bytes.size()) +
                              " bytes dropped from offset 0 (" + c.reason + ")");
}

// A header with the given magic and sets and a checksum that matches them.
std::string HeaderOf(std::string_view magic, std::uint32_t sets) {
  std::string header(magic);
  header += Le32(sets);
  header += Le32(Crc32c(header));
  return header;
}

INSTANTIATE_TEST_SUITE_P(
    Headers, JournalHeaderTest,
    testing::ValuesIn(std::vector<HeaderCase>{
        {"WrongMagic", HeaderOf("KVJRNL03", 1), "bad header"},
        {"NoSets", HeaderOf("KVJRNL01", 0), "bad header"},
        {"MoreSetsThanAnIntHolds", HeaderOf("KVJRNL01", 0x80000000u), "bad header"},
        {"WrongChecksum", HeaderOf("KVJRNL01", 1).substr(0, 12) + Le32(0), "bad header"},
        {"ARecordWithoutHeader", Record(Put("a key", "a value")), "bad header"},
    }),
    [](const auto& info) { return info.param.name; });

TEST_F(JournalTest, EmptyFileHasAHeaderCutShort) {
  WriteFile(SegmentPath(1), "");
  std::vector<Write> writes;
  JournalSegmentRead read;
  ASSERT_NO_FATAL_FAILURE(Read(1, writes, read));
  EXPECT_EQ(read.sets, 0);
  EXPECT_EQ(read.dropped, "journal_1.log: 0 bytes dropped from offset 0 (header cut short)");
}

// ---------------------------------------------------------------------------------------
// A failed append leaves the segment as it was.

// The child process runs with a file size limit just past the segment's end, so the append
// writes part of its records and then fails (EFBIG); SIGXFSZ is ignored so that it does not
// end the child. Its exit code says which check failed.
TEST_F(JournalTest, FailedAppendCutsTheFileBack) {
  std::optional<JournalWriter> writer = JournalWriter::Create(dir(), 1, 1, 0);
  ASSERT_TRUE(writer.has_value()) << std::strerror(errno);
  const std::string first = Record(Put("first", "1"));
  ASSERT_TRUE(writer->Append(first));
  const std::uint64_t before = writer->size();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{before + 1000, before + 1000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
    std::string records;
    for (int i = 0; i < 100; ++i) AppendJournalRecord(records, Kind::kPut, "big", "0123456789");
    AppendJournalRecord(records, Kind::kPut, "big", std::string(4000, 'v'));
    if (writer->Append(records)) ::_exit(11);
    if (errno != EFBIG) ::_exit(12);
    if (writer->size() != before) ::_exit(13);
    struct stat st;
    if (::stat(SegmentPath(writer->number()).c_str(), &st) != 0 ||
        static_cast<std::uint64_t>(st.st_size) != before) {
      ::_exit(14);
    }
    // The writer goes on at the end it had.
    if (!writer->Append(Record(Put("second", "2")))) ::_exit(15);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child's check " << WEXITSTATUS(status) << " failed";

  // The end record of the first append was cut off with the failed one.
  EXPECT_EQ(ReadFile(SegmentPath(1)),
            Header(1, JournalFormat::kNumbered) + Appended(first + Record(Put("second", "2")), 1));
}

// ---------------------------------------------------------------------------------------
// Numbered segments: records salted for their segment, an end record after each append.

// A numbered segment's bytes after the header, and what reading them as segment 1 finds.
struct NumberedCase {
  std::string name;
  std::string records;
  std::vector<Write> writes;
  std::string dropped;  // the reason, or empty
};

void PrintTo(const NumberedCase& c, std::ostream* os) { *os << c.name; }

class JournalNumberedTest : public JournalTest, public testing::WithParamInterface<NumberedCase> {};

TEST_P(JournalNumberedTest, Reads) {
  const NumberedCase& c = GetParam();
  WriteFile(SegmentPath(1), Header(2, JournalFormat::kNumbered) + c.records);
  std::vector<Write> writes;
  JournalSegmentRead read;
  ASSERT_NO_FATAL_FAILURE(Read(1, writes, read, 3));
  EXPECT_EQ(writes, c.writes);
  EXPECT_EQ(read.file_bytes, kJournalHeaderBytes + c.records.size());
  if (c.dropped.empty()) {
    EXPECT_EQ(read.dropped, "");
  } else {
    EXPECT_NE(read.dropped.find("(" + c.dropped + ")"), std::string::npos) << read.dropped;
  }
}

std::vector<NumberedCase> NumberedCases() {
  const std::string two = Record(Put("a", "1")) + Record(Delete("b"));
  const std::vector<Write> both{Put("a", "1"), Delete("b")};
  // What a segment that went leaves in the file of the spare made of it.
  const std::string older = Appended(Record(Put("old", "x")) + Record(Put("older", "y")), 9);
  std::string end_too_long = RecordOfPayload("EE");
  SaltJournalRecords(end_too_long, JournalSalt(JournalFormat::kNumbered, 1));
  return {
      {"EndRecordEndsItWithNothingDropped", Appended(two, 1) + older + "garbage", both, ""},
      {"AnEndRecordAloneIsAnEmptySegment", Appended("", 1) + older, {}, ""},
      {"WithoutEndRecordTheFileEndsIt", Appended(two, 1).substr(0, two.size()), both, ""},
      {"RecordsOfAnotherSegmentDoNotCheck", Appended(two, 2), {}, "checksum mismatch"},
      {"UnsaltedRecordsDoNotCheck", two, {}, "checksum mismatch"},
      {"EndRecordOfAnotherLength", Appended(two, 1).substr(0, two.size()) + end_too_long, both,
       "malformed record"},
  };
}

INSTANTIATE_TEST_SUITE_P(Segments, JournalNumberedTest, testing::ValuesIn(NumberedCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(JournalTest, APlainSegmentHasNoEndRecord) {
  std::string end;
  AppendJournalEnd(end);
  WriteFile(SegmentPath(1), Header(1) + Record(Put("a", "1")) + end + Record(Put("b", "2")));
  std::vector<Write> writes;
  JournalSegmentRead read;
  ASSERT_NO_FATAL_FAILURE(Read(1, writes, read));
  EXPECT_EQ(writes, std::vector<Write>{Put("a", "1")});
  EXPECT_NE(read.dropped.find("(malformed record)"), std::string::npos) << read.dropped;
}

ino_t InodeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// A segment that went becomes a spare in place: its file and its size, and none of its records
// read in the segment the spare becomes, before its first append or after.
TEST_F(JournalTest, RecycledSegmentReadsOnlyItsNewRecords) {
  std::optional<JournalWriter> old = JournalWriter::Create(dir(), 4, 2, 0);
  ASSERT_TRUE(old.has_value()) << std::strerror(errno);
  std::string many;
  for (int i = 0; i < 200; ++i) {
    AppendJournalRecord(many, Kind::kPut, "old" + std::to_string(i), std::string(100, 'v'));
  }
  ASSERT_TRUE(old->Append(many));
  old.reset();
  const ino_t inode = InodeOf(SegmentPath(4));
  const std::uint64_t bytes = fs::file_size(SegmentPath(4));

  std::optional<JournalWriter> spare =
      JournalWriter::Recycle(dir(), JournalSegmentName(4), std::string(kJournalSpareName), 2);
  ASSERT_TRUE(spare.has_value()) << std::strerror(errno);
  EXPECT_FALSE(fs::exists(SegmentPath(4)));
  EXPECT_EQ(spare->size(), kJournalHeaderBytes);
  EXPECT_EQ(spare->capacity(), bytes);
  ASSERT_TRUE(spare->TakeName(9));
  EXPECT_EQ(InodeOf(SegmentPath(9)), inode);
  std::vector<Write> writes;
  JournalSegmentRead read;
  ASSERT_NO_FATAL_FAILURE(Read(9, writes, read));
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(read.sets, 2);
  EXPECT_EQ(read.dropped, "");

  ASSERT_TRUE(spare->Append(Record(Put("new", "1"))));
  ASSERT_NO_FATAL_FAILURE(Read(9, writes, read));
  EXPECT_EQ(writes, std::vector<Write>{Put("new", "1")});
  EXPECT_EQ(read.good_bytes, spare->size());
  EXPECT_EQ(read.file_bytes, bytes);
  EXPECT_EQ(read.dropped, "");
}

TEST_F(JournalTest, RecycleOfAMissingFileFails) {
  errno = 0;
  EXPECT_FALSE(
      JournalWriter::Recycle(dir(), JournalSegmentName(4), std::string(kJournalSpareName), 1)
          .has_value());
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(fs::is_empty(data_.data()));
}

// Under --sync always a segment that goes is kept, and the spare made after it is its file in
// place of zeros; the journal reads back whole, and a stop leaves no file behind.
TEST_F(JournalTest, AlwaysMakesTheNextSpareOfASegmentThatWent) {
  FaultFileSystem faulty(dir());
  const FileSystemOverride use(faulty);
  std::unique_ptr<Journal> journal = OpenWithSmallSegments(faulty, SyncMode::kAlways);
  ASSERT_NE(journal, nullptr);
  std::vector<Write> written;
  const auto append_until = [&](std::uint64_t segment) {
    while (!fs::exists(SegmentPath(segment))) {
      written.push_back(Put("key" + std::to_string(written.size()), std::string(1000, 'v')));
      ASSERT_TRUE(journal->Append(Record(written.back()), 1).has_value());
    }
  };
  ASSERT_NO_FATAL_FAILURE(append_until(3));
  const ino_t first = InodeOf(SegmentPath(1));
  written.clear();  // segments 1 and 2 go: every write in them is in the record files
  journal->Retire(journal->next_sequence(), {});
  EXPECT_FALSE(fs::exists(SegmentPath(1)));
  EXPECT_FALSE(fs::exists(SegmentPath(2)));
  const fs::path free = data_.data() / std::string(kJournalFreeName);
  EXPECT_EQ(InodeOf(free), first);

  // Each segment that begins has the next one's spare made; the first made after the Retire is
  // made of the free file, and the segment after it takes that (or a later one, should the
  // spare not be ready in time).
  std::uint64_t newest = 3;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (InodeOf(SegmentPath(newest)) != first) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no segment took the free file";
    ASSERT_NO_FATAL_FAILURE(append_until(++newest));
  }
  EXPECT_FALSE(fs::exists(free));
  // Past the end record of each append stand segment 1's records, more of them than the
  // appends have overwritten so far.
  std::vector<Write> read_back;
  for (std::uint64_t number = 3; number <= newest; ++number) {
    std::vector<Write> writes;
    JournalSegmentRead read;
    ASSERT_NO_FATAL_FAILURE(Read(number, writes, read));
    EXPECT_EQ(read.dropped, "") << "segment " << number;
    read_back.insert(read_back.end(), writes.begin(), writes.end());
  }
  EXPECT_EQ(std::vector<Write>(read_back.end() - written.size(), read_back.end()), written);

  ASSERT_TRUE(journal->RemoveAll());
  journal.reset();
  EXPECT_TRUE(fs::is_empty(data_.data()));
}

// ---------------------------------------------------------------------------------------
// Segments made ahead: header and zeros, renamed to a segment's name, appended to in place.

// Zeros that run to the end of the file end its good part with nothing dropped; zeros with
// anything after them are damage as before.
struct ZeroTailCase {
  std::string name;
  std::string tail;  // after the header and the records
  bool dropped;
};

class JournalZeroTailTest : public JournalTest,
                            public testing::WithParamInterface<ZeroTailCase> {};

TEST_P(JournalZeroTailTest, EndsTheGoodPart) {
  const std::string records = Record(Put("a", "1")) + Record(Delete("b"));
  WriteFile(SegmentPath(1), Header(2) + records + GetParam().tail);
  std::vector<Write> writes;
  JournalSegmentRead read;
  // Blocks of 3 bytes: the zeros are met across many reads.
  ASSERT_NO_FATAL_FAILURE(Read(1, writes, read, 3));
  EXPECT_EQ(writes, (std::vector<Write>{Put("a", "1"), Delete("b")}));
  EXPECT_EQ(read.good_bytes, kJournalHeaderBytes + records.size());
  EXPECT_EQ(read.file_bytes, kJournalHeaderBytes + records.size() + GetParam().tail.size());
  EXPECT_EQ(!read.dropped.empty(), GetParam().dropped) << read.dropped;
}

INSTANTIATE_TEST_SUITE_P(
    Tails, JournalZeroTailTest,
    testing::Values(ZeroTailCase{"FewerZerosThanARecordHeader", std::string(5, '\0'), false},
                    ZeroTailCase{"ManyZeros", std::string(5000, '\0'), false},
                    ZeroTailCase{"ZerosThenAByte", std::string(5000, '\0') + "x", true},
                    ZeroTailCase{"ZerosThenARecord",
                                 std::string(64, '\0') + Record(Put("c", "3")), true}),
    [](const auto& info) { return info.param.name; });

TEST_F(JournalTest, PreparedSegmentTakesItsNameAndAppendsInPlace) {
  const std::string spare = dir() + "/" + std::string(kJournalSpareName);
  std::optional<JournalWriter> writer =
      JournalWriter::Prepare(dir(), std::string(kJournalSpareName), 3, 4096);
  ASSERT_TRUE(writer.has_value()) << std::strerror(errno);
  EXPECT_EQ(writer->size(), kJournalHeaderBytes);
  EXPECT_EQ(writer->capacity(), 4096u);
  ASSERT_TRUE(writer->TakeName(7));
  EXPECT_FALSE(fs::exists(spare));
  EXPECT_EQ(writer->name(), SegmentPath(7).filename().string());
  EXPECT_EQ(writer->number(), 7u);
  const std::string records = Record(Put("key", "value"));
  ASSERT_TRUE(writer->Append(records));
  const std::string appended = Appended(records, 7);
  EXPECT_EQ(ReadFile(SegmentPath(7)),
            Header(3, JournalFormat::kNumbered) + appended +
                std::string(4096 - kJournalHeaderBytes - appended.size(), '\0'));
}

// With --sync always each segment is made ahead, twice as long as the one before, and the
// journal reads back whole across them; a stop leaves no spare behind.
TEST_F(JournalTest, AlwaysWritesIntoSegmentsMadeAhead) {
  std::unique_ptr<Journal> journal = Journal::Open(dir(), 1, SyncMode::kAlways, 1);
  ASSERT_NE(journal, nullptr);
  EXPECT_EQ(fs::file_size(SegmentPath(1)), std::uint64_t{1} << 20) << "the first made ahead";
  std::vector<Write> written;
  for (int i = 0; journal->segments() < 3; ++i) {
    written.push_back(Put("key" + std::to_string(i), std::string(4000, 'v')));
    ASSERT_TRUE(journal->Append(Record(written.back()), 1).has_value()) << i;
  }
  // The second was made by the journal's thread while the first filled, or at its end.
  const std::uint64_t second = fs::file_size(SegmentPath(2));
  EXPECT_TRUE(second == (std::uint64_t{2} << 20) || second < (std::uint64_t{1} << 20)) << second;

  std::vector<Write> read_back;
  for (std::uint64_t number = 1; number <= 3; ++number) {
    std::vector<Write> writes;
    JournalSegmentRead read;
    ASSERT_NO_FATAL_FAILURE(Read(number, writes, read));
    EXPECT_EQ(read.dropped, "") << "segment " << number;
    read_back.insert(read_back.end(), writes.begin(), writes.end());
  }
  EXPECT_EQ(read_back, written);

  ASSERT_TRUE(journal->RemoveAll());
  journal.reset();
  EXPECT_TRUE(fs::is_empty(data_.data()));
}

// A spare an earlier run left, cut short anywhere, is not read as anything and goes.
TEST_F(JournalTest, OpenRemovesASpareLeftBehind) {
  const fs::path spare = data_.data() / std::string(kJournalSpareName);
  WriteFile(spare, "KVJRN");
  std::unique_ptr<Journal> journal = Journal::Open(dir(), 1, SyncMode::kNo, 1);
  ASSERT_NE(journal, nullptr);
  EXPECT_FALSE(fs::exists(spare));
}

// ---------------------------------------------------------------------------------------
// Segment names.

struct NameCase {
  std::string name;
  std::optional<std::uint64_t> number;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class JournalNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(JournalNameTest, Parses) {
  const NameCase& c = GetParam();
  EXPECT_EQ(JournalSegmentNumber(c.name), c.number);
  if (c.number) {
    EXPECT_EQ(JournalSegmentName(*c.number), c.name);
  }
}

INSTANTIATE_TEST_SUITE_P(Names, JournalNameTest,
                         testing::ValuesIn(std::vector<NameCase>{
                             {"journal_1.log", 1},
                             {"journal_9.log", 9},
                             {"journal_10.log", 10},
                             {"journal_4294967296.log", 4294967296u},
                             {"journal_18446744073709551615.log",
                              std::numeric_limits<std::uint64_t>::max()},
                             {"journal_18446744073709551616.log", std::nullopt},
                             {"journal_99999999999999999999.log", std::nullopt},
                             {"journal_0.log", std::nullopt},
                             {"journal_01.log", std::nullopt},
                             {"journal_00.log", std::nullopt},
                             {"journal_.log", std::nullopt},
                             {"journal_+1.log", std::nullopt},
                             {"journal_-1.log", std::nullopt},
                             {"journal_ 1.log", std::nullopt},
                             {"journal_1a.log", std::nullopt},
                             {"journal_1.log.tmp", std::nullopt},
                             {"journal_1.logx", std::nullopt},
                             {"journal_1", std::nullopt},
                             {"journal_1.csv", std::nullopt},
                             {"xjournal_1.log", std::nullopt},
                             {"Journal_1.log", std::nullopt},
                             {"kvstore_setid_1.csv", std::nullopt},
                             {"", std::nullopt},
                         }),
                         [](const testing::TestParamInfo<NameCase>& info) {
                           std::string name;
                           for (const char c : info.param.name)
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return "N" + std::to_string(info.index) + "_" + name;
                         });

TEST_F(JournalTest, ListsSegmentsInAscendingOrderOnly) {
  for (const char* name :
       {"journal_10.log", "journal_2.log", "journal_1.log", "journal_01.log", "journal_3.log.tmp",
        "journal_0.log", "kvstore_setid_0.csv", "temp_4.csv"}) {
    WriteFile(data_.data() / name, "");
  }
  fs::create_directory(data_.data() / "journal_7.log");
  const std::optional<std::vector<std::uint64_t>> numbers = ListJournalSegments(dir());
  ASSERT_TRUE(numbers.has_value()) << std::strerror(errno);
  EXPECT_EQ(*numbers, (std::vector<std::uint64_t>{1, 2, 7, 10}));
}

TEST_F(JournalTest, ListingNoDirectoryFails) {
  errno = 0;
  EXPECT_FALSE(ListJournalSegments(dir() + "/missing").has_value());
  EXPECT_EQ(errno, ENOENT);
  WriteFile(data_.data() / "file", "");
  errno = 0;
  EXPECT_FALSE(ListJournalSegments(dir() + "/file").has_value());
  EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(JournalTest, ListingAnEmptyDirectoryFindsNone) {
  const std::optional<std::vector<std::uint64_t>> numbers = ListJournalSegments(dir());
  ASSERT_TRUE(numbers.has_value()) << std::strerror(errno);
  EXPECT_TRUE(numbers->empty());
}

// ---------------------------------------------------------------------------------------
// Retiring segments.

// A replay reads whatever segments stand, in order: an older segment left standing with a
// newer one gone would replay its writes without the ones that followed them. So a segment
// that could not be unlinked keeps every newer one until it goes.
TEST_F(JournalTest, RetireKeepsTheSegmentsAfterOneThatCouldNotBeUnlinked) {
  FaultFileSystem faulty(dir());
  const FileSystemOverride use(faulty);
  std::unique_ptr<Journal> journal = OpenWithSmallSegments(faulty, SyncMode::kNo);
  ASSERT_NE(journal, nullptr);
  const std::string records = Record(Put("key", std::string(1000, 'v')));
  while (journal->segments() < 4) ASSERT_TRUE(journal->Append(records, 1).has_value());

  faulty.FailNext(FaultFileSystem::Op::kUnlink, 1, EIO, JournalSegmentName(1));
  journal->Retire(journal->next_sequence(), {});
  for (std::uint64_t number = 1; number <= 4; ++number) {
    EXPECT_TRUE(fs::exists(SegmentPath(number))) << "segment " << number;
  }

  journal->Retire(journal->next_sequence(), {});
  for (std::uint64_t number = 1; number <= 3; ++number) {
    EXPECT_FALSE(fs::exists(SegmentPath(number))) << "segment " << number;
  }
  EXPECT_TRUE(fs::exists(SegmentPath(4)));
}

}  // namespace
}  // namespace kv
