// Tests of the client's line reader: lines cut out of reads that end anywhere, the end of the
// input, and a failed read told apart from the end.
#include "client/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"

namespace kv {
namespace {

// Every line `reader` yields until the end; fails the test on a read error.
std::vector<std::string> ReadAll(LineReader& reader) {
  std::vector<std::string> lines;
  std::string line;
  LineReader::Result result;
  while ((result = reader.Next(line)) == LineReader::Result::kLine) lines.push_back(line);
  EXPECT_EQ(result, LineReader::Result::kEnd);
  EXPECT_EQ(reader.Next(line), LineReader::Result::kEnd) << "the end must stay the end";
  return lines;
}

struct PiecesCase {
  std::vector<std::string> pieces;  // what each read returns, in order
  std::vector<std::string> lines;
};

// Each piece is one packet of a sequenced-packet socket, so each read returns exactly one.
TEST(LineReaderTest, CutsLinesOutOfReadsThatEndAnywhere) {
  const PiecesCase cases[] = {
      {{}, {}},
      {{"a\nb\n"}, {"a", "b"}},
      {{"a\nb"}, {"a", "b"}},
      {{"\n"}, {""}},
      {{"\n\n", "\n"}, {"", "", ""}},
      {{"ab", "c", "\nd"}, {"abc", "d"}},
      {{"ab\n", "", "cd"}, {"ab"}},  // an empty read is the end
      {{"x\r\n", std::string("y\0z\n", 4), " \t \n"}, {"x\r", std::string("y\0z", 3), " \t "}},
  };
  for (const PiecesCase& c : cases) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
    const UniqueFd reading(ends[0]);
    UniqueFd writing(ends[1]);
    for (const std::string& piece : c.pieces) {
      ASSERT_EQ(write(writing.get(), piece.data(), piece.size()),
                static_cast<ssize_t>(piece.size()));
    }
    writing.Close();
    LineReader reader(reading.get());
    EXPECT_EQ(ReadAll(reader), c.lines) << "first piece: " << (c.pieces.empty() ? "" : c.pieces[0]);
  }
}

// Lines longer than one block of reading, and many short lines in one block.
TEST(LineReaderTest, ReadsLongAndManyLinesWhole) {
  const std::string long_line(200 * 1024 + 7, 'v');
  std::vector<std::string> expected = {long_line, "", long_line + "w"};
  for (int i = 0; i < 30000; ++i) expected.push_back(std::to_string(i));
  std::string contents;
  for (const std::string& line : expected) contents += line + "\n";

  const UniqueFd file(memfd_create("lines", MFD_CLOEXEC));
  ASSERT_TRUE(file.valid());
  ASSERT_EQ(write(file.get(), contents.data(), contents.size()),
            static_cast<ssize_t>(contents.size()));
  ASSERT_EQ(lseek(file.get(), 0, SEEK_SET), 0);
  LineReader reader(file.get());
  EXPECT_EQ(ReadAll(reader), expected);
}

TEST(LineReaderTest, AFailedReadIsAnErrorNotTheEnd) {
  const UniqueFd directory(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory.valid());
  LineReader reader(directory.get());
  EXPECT_EQ(reader.error(), 0);
  std::string line = "before";
  EXPECT_EQ(reader.Next(line), LineReader::Result::kError);
  EXPECT_EQ(reader.error(), EISDIR);
  EXPECT_EQ(reader.Next(line), LineReader::Result::kError) << "an error must stay an error";
  EXPECT_EQ(line, "before");
}

}  // namespace
}  // namespace kv
