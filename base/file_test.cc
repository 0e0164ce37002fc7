// Tests of the descriptor helpers: fresh files made under names that something else may hold,
// and the line reader that keeps a bounded head of each line.
#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/temp_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// ---------------------------------------------------------------------------------------
// MakeFreshFile: whatever stands at the name, the result is a new empty file there, and
// nothing the name pointed to is touched.

constexpr std::string_view kOutsideBytes = "the outside file, which must stay as it is\n";

// One parameter of MakeFreshFileTest. The name becomes part of the generated test's name, so it
// must be unique in the suite and hold only characters GoogleTest accepts there, hence the
// run-together words.
struct Obstacle {
  std::string name;
  // Puts something at `name`; `outside` is a file elsewhere holding kOutsideBytes.
  std::function<void(const fs::path& name, const fs::path& outside)> make;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it the
// output would be a dump of the object's bytes.
void PrintTo(const Obstacle& o, std::ostream* os) { *os << o.name; }

class MakeFreshFileTest : public testing::TestWithParam<Obstacle> {};

// Each obstacle is put in place first, then the test checks three things: what the call returned,
// what now stands at the name, and that the files an obstacle could lead to are as they were.
TEST_P(MakeFreshFileTest, MakesANewEmptyFileAndLeavesWhatTheNamePointedTo) {
  const TempDir dir;
  const fs::path outside = dir.root() / "outside.txt";
  // Nothing is created here. The SymlinkToAMissingPath case builds this same path from the outside
  // file's parent, so the two spellings of the file name must stay equal.
  const fs::path missing = dir.root() / "missing.txt";
  const fs::path name = dir.root() / "temp_0.csv";
  WriteFile(outside, kOutsideBytes);
  // The outside file has to exist by now, because a hard link can only be made to an existing
  // file.
  GetParam().make(name, outside);

  const FailureRecorder recorder;
  UniqueFd fd = MakeFreshFile(name.string());
  // Clearing away any of these obstacles counts as normal work, so no failure may have been
  // reported.
  EXPECT_EQ(recorder.text(), "");
  ASSERT_TRUE(fd.valid()) << std::strerror(errno);

  struct stat opened;
  struct stat named;
  ASSERT_EQ(::fstat(fd.get(), &opened), 0);
  // lstat does not follow links, so a symlink left at the name would show up as a link and fail
  // the regular-file check, where stat would describe its target.
  ASSERT_EQ(::lstat(name.c_str(), &named), 0);
  EXPECT_TRUE(S_ISREG(named.st_mode));
  EXPECT_EQ(opened.st_ino, named.st_ino) << "the descriptor is not the file at the name";
  EXPECT_EQ(opened.st_size, 0);
  // A second link would mean that the descriptor leads to a file that also has another name, as in
  // the hard link case, where the outside file has two links until the name is removed.
  EXPECT_EQ(opened.st_nlink, 1u);
  // F_GETFL returns the access mode together with other status flags; the mask leaves just the
  // access mode to compare.
  EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_ACCMODE, O_RDWR);
  EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);

  // Writing through the descriptor and reading back by name shows that both lead to one file,
  // while the outside file's unchanged bytes show that it was neither truncated nor written.
  ASSERT_TRUE(WriteAll(fd.get(), "new"));
  EXPECT_EQ(ReadFile(name), "new");
  EXPECT_EQ(ReadFile(outside), kOutsideBytes);
  // symlink_status looks at the path itself and reports a missing file as a status, without
  // throwing. A creating open that followed the dangling link would have left a file here.
  EXPECT_FALSE(fs::exists(fs::symlink_status(missing))) << "a symlink's target was created";
}

