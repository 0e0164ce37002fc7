// Tests of the export of record files and journal together: for hand-made data directories,
// the document equals the export of the record files that the journal's writes, made one at a
// time by the store, leave; a damaged older segment ends the journal with a note; a segment
// that goes while it is read, its file made a spare, counts for nothing.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/file_system.h"
#include "store/file_names.h"
#include "store/journal_export.h"
#include "store/journal_format.h"
#include "store/journal_writer.h"
#include "store/record_export.h"
#include "store/record_store.h"
#include "store/test_data_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing_support::DataDir;
using testing_support::ReadFile;
using testing_support::WriteFile;
using Kind = RecordWrite::Kind;

struct Write {
  Kind kind = Kind::kPut;
  std::string key;
  std::string value;
};

Write Put(std::string key, std::string value) {
  return {Kind::kPut, std::move(key), std::move(value)};
}
Write Delete(std::string key) { return {Kind::kDelete, std::move(key), ""}; }

std::string Record(const Write& write) {
  std::string out;
  AppendJournalRecord(out, write.kind, write.key, write.value);
  return out;
}

// What a crash leaves after the last whole record of the newest segment.
std::string TornRecord() {
  const std::string record = Record(Put("torn", "never answered"));
  return record.substr(0, record.size() - 3);
}

// A record whose checksum no longer matches: damage.
std::string DamagedRecord() {
  std::string record = Record(Put("dmg", "damaged"));
  record.back() ^= 0x20;
  return record;
}

// A checkpoint mark after the writes: `set`'s file holds its writes up to the `index`-th
// write (from 1) of the segment.
struct Mark {
  int set = 0;
  std::uint64_t index = 0;
};

struct Segment {
  int sets = 1;
  std::vector<Write> writes;
  std::string tail;         // bytes after the records
  std::vector<Mark> marks;  // after the writes, before the tail
};

Segment Seg(int sets, std::vector<Write> writes, std::string tail = "",
            std::vector<Mark> marks = {}) {
  return {sets, std::move(writes), std::move(tail), std::move(marks)};
}

struct DirectoryContents {
  std::map<int, std::string> files;  // record file bytes by set
  std::vector<Segment> segments;     // numbered from 1
};

void Make(const DataDir& dir, const DirectoryContents& contents) {
  for (const auto& [set, bytes] : contents.files) WriteFile(dir.record(set), bytes);
  std::uint64_t number = 0;
  for (const Segment& segment : contents.segments) {
    std::optional<JournalWriter> writer =
        JournalWriter::Create(dir.data(), ++number, segment.sets, 0);
    ASSERT_TRUE(writer) << std::strerror(errno);
    std::string records;
    for (const Write& write : segment.writes) records += Record(write);
    for (const Mark& mark : segment.marks) {
      AppendJournalMark(records, {mark.set, JournalPosition(number, mark.index)});
    }
    ASSERT_TRUE(writer->Append(records)) << std::strerror(errno);
    if (segment.tail.empty()) continue;
    // In place of the append's end record, as an append cut short or damaged leaves it.
    fs::resize_file(dir.data() / writer->name(), writer->size());
    std::ofstream(dir.data() / writer->name(), std::ios::binary | std::ios::app) << segment.tail;
  }
}

// The model: the record files as the store leaves them after the journal's writes made one
// at a time, each under its segment's geometry, but those up to a checkpoint mark of their set
// among consecutive segments of their geometry, up to the first segment with damage (a tail)
// that is not the newest, whose good part still counts.
void MakeModel(const DataDir& dir, const DirectoryContents& contents) {
  for (const auto& [set, bytes] : contents.files) WriteFile(dir.record(set), bytes);
  const std::vector<Segment>& segments = contents.segments;
  std::size_t end = segments.size();
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    if (!segments[i].tail.empty()) {
      end = i + 1;
      break;
    }
  }
  for (std::size_t first = 0; first < end;) {
    std::size_t last = first;
    while (last + 1 < end && segments[last + 1].sets == segments[first].sets) ++last;
    std::map<int, std::uint64_t> marked;
    for (std::size_t i = first; i <= last; ++i) {
      for (const Mark& mark : segments[i].marks) {
        marked[mark.set] = std::max(marked[mark.set], JournalPosition(i + 1, mark.index));
      }
    }
    RecordStore store(segments[first].sets, dir.data(), /*open_files=*/0, /*kept_bytes=*/0);
    for (std::size_t i = first; i <= last; ++i) {
      for (std::size_t w = 0; w < segments[i].writes.size(); ++w) {
        const Write& write = segments[i].writes[w];
        const int set = static_cast<int>(write.key.size() % segments[i].sets);
        if (JournalPosition(i + 1, w + 1) <= marked[set]) continue;
        const StoreResult result = write.kind == Kind::kPut
                                       ? store.writeRecordToFile(write.key, write.value)
                                       : store.delRecord(write.key);
        ASSERT_NE(result, StoreResult::kIoError) << write.key;
      }
    }
    first = last + 1;
  }
}

