// Tests of the record store over lines longer than any record it writes (files written by
// something else): lookups read only what they need, rewrites copy such lines byte for byte,
// and the export passes their tokens on whole.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "store/record_line.h"
#include "store/record_store.h"
#include "store/test_data_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing_support::DataDir;
using testing_support::ReadFile;
using testing_support::WriteFile;

static_assert(kMaxRecordLine == 262402);

// A line of `length` bytes, line feed included, for `key` ("k,vvv...\n").
std::string LineOfLength(std::string_view key, std::size_t length, char fill = 'v') {
  return std::string(key) + "," + std::string(length - key.size() - 2, fill) + "\n";
}

// ---------------------------------------------------------------------------------------
// Lookups.

struct LookupCase {
  std::string name;
  std::string file;  // the record file of the one set
  std::string key;
  StoreResult result;
  std::string value;  // with kOk
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class LongLineLookupTest : public testing::TestWithParam<LookupCase> {};

TEST_P(LongLineLookupTest, ReadsTheValueOrAnswersTooLong) {
  const LookupCase& c = GetParam();
  for (const bool fresh : {true, false}) {  // an index built by reading, or by the store's writes
    SCOPED_TRACE(fresh ? "file read afresh" : "after a write");
    DataDir dir;
    WriteFile(dir.record(0), c.file);
    RecordStore store(1, dir.data());
    if (!fresh) {
      ASSERT_EQ(store.writeRecordToFile("zz", "1"), StoreResult::kOk);
    }
    const StoredValue found = store.restoreFromFile(c.key);
    EXPECT_EQ(found.result, c.result);
    if (c.result == StoreResult::kOk) {
      EXPECT_TRUE(found.value == c.value) << "a value of " << found.value.size() << " bytes";
    }
    // The lines around it stay where they are.
    EXPECT_EQ(store.restoreFromFile("before").value, "1");
    EXPECT_EQ(store.restoreFromFile("after").value, "2");
  }
}

const std::string kLongestValue(kMaxRecordValue, 'v');
const std::string kCommas(262000, ',');

std::vector<LookupCase> LookupCases() {
  using R = StoreResult;
  const std::string key256(kMaxRecordKey, 'k');
  return {
      {"LongestLine", "before,1\n" + key256 + "," + kLongestValue + "\nafter,2\n", key256, R::kOk,
       kLongestValue},
      {"LongestValueAfterAShortKey", "before,1\nk," + kLongestValue + "\nafter,2\n", "k", R::kOk,
       kLongestValue},
      {"ValueOneByteTooLong", "before,1\nk," + kLongestValue + "v\nafter,2\n", "k", R::kTooLong,
       ""},
      {"ValueOfManyBlocks", "before,1\n" + LineOfLength("k", 3 << 20) + "after,2\n", "k",
       R::kTooLong, ""},
      {"OpenLastLineOfManyBlocks",  // one byte off a page boundary: not a cut-short append
       "before,1\nafter,2\n" + LineOfLength("k", (3 << 20) + 2).substr(0, (3 << 20) + 1), "k",
       R::kTooLong, ""},
      {"OpenLastLineOneByteTooLong", "before,1\nafter,2\nk," + kLongestValue + "v", "k",
       R::kTooLong, ""},
      {"OpenLastLineWithTheLongestValue", "before,1\nafter,2\nk," + kLongestValue, "k", R::kOk,
       kLongestValue},
      // Leading commas make the line long, yet its value fits: it is read past the head.
      {"LongLineWhoseValueFits",
       "before,1\n" + kCommas + "k," + std::string(100000, 'w') + "\nafter,2\n", "k", R::kOk,
       std::string(100000, 'w')},
      {"LongLineWhoseValueIsOneByteTooLong",
       "before,1\n" + kCommas + "k," + kLongestValue + "v\nafter,2\n", "k", R::kTooLong, ""},
      // A key token that runs past the longest line is found by no key, not even by the part
      // of it that was read.
      {"KeyTokenLongerThanALine",
       "before,1\n" + std::string(kMaxRecordLine + 5, 'x') + ",v\nafter,2\n",
       std::string(kMaxRecordLine, 'x'), R::kNotFound, ""},
      {"KeyTokenLongerThanALineWithoutComma",
       "before,1\n" + std::string(kMaxRecordLine + 5, 'x') + "\nafter,2\n",
       std::string(kMaxRecordLine, 'x'), R::kNotFound, ""},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, LongLineLookupTest, testing::ValuesIn(LookupCases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Rewrites: cutting other keys' lines out copies the long lines byte for byte, and the index
// keeps every offset after them.

TEST(LongLineRewriteTest, CopiesLongLinesByteForByte) {
  const std::string huge = LineOfLength("huge", (5 << 20) + 3, 'h');
  const std::string keyless = std::string(kMaxRecordLine + 100, 'x') + ",tail\n";
  const std::string bare = std::string(2 * kMaxRecordLine, 'y') + "\n";  // no comma at all
  const std::string open = "open," + std::string(kMaxRecordLine, 'o');   // no line feed
  DataDir dir;
  WriteFile(dir.record(0), "a,1\n" + huge + "b,2\n" + keyless + "c,3\n" + bare + open);
  RecordStore store(1, dir.data());

  EXPECT_EQ(store.delRecord("b"), StoreResult::kOk);
  EXPECT_EQ(store.writeRecordToFile("a", "9"), StoreResult::kOk);
  // Neither the key token of the long line nor the part of it that was read names it.
  EXPECT_EQ(store.delRecord(std::string(kMaxRecordLine, 'x')), StoreResult::kNotFound);
  const std::string expected = huge + keyless + "c,3\n" + bare + open + "\na,9\n";
  EXPECT_TRUE(ReadFile(dir.record(0)) == expected) << "the rewritten file differs";

  RecordStore reread(1, dir.data());
  for (RecordStore* reader : {&store, &reread}) {
    EXPECT_EQ(reader->restoreFromFile("a").value, "9");
    EXPECT_EQ(reader->restoreFromFile("b").result, StoreResult::kNotFound);
    EXPECT_EQ(reader->restoreFromFile("c").value, "3");
    EXPECT_EQ(reader->restoreFromFile("huge").result, StoreResult::kTooLong);
    EXPECT_EQ(reader->restoreFromFile("open").result, StoreResult::kTooLong);
  }

  // Cutting out the long lines themselves.
  EXPECT_EQ(store.delRecord("huge"), StoreResult::kOk);
  EXPECT_EQ(store.delRecord("open"), StoreResult::kOk);
  EXPECT_TRUE(ReadFile(dir.record(0)) == keyless + "c,3\n" + bare + "a,9\n");
  EXPECT_EQ(store.restoreFromFile("c").value, "3");
}

// ---------------------------------------------------------------------------------------
// Export: the tokens of every line, of any length, as ParseRecordLine splits them.

std::string Pair(std::string_view key, std::string_view value) {
  return "\t\t<KVPair>\n\t\t\t<Key>\xE2\x80\x8B" + std::string(key) +
         "</Key>\n\t\t\t<Value>\xE2\x80\x8B" + std::string(value) + "</Value>\n\t\t</KVPair>\n";
}

// The export of one set by the definition: each line split by ParseRecordLine.
std::string ExpectedExport(std::string_view file) {
  std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\t<KVStore>\n";
  while (!file.empty()) {
    const std::size_t feed = file.find('\n');
    const std::string_view line = file.substr(0, feed == std::string_view::npos ? feed : feed + 1);
    const RecordTokens tokens = ParseRecordLine(line);
    document += Pair(tokens.key.value_or(""), tokens.value.value_or(""));
    file.remove_prefix(line.size());
  }
  return document + "\t</KVStore>";
}

TEST(LongLineExportTest, MatchesTheTokensOfEveryLine) {
  std::mt19937 random(7);
  // Runs of one byte, of lengths from one to beyond a read block.
  const std::string alphabet = ",\nab";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::discrete_distribution<int> scale({50, 30, 15, 5});
  const std::size_t scales[] = {3, 300, 300000, 1500000};
  for (int round = 0; round < 12; ++round) {
    std::string file;
    while (file.size() < (3 << 20)) {
      const char byte = alphabet[pick(random)];
      const std::size_t run =
          std::uniform_int_distribution<std::size_t>(1, scales[scale(random)])(random);
      file.append(byte == '\n' ? std::min<std::size_t>(run, 2) : run, byte);
    }
    DataDir dir;
    WriteFile(dir.record(0), file);
    const RecordStore store(1, dir.data());
    ASSERT_TRUE(store.dumpToFile(dir.root() / "export.xml"));
    ASSERT_TRUE(ReadFile(dir.root() / "export.xml") == ExpectedExport(file))
        << "round " << round << ": the export differs";
  }
}

TEST(LongLineExportTest, HugeValueIsWrittenWhole) {
  const std::string value((3 << 20) + 5, 'h');
  DataDir dir;
  WriteFile(dir.record(0), "a,1\nhuge," + value + "\nb,2");
  const RecordStore store(1, dir.data());
  ASSERT_TRUE(store.dumpToFile(dir.root() / "export.xml"));
  EXPECT_TRUE(ReadFile(dir.root() / "export.xml") ==
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\t<KVStore>\n" + Pair("a", "1") +
                  Pair("huge", value) + Pair("b", "2") + "\t</KVStore>");
}

}  // namespace
}  // namespace kv