INSTANTIATE_TEST_SUITE_P(
    WhatStandsThere, MakeFreshFileTest,
    testing::Values(
        Obstacle{"Nothing", [](const fs::path&, const fs::path&) {}},
        Obstacle{"StaleFile",
                 [](const fs::path& name, const fs::path&) { WriteFile(name, "a,stale\n"); }},
        Obstacle{"HardLinkToAnOutsideFile",
                 [](const fs::path& name, const fs::path& outside) {
                   fs::create_hard_link(outside, name);
                 }},
        Obstacle{"SymlinkToAnOutsideFile",
                 [](const fs::path& name, const fs::path& outside) {
                   fs::create_symlink(outside, name);
                 }},
        Obstacle{"SymlinkToAMissingPath",
                 [](const fs::path& name, const fs::path& outside) {
                   fs::create_symlink(outside.parent_path() / "missing.txt", name);
                 }},
        Obstacle{"SymlinkToADirectory",
                 [](const fs::path& name, const fs::path& outside) {
                   // The link leads to the test's own root directory, which holds the outside
                   // file, so reading that file afterwards also shows that only the link was
                   // removed.
                   fs::create_symlink(outside.parent_path(), name);
                 }},
        Obstacle{"Fifo", [](const fs::path& name,
                            const fs::path&) { ASSERT_EQ(::mkfifo(name.c_str(), 0644), 0); }},
        Obstacle{"EmptyDirectory",
                 [](const fs::path& name, const fs::path&) { fs::create_directory(name); }}),
    [](const auto& info) { return info.param.name; });

// A directory with contents is the case where the name cannot be freed: the call must report it,
// return no descriptor and leave the contents in place.
TEST(MakeFreshFileFailureTest, DirectoryThatIsNotEmptyIsReportedAndKept) {
  const TempDir dir;
  const fs::path name = dir.root() / "temp_0.csv";
  fs::create_directory(name);
  WriteFile(name / "kept.txt", "mine");

  const FailureRecorder recorder;
  const UniqueFd fd = MakeFreshFile(name.string());
  // errno is copied at once because the string building and checks that follow may change it, and
  // the expected message is composed from this same value.
  const int error = errno;
  EXPECT_EQ(recorder.text(),
            "Cannot remove " + name.string() +
                " to make a fresh file there: " + std::strerror(error) + "\n");
  EXPECT_FALSE(fd.valid());
  // POSIX allows either code for removing a directory that is not empty, so both are accepted.
  EXPECT_TRUE(error == ENOTEMPTY || error == EEXIST) << std::strerror(error);
  EXPECT_EQ(ReadFile(name / "kept.txt"), "mine");

  // Once the operator has cleared the name, it works.
  fs::remove_all(name);
  EXPECT_TRUE(MakeFreshFile(name.string()).valid());
}

// Here the parent directory is absent, so there is nothing to remove and the creation itself
// fails. That is left for the caller to handle through errno, and no report may appear.
TEST(MakeFreshFileFailureTest, MissingDirectoryFailsQuietly) {
  const TempDir dir;
  const FailureRecorder recorder;
  const UniqueFd fd = MakeFreshFile((dir.root() / "missing" / "temp_0.csv").string());
  const int error = errno;
  EXPECT_EQ(recorder.text(), "");
  EXPECT_FALSE(fd.valid());
  EXPECT_EQ(error, ENOENT);
}

// ---------------------------------------------------------------------------------------
// ForEachLine: every line with its offset, length and head, for any split of the file into
// reads.

struct SeenLine {
  std::uint64_t offset;
  std::uint64_t length;
  // An owned copy, since the view in LineHead is valid only while the visitor runs and these lines
  // are compared after the read has finished.
  std::string head;
  bool terminated;
  bool operator==(const SeenLine&) const = default;
};

// Prints the size of the head in place of its bytes, which keeps a failed comparison readable when
// heads run to hundreds of thousands of bytes.
std::ostream& operator<<(std::ostream& os, const SeenLine& l) {
  return os << "{offset " << l.offset << ", length " << l.length << ", head of " << l.head.size()
            << " bytes, " << (l.terminated ? "terminated" : "open") << "}";
}