// The document of `dir` as kvexport writes it, for `sets` (by default up to the highest set
// that has a record file or a journaled write). Notes go to `notes`.
std::string Export(const DataDir& dir, std::optional<int> sets,
                   std::vector<std::string>* notes = nullptr) {
  std::string failed_path;
  std::vector<std::string> unused;
  const std::optional<JournalExport> journal =
      JournalExport::Read(dir.data(), failed_path, notes != nullptr ? *notes : unused);
  EXPECT_TRUE(journal) << failed_path << ": " << std::strerror(errno);
  if (!journal) return {};
  const std::optional<std::vector<int>> present = ListRecordSets(dir.data());
  EXPECT_TRUE(present);
  const std::vector<int> written = journal->sets();
  int highest = -1;
  if (!present->empty()) highest = present->back();
  if (!written.empty()) highest = std::max(highest, written.back());
  const int exported = sets.value_or(highest + 1);
  std::vector<ExportSource> files;
  for (const int set : *present) {
    if (set >= exported) continue;
    std::optional<ExportFile> file = ExportFile::Open(RecordFilePath(dir.data().string(), set));
    EXPECT_TRUE(file) << set;
    if (file) files.push_back({.set = set, .file = std::move(*file)});
  }
  const fs::path output = dir.root() / "export.xml";
  {
    const UniqueFd fd = OpenFile(output, O_WRONLY | O_CREAT | O_TRUNC);
    EXPECT_TRUE(fd.valid());
    ExportWriter out(fd.get());
    const ExportFile* failed = nullptr;
    EXPECT_TRUE(AddExportSets(out, files, *journal, exported, failed));
    EXPECT_TRUE(out.Finish());
  }
  return ReadFile(output).value_or("");
}

struct ExportCase {
  std::string name;
  DirectoryContents contents;
  std::optional<int> sets;  // given on the command line
  std::size_t notes = 0;    // lines on standard error
};

void PrintTo(const ExportCase& c, std::ostream* os) { *os << c.name; }

class JournalExportTest : public testing::TestWithParam<ExportCase> {};

TEST_P(JournalExportTest, EqualsTheRecordFilesTheWritesOneAtATimeLeave) {
  const ExportCase& c = GetParam();
  DataDir dir;
  DataDir model;
  Make(dir, c.contents);
  MakeModel(model, c.contents);
  std::vector<std::string> notes;
  const std::string got = Export(dir, c.sets, &notes);
  EXPECT_EQ(got, Export(model, c.sets));
  EXPECT_EQ(notes.size(), c.notes) << testing::PrintToString(notes);
  // The export only reads: the journal is still there, as it was.
  EXPECT_EQ(Export(dir, c.sets), got);
}

std::vector<ExportCase> ExportCases() {
  // A line of about one read block, so that the key of the line after it straddles the end of
  // the first block.
  const std::string block_line = "f," + std::string(kLineReadBlock - 4, 'v') + "\n";
  return {
      {"OverwritesDeletesNewKeysAndATornTail",
       {{{0, "ab,1\ncd,2\nef,3\n"}, {1, "abc,x\nxyz,y\nb,z\n"}},
        {Seg(2,
             {Put("cd", "20"), Delete("ab"), Put("gh", "4"), Put("cd", "21"), Put("abc", "xx"),
              Delete("xyz"), Put("k", "new")},
             TornRecord())}},
       std::nullopt, 0},
      {"KeyWrittenTwiceAndPutAfterItsDelete",
       {{{0, "aa,1\nbb,2\ncc,3\n"}},
        {Seg(1, {Put("aa", "10"), Delete("bb"), Put("dd", "4"), Put("bb", "20"), Put("aa", "11"),
                 Put("ee", "gone"), Delete("ee"), Delete("absent")})}},
       std::nullopt, 0},
      // "cc\n" (no comma: its token holds the line feed) stays; ",cc,3" (leading commas) goes.
      {"LinesOfTheSameKeyAllGoAndLinesOfOtherTokensStay",
       {{{0, "cc,1\ncc\nxx,2\n,cc,3\ncc,4\n"}}, {Seg(1, {Put("cc", "9")})}},
       std::nullopt, 0},
      {"WritesInSetsWithoutARecordFile",
       {{{0, "abcd,0\n"}},
        {Seg(4, {Put("abc", "3"), Put("a", "1"), Delete("ab"), Put("abcd", "4")})}},
       std::nullopt, 0},
      {"GivenSetsLeaveOutTheWritesOfOtherSets",
       {{{0, "aa,0\n"}, {1, "b,1\n"}}, {Seg(2, {Put("aa", "00"), Put("b", "11"), Put("c", "n")})}},
       1, 0},
      {"LaterSegmentsWin",
       {{{0, "ab,1\n"}, {1, "a,1\n"}},
        {Seg(2, {Put("ab", "2"), Put("cd", "x"), Delete("a")}),
         Seg(2, {Put("a", "3"), Delete("cd"), Put("ab", "4")}),
         Seg(2, {Put("ef", "5")}, TornRecord())}},
       std::nullopt, 0},
      // The first segment places "abc" in set 1 of 2, the second in set 0 of 3.
      {"SegmentsOfAnotherGeometry",
       {{{0, "ab,1\n"}, {1, "abc,1\n"}},
        {Seg(2, {Put("abc", "2"), Put("ab", "2")}),
         Seg(3, {Put("abc", "3"), Delete("ab"), Put("abcd", "3")})}},
       std::nullopt, 0},
      {"DamageBeforeTheNewestSegmentEndsTheJournal",
       {{{0, "a,1\n"}},
        {Seg(1, {Put("a", "2"), Put("b", "2")}, DamagedRecord() + Record(Put("after", "x"))),
         Seg(1, {Put("a", "3"), Delete("b")})}},
       std::nullopt, 2},
      // The record file of set 0 lost "aa" and "bb" by hand after the checkpoint that the
      // first mark records: for the writes up to a mark the file stands as it is.
      {"CheckpointMarksLeaveTheFileItsWritesUpToThem",
       {{{0, "a,edited\nc,1\n"}, {1, "x,1\n"}},
        {Seg(2, {Put("aa", "1"), Put("bb", "2"), Put("x", "2")}, "", {{0, 2}}),
         Seg(2, {Put("cc", "3"), Put("aa", "4"), Put("y", "5")}, "", {{1, 3}}),
         Seg(2, {Put("bb", "6"), Put("y", "7")})}},
       std::nullopt, 0},
      {"SkippedLinesAndKeysAcrossReadBlocks",
       {{{0, block_line + "ab,1\n" + block_line + "cd," + std::string(kLineReadBlock, 'w') +
                 "\nef,3\n"}},
        {Seg(1, {Put("ab", "2"), Delete("cd")})}},
       std::nullopt, 0},
  };
}

INSTANTIATE_TEST_SUITE_P(Directories, JournalExportTest, testing::ValuesIn(ExportCases()),
                         [](const auto& info) { return info.param.name; });

// Random record files and journals of few keys, so that every kind of write meets every kind
// of line: overwritten, deleted, written again, in files of one or two geometries.
TEST(JournalExportRandomTest, EqualsTheModel) {
  std::mt19937 random(20240611);
  const std::vector<std::string> keys = {"a", "b", "ab", "cd", "abc", "xyz", "abcd", "wxyz",
                                         "abcde", "k", "kk", "kkk"};
  auto key = [&] { return keys[random() % keys.size()]; };
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    DirectoryContents contents;
    const int file_sets = 1 + static_cast<int>(random() % 4);
    for (int line = 0; line < 12; ++line) {
      const std::string k = key();
      const int set = static_cast<int>(k.size() % file_sets);
      contents.files[set] += k + "," + std::to_string(line) + "\n";
    }
    const int segments = 1 + static_cast<int>(random() % 3);
    for (int s = 0; s < segments; ++s) {
      Segment segment = Seg(random() % 4 == 0 ? 1 + static_cast<int>(random() % 4) : file_sets, {});
      const int writes = static_cast<int>(random() % 20);
      for (int w = 0; w < writes; ++w) {
        segment.writes.push_back(random() % 3 == 0 ? Delete(key())
                                                   : Put(key(), "v" + std::to_string(w)));
      }
      if (writes > 0 && random() % 3 == 0) {
        segment.marks.push_back({static_cast<int>(random() % segment.sets),
                                 1 + static_cast<std::uint64_t>(random() % writes)});
      }
      if (s + 1 == segments && random() % 2 == 0) segment.tail = TornRecord();
      contents.segments.push_back(std::move(segment));
    }
    DataDir dir;
    DataDir model;
    Make(dir, contents);
    MakeModel(model, contents);
    std::optional<int> sets;
    if (random() % 4 == 0) sets = 1 + static_cast<int>(random() % 4);
    ASSERT_EQ(Export(dir, sets), Export(model, sets));
  }
}

// The real file system, but the first read of segment 1 finds it gone as a checkpoint and the
// next spare under --sync always leave it: renamed to the free file and written as segment 3.
class RecyclesSegmentOneOnRead final : public FileSystem {
 public:
  explicit RecyclesSegmentOneOnRead(fs::path data) : data_(std::move(data)) {}