// The lines of `bytes` as the reader must pass them: cut after each line feed, heads cut to
// `max_head`.
std::vector<SeenLine> ExpectedLines(std::string_view bytes, std::size_t max_head) {
  std::vector<SeenLine> lines;
  std::uint64_t offset = 0;
  // The loop ends as soon as the bytes are used up, so an empty file has no lines and a final line
  // feed adds no empty line after it. With a head of 8, "ab\ncdefghijk" gives offset 0, length 3,
  // terminated, and then offset 3, length 9, head "cdefghij", open.
  while (offset < bytes.size()) {
    const std::size_t feed = bytes.find('\n', offset);
    const std::size_t end = feed == std::string_view::npos ? bytes.size() : feed + 1;
    const std::string_view line = bytes.substr(offset, end - offset);
    lines.push_back({offset, line.size(), std::string(line.substr(0, max_head)),
                     feed != std::string_view::npos});
    offset = end;
  }
  return lines;
}

// A failed read becomes nullopt, which compares unequal to any expected vector, so callers need no
// separate check for errors.
std::optional<std::vector<SeenLine>> ReadLines(const fs::path& path, std::size_t max_head,
                                               std::size_t block) {
  const UniqueFd fd = OpenFile(path.string(), O_RDONLY);
  std::vector<SeenLine> lines;
  const bool read = ForEachLine(
      fd.get(), max_head,
      [&lines](const LineHead& line) {
        lines.push_back({line.offset, line.length, std::string(line.head), line.terminated});
        // Checked for each line inside the visitor, because SeenLine does not carry whole() along.
        EXPECT_EQ(line.whole(), line.head.size() == line.length);
      },
      block);
  if (!read) return std::nullopt;
  return lines;
}

struct LineCase {
  std::string name;
  // With the line feed counted, a length of 1 is an empty line. Lengths must be at least 1: FileOf
  // would still write the line feed for a terminated line of length 0.
  std::vector<std::size_t> lengths;  // of each line, its line feed included
  bool last_terminated;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

constexpr std::size_t kHead = 8;

// Lines of the given lengths, each ending in a line feed (the last one only if
// `last_terminated`); the other bytes vary so that a misplaced head shows.
std::string FileOf(const std::vector<std::size_t>& lengths, bool last_terminated) {
  std::string bytes;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    // Lines before the last one must end in a line feed, or they would merge with the next; only
    // the last can be left open.
    const bool feed = i + 1 < lengths.size() || last_terminated;
    // One byte is held back for the line feed: length 3 gives two letters and the feed when
    // terminated, three letters when open.
    for (std::size_t j = 0; j + (feed ? 1 : 0) < lengths[i]; ++j) {
      // The letter depends on the position in the file and on the line's index. Since 7 and 26
      // share no factor, letters within a line repeat only after 26 bytes, so a head taken a few
      // bytes off differs from the right one.
      bytes += static_cast<char>('a' + (bytes.size() * 7 + i) % 26);
    }
    if (feed) bytes += '\n';
  }
  return bytes;
}

class ForEachLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(ForEachLineTest, PassesEveryLineForEverySplitIntoReads) {
  const LineCase& c = GetParam();
  const TempDir dir;
  const fs::path path = dir.root() / "lines";
  const std::string bytes = FileOf(c.lengths, c.last_terminated);
  WriteFile(path, bytes);
  const std::vector<SeenLine> expected = ExpectedLines(bytes, kHead);
  // The small sizes put read ends inside lines, on line feeds and on either side of the 8-byte
  // head and its double; the last takes in each of these files whole. The result must not depend
  // on the size.
  for (const std::size_t block : {1, 2, 3, 5, 7, 8, 9, 16, 17, 1 << 20}) {
    EXPECT_EQ(ReadLines(path, kHead, block), expected) << "reads of " << block << " bytes";
  }
}

// Lengths around the head of 8 bytes: just under, at, just over, and many times over it.
INSTANTIATE_TEST_SUITE_P(Lengths, ForEachLineTest,
                         testing::Values(LineCase{"EmptyFile", {}, true},
                                         LineCase{"EmptyLines", {1, 1, 1}, true},
                                         LineCase{"JustUnderTheHead", {7, 7, 7}, true},
                                         LineCase{"AtTheHead", {8, 8, 8}, true},
                                         LineCase{"JustOverTheHead", {9, 9, 9}, true},
                                         LineCase{"LongBetweenShort", {3, 50, 2, 1, 100, 4}, true},
                                         LineCase{"LongLinesInARow", {40, 41, 17, 16}, true},
                                         LineCase{"OpenShortLastLine", {20, 5}, false},
                                         LineCase{"OpenLastLineAtTheHead", {3, 8}, false},
                                         LineCase{"OpenLongLastLine", {3, 200}, false},
                                         LineCase{"OneOpenLongLine", {1000}, false}),
                         [](const auto& info) { return info.param.name; });