  UniqueFd OpenAt(int dir, const std::string& name, int flags, mode_t mode) override {
    UniqueFd fd = real_.OpenAt(dir, name, flags, mode);
    if (name == JournalSegmentName(1)) segment_one_ = fd.get();
    return fd;
  }
  ssize_t Pread(int fd, void* buffer, std::size_t count, off_t offset) override {
    std::call_once(recycled_, [&] {
      if (fd != segment_one_) return;
      fs::rename(data_ / JournalSegmentName(1), data_ / std::string(kJournalFreeName));
      std::string bytes;
      AppendJournalHeader(bytes, 1);
      std::string records = Record(Put("a", "segment 3"));
      AppendJournalEnd(records);
      SaltJournalRecords(records, JournalSalt(JournalFormat::kNumbered, 3));
      bytes += records;
      EXPECT_EQ(::pwrite(fd_for_write(), bytes.data(), bytes.size(), 0),
                static_cast<ssize_t>(bytes.size()));
    });
    return real_.Pread(fd, buffer, count, offset);
  }
  ssize_t Read(int fd, void* buffer, std::size_t count) override {
    return real_.Read(fd, buffer, count);
  }
  ssize_t Write(int fd, const void* buffer, std::size_t count) override {
    return real_.Write(fd, buffer, count);
  }
  ssize_t Pwrite(int fd, const void* buffer, std::size_t count, off_t offset) override {
    return real_.Pwrite(fd, buffer, count, offset);
  }
  ssize_t CopyFileRange(int in, off_t* in_offset, int out, off_t* out_offset,
                        std::size_t count) override {
    return real_.CopyFileRange(in, in_offset, out, out_offset, count);
  }
  int Ftruncate(int fd, off_t length) override { return real_.Ftruncate(fd, length); }
  int Fallocate(int fd, int mode, off_t offset, off_t length) override {
    return real_.Fallocate(fd, mode, offset, length);
  }
  int StartWriteback(int fd, off_t offset, off_t length) override {
    return real_.StartWriteback(fd, offset, length);
  }
  int Fdatasync(int fd) override { return real_.Fdatasync(fd); }
  int Fsync(int fd) override { return real_.Fsync(fd); }
  int RenameAt(int from_dir, const std::string& from, int to_dir, const std::string& to) override {
    return real_.RenameAt(from_dir, from, to_dir, to);
  }
  int UnlinkAt(int dir, const std::string& name, int flags) override {
    return real_.UnlinkAt(dir, name, flags);
  }
  int StatAt(int dir, const std::string& name, struct stat* out, int flags) override {
    return real_.StatAt(dir, name, out, flags);
  }
  int Fstat(int fd, struct stat* out) override { return real_.Fstat(fd, out); }
  int Statvfs(const std::string& path, struct statvfs* out) override {
    return real_.Statvfs(path, out);
  }
  int Fstatvfs(int fd, struct statvfs* out) override { return real_.Fstatvfs(fd, out); }
  int FaccessAt(int dir, const std::string& name, int mode, int flags) override {
    return real_.FaccessAt(dir, name, mode, flags);
  }
  std::optional<std::vector<std::string>> ListDirectoryAt(int dir,
                                                          const std::string& name) override {
    return real_.ListDirectoryAt(dir, name);
  }

 private:
  // The free file, open for writing (the reader's descriptor is read-only).
  int fd_for_write() {
    writer_ = OpenFile(data_ / std::string(kJournalFreeName), O_WRONLY);
    return writer_.get();
  }

  RealFileSystem real_;
  const fs::path data_;
  int segment_one_ = -1;
  std::once_flag recycled_;
  UniqueFd writer_;
};

// Segment 1's write reached the record file before the segment went; had its new bytes, which
// check as no record of segment 1, been taken for damage, segment 2 would be left out.
TEST(JournalExportRecycleTest, ASegmentThatWentWhileItWasReadCountsForNothing) {
  const DirectoryContents contents{{{0, "a,2\n"}},
                                   {Seg(1, {Put("a", "2")}), Seg(1, {Put("b", "3")})}};
  DataDir dir;
  DataDir model;
  Make(dir, contents);
  MakeModel(model, contents);
  std::vector<std::string> notes;
  std::string got;
  {
    RecyclesSegmentOneOnRead recycling(dir.data());
    const FileSystemOverride use(recycling);
    got = Export(dir, std::nullopt, &notes);
  }
  EXPECT_FALSE(fs::exists(dir.data() / JournalSegmentName(1)));
  EXPECT_EQ(got, Export(model, std::nullopt));
  EXPECT_EQ(notes, std::vector<std::string>{});
}

}  // namespace
}  // namespace kv