// Compares the reader with the plain split over 300 generated files. Head and block sizes are
// drawn independently, so reads shorter than the head and longer than it both occur.
TEST(ForEachLineRandomTest, MatchesTheSplitAtLineFeeds) {
  // The fixed seed repeats the same sequence in each run of a given build, so a failing round can
  // be reproduced from its number.
  std::mt19937 random(20240611);
  const TempDir dir;
  const fs::path path = dir.root() / "lines";
  for (int round = 0; round < 300; ++round) {
    // A count of 0 gives an empty file, for which last_terminated has no effect.
    std::uniform_int_distribution<std::size_t> count(0, 12);
    std::uniform_int_distribution<std::size_t> length(1, 40);
    std::vector<std::size_t> lengths(count(random));
    for (std::size_t& l : lengths) l = length(random);
    const bool last_terminated = random() % 2 == 0;
    const std::size_t max_head = std::uniform_int_distribution<std::size_t>(1, 12)(random);
    const std::size_t block = std::uniform_int_distribution<std::size_t>(1, 24)(random);
    const std::string bytes = FileOf(lengths, last_terminated);
    WriteFile(path, bytes);
    ASSERT_EQ(ReadLines(path, max_head, block), ExpectedLines(bytes, max_head))
        << "round " << round << ": head " << max_head << ", reads of " << block << " bytes";
  }
}

// The store's own bound: a longest record line is passed whole, one byte more is not, and a
// line of many blocks is passed as its head with the right length and offsets after it.
TEST(ForEachLineBoundTest, LinesAroundTheLongestRecordLine) {
  // This comes to 262402 bytes, line feed included, and serves as max_head below.
  constexpr std::size_t kLongest = 256 + 1 + 262144 + 1;
  const TempDir dir;
  const fs::path path = dir.root() / "lines";
  const std::string bytes =
      FileOf({kLongest - 1, kLongest, kLongest + 1, 5, (3 << 20) + 11, 4, kLongest + 1}, false);
  WriteFile(path, bytes);
  const std::vector<SeenLine> expected = ExpectedLines(bytes, kLongest);
  // 4096 needs many reads to fill one head. kLongest - 1 equals the first line's length, so a read
  // of that size ends exactly on its line feed. The last is the reader's default.
  for (const std::size_t block : {std::size_t{4096}, kLongest - 1, kLineReadBlock}) {
    EXPECT_EQ(ReadLines(path, kLongest, block), expected) << "reads of " << block << " bytes";
  }
}

TEST(ForEachLineFailureTest, ReadErrorIsReported) {
  const TempDir dir;
  // Linux lets a directory be opened for reading but refuses read on it with EISDIR, which gives a
  // dependable read error without a damaged file.
  const UniqueFd directory = OpenFile(dir.root().string(), O_RDONLY | O_DIRECTORY);
  int lines = 0;
  EXPECT_FALSE(ForEachLine(directory.get(), kHead, [&lines](const LineHead&) { ++lines; }));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(lines, 0);
}

// ---------------------------------------------------------------------------------------
// CopySpans: the spans' bytes, one after another, however they fall on the blocks it reads
// and whichever way it copies them.

struct SpansCase {
  std::string name;
  std::uint64_t file_bytes;
  std::vector<FileSpan> spans;
};

class CopySpansTest : public testing::TestWithParam<SpansCase> {};

TEST_P(CopySpansTest, WritesTheSpansInOrder) {
  const TempDir dir;
  std::string content(GetParam().file_bytes, '\0');
  // Varied letters make a span copied from the wrong offset visible, which a file of equal bytes
  // would hide. The fixed seed keeps the content the same from run to run.
  std::mt19937 random(7);
  for (char& c : content) c = static_cast<char>('a' + random() % 26);
  const std::string in_path = (dir.root() / "in").string();
  const std::string out_path = (dir.root() / "out").string();
  WriteFile(in_path, content);
  const int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  std::string want;
  // append cuts a length that runs past the end of the content and throws only for an offset
  // beyond it, so an empty span starting exactly at the end adds nothing.
  for (const FileSpan& span : GetParam().spans) want.append(content, span.offset, span.length);

  const std::optional<std::uint64_t> written = CopySpans(in, GetParam().spans, out);
  ::close(in);
  ::close(out);
  ASSERT_TRUE(written.has_value()) << std::strerror(errno);
  EXPECT_EQ(*written, want.size());
  EXPECT_EQ(ReadFile(out_path), want);
}

// Spans of one line each cut out of a file of `bytes`, every `every` bytes: a rewrite cutting
// many lines.
std::vector<FileSpan> AroundCuts(std::uint64_t bytes, std::uint64_t every, std::uint64_t cut) {
  std::vector<FileSpan> spans;
  std::uint64_t from = 0;
  // Each round keeps the bytes from the last cut up to this one and then skips the cut. The cut
  // must not be longer than the step, or the unsigned at - from would wrap around.
  for (std::uint64_t at = every; at + cut <= bytes; at += every) {
    spans.push_back({.offset = from, .length = at - from});
    from = at + cut;
  }
  // The rest is added even when empty. For 4096 bytes, a step of 100 and a cut of 96, the last cut
  // starts at 4000 and ends at 4096, so 40 spans with bytes are followed by one of length 0 at
  // offset 4096. The loop's condition keeps from within bytes, so the subtraction cannot wrap.
  spans.push_back({.offset = from, .length = bytes - from});
  return spans;
}

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The layouts aim at both ways of copying. FewLongSpans makes three spans of 716800, 716760 and
// 663512 bytes, while ManyShortSpansOverSeveralBlocks makes 3156, nearly all of them 966 bytes
// long.
INSTANTIATE_TEST_SUITE_P(
    Layouts, CopySpansTest,
    testing::Values(
        SpansCase{"Empty", 0, {{.offset = 0, .length = 0}}},
        SpansCase{"WholeFileInTheKernel", 3 * kMiB, {{.offset = 0, .length = 3 * kMiB}}},
        SpansCase{"FewLongSpans", 2 * kMiB, AroundCuts(2 * kMiB, 700 * 1024, 40)},
        SpansCase{"ManyShortSpansOverSeveralBlocks", 3 * kMiB + 17, AroundCuts(3 * kMiB + 17, 997, 31)},
        // A span that runs over a block's end, one that ends on it, and empty ones between.
        SpansCase{"SpansAcrossBlockEnds",
                  3 * kMiB,
                  {{.offset = 0, .length = 10},
                   {.offset = 10, .length = 0},
                   {.offset = kMiB - 5, .length = 10},
                   {.offset = 2 * kMiB - 3, .length = 3},
                   {.offset = 2 * kMiB, .length = 0},
                   {.offset = 3 * kMiB - 1, .length = 1}}},
        SpansCase{"EmptyLastSpan", 4096, AroundCuts(4096, 100, 4096 - 100 * 40)}),
    [](const testing::TestParamInfo<SpansCase>& info) { return info.param.name; });

// The source holds 5 bytes. The first span fits, but the second wants 40 bytes from offset 3,
// where only 2 remain, so the call must fail as a whole and not return a shorter count.
TEST(CopySpansFailureTest, ShortSourceIsAnError) {
  const TempDir dir;
  WriteFile((dir.root() / "in").string(), "short");
  const int in = ::open((dir.root() / "in").c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open((dir.root() / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  const std::vector<FileSpan> spans = {{.offset = 0, .length = 2}, {.offset = 3, .length = 40}};
  EXPECT_FALSE(CopySpans(in, spans, out).has_value());
  ::close(in);
  ::close(out);
}

}  // namespace
}  // namespace kv
