// Tests of the cache snapshot: the document byte for byte, the flags it shows after each kind
// of operation, and how it replaces the previous file.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache.h"
#include "store/test_data_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing_support::DataDir;
using testing_support::ReadFile;
using testing_support::ReplaceFile;

// Spelled out here instead of shared with the writer, so an accidental change to the bytes there
// fails these tests. Header and footer together take 50 + 11 = 61 bytes, a sum the size check in
// SetNumbersGrowToTwoDigits relies on.
constexpr std::string_view kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\t<KVCache>\n";
constexpr std::string_view kFooter = "\t</KVCache>";
// Opening lines of an entry by (isReferenced, valid); \xE2\x80\x8B is U+200B.
constexpr std::string_view kOpenNotReferencedValid =
    "\t\t\t<CacheEntry isReferenced=\"\xE2\x80\x8B\xE2\x80\x8B"
    "false\"\xE2\x80\x8BisValid=\""
    "\xE2\x80\x8B"
    "true\">\n";
constexpr std::string_view kOpenReferencedValid =
    "\t\t\t<CacheEntry isReferenced=\"\xE2\x80\x8B\xE2\x80\x8B"
    "true\"\xE2\x80\x8BisValid=\""
    "\xE2\x80\x8B"
    "true\">\n";
// The literal must break between \x8B and "false": f and a are hex digits, so written together
// they would be taken into the escape as \x8Bfa.
constexpr std::string_view kOpenNotReferencedInvalid =
    "\t\t\t<CacheEntry isReferenced=\"\xE2\x80\x8B\xE2\x80\x8B"
    "false\"\xE2\x80\x8BisValid=\""
    "\xE2\x80\x8B"
    "false\">\n";

// A free entry, as every entry starts.
const std::string kFreeEntry =
    std::string(kOpenNotReferencedInvalid) +
    "\t\t\t\t<Key></Key>\n\t\t\t\t<Value></Value>\n\t\t\t</CacheEntry>\n";

// The document of a cache of one set of one entry.
std::string OneEntryDocument(std::string_view opening, std::string_view key,
                             std::string_view value) {
  // Key and value go in unescaped, as toXML writes them. The set number is fixed at 0, so this
  // fits only a cache made with Make(1, 1).
  std::string text(kHeader);
  text.append("\t\t<Set Id=\"0\">\n").append(opening);
  text.append("\t\t\t\t<Key>").append(key).append("</Key>\n");
  text.append("\t\t\t\t<Value>").append(value).append("</Value>\n");
  text.append("\t\t\t</CacheEntry>\n\t\t</Set>\n").append(kFooter);
  return text;
}

// The search resumes one byte after each hit, so overlapping occurrences would count separately;
// the tags counted here cannot overlap themselves.
std::size_t Count(std::string_view text, std::string_view piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string_view::npos;
       at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

// Directory iteration has no defined order; sorting lets a test compare the result with a fixed
// list and so notice a leftover temporary file.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class SnapshotTest : public testing::Test {
 protected:
  // Uses EXPECT_NE because the ASSERT macros work only in functions that return void.
  std::unique_ptr<Cache> Make(int sets, int nway) {
    std::unique_ptr<Cache> cache = Cache::cacheInit(sets, nway, dir_.data());
    EXPECT_NE(cache, nullptr);
    return cache;
  }
  // The snapshot lies in the cache's own data directory, so Entries(dir_.data()) shows it beside
  // the files that puts create.
  std::string snapshot() const { return (dir_.data() / "CacheXML.xml").string(); }

  DataDir dir_;
};

// The expected text is written out in full, independent of OneEntryDocument and kFreeEntry, so a
// mistake in those helpers cannot hide here.
TEST_F(SnapshotTest, OneFreeEntryIsTheMinimalDocument) {
  Make(1, 1)->toXML(snapshot());
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\t<KVCache>\n\t\t<Set Id=\"0\">\n"
      "\t\t\t<CacheEntry isReferenced=\"\xE2\x80\x8B\xE2\x80\x8B"
      "false\"\xE2\x80\x8BisValid=\""
      "\xE2\x80\x8B"
      "false\">\n\t\t\t\t<Key></Key>\n\t\t\t\t<Value></Value>\n"
      "\t\t\t</CacheEntry>\n\t\t</Set>\n\t</KVCache>";
  // 61 bytes of header and footer, 24 for the set's two lines with a one-digit number, and 117 for
  // a free entry make 202. This checks the literal itself before it is used to judge toXML.
  ASSERT_EQ(expected.size(), 202u);
  EXPECT_EQ(ReadFile(snapshot()), expected);
}

TEST_F(SnapshotTest, EveryEntryOfEverySetIsWritten) {
  const std::unique_ptr<Cache> cache = Make(4, 8);
  for (int i = 0; i < 12; ++i) {  // into sets 1 and 2 only
    // Even i gives one letter and odd i two: "a", "bb", "c", "dd" and so on to "ll". That makes
    // twelve distinct keys, six of each length, fewer than the eight places of a set.
    const std::string key(1 + i % 2, static_cast<char>('a' + i));
    ASSERT_EQ(cache->putData(key, "v"), WriteResult::kOk);
    // The get marks the entry as referenced, so the document mixes referenced, valid entries with
    // free ones.
    cache->getData(key);
  }
  cache->toXML(snapshot());
  // A snapshot that could not be read becomes an empty text, which fails the checks below instead
  // of ending the test with an exception.
  const std::string text = ReadFile(snapshot()).value_or("");

  EXPECT_TRUE(text.starts_with(kHeader));
  EXPECT_TRUE(text.ends_with(std::string("\t\t</Set>\n").append(kFooter)));
  EXPECT_EQ(Count(text, "<Set Id="), 4u);
  std::size_t at = 0;
  for (int set = 0; set < 4; ++set) {
    // Each search starts at the previous hit, so a set line standing too early is not found. After
    // a miss, at is npos and the later searches miss as well.
    at = text.find("\t\t<Set Id=\"" + std::to_string(set) + "\">\n", at);
    EXPECT_NE(at, std::string::npos) << "set " << set << " missing or out of order";
  }
  // 4 sets of 8 positions give 32: free entries are written too, not only the twelve that hold a
  // pair.
  EXPECT_EQ(Count(text, "\t\t\t<CacheEntry isReferenced="), 32u);
  EXPECT_EQ(Count(text, "\t\t\t</CacheEntry>\n"), 32u);
}

enum class Op { kPut, kGet, kDelete };

struct FlagStep {
  Op op;
  std::string value;  // for a put
  std::string_view opening;
  std::string shown_value;
};

// With a single entry every step acts on the same one. A get sets the referenced flag, the next
// put clears it, and a delete clears both flags but leaves the pair's text in place.
TEST_F(SnapshotTest, FlagsFollowPutGetPutDelete) {
  const std::unique_ptr<Cache> cache = Make(1, 1);
  const std::vector<FlagStep> steps = {
      {Op::kPut, "v", kOpenNotReferencedValid, "v"},     {Op::kGet, "", kOpenReferencedValid, "v"},
      {Op::kPut, "w", kOpenNotReferencedValid, "w"},     {Op::kGet, "", kOpenReferencedValid, "w"},
      {Op::kDelete, "", kOpenNotReferencedInvalid, "w"},  // the last pair stays
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const FlagStep& step = steps[i];
    switch (step.op) {
      case Op::kPut:
        ASSERT_EQ(cache->putData("k", step.value), WriteResult::kOk);
        break;
      case Op::kGet:
        ASSERT_EQ(cache->getData("k").status, GetResult::Status::kFound);
        break;
      case Op::kDelete:
        ASSERT_EQ(cache->delData("k"), WriteResult::kOk);
        break;
    }
    cache->toXML(snapshot());
    EXPECT_EQ(ReadFile(snapshot()), OneEntryDocument(step.opening, "k", step.shown_value));
  }
}

TEST_F(SnapshotTest, KeysAndValuesAreWrittenRaw) {
  const std::unique_ptr<Cache> cache = Make(1, 1);
  ASSERT_EQ(cache->putData("<&\"'>", "a<b>&c\"d'"), WriteResult::kOk);
  cache->toXML(snapshot());
  EXPECT_EQ(ReadFile(snapshot()),
            OneEntryDocument(kOpenNotReferencedValid, "<&\"'>", "a<b>&c\"d'"));
}

TEST_F(SnapshotTest, SetNumbersGrowToTwoDigits) {
  Make(11, 1)->toXML(snapshot());
  std::string expected(kHeader);
  for (int set = 0; set < 11; ++set) {
    expected += "\t\t<Set Id=\"" + std::to_string(set) + "\">\n" + kFreeEntry + "\t\t</Set>\n";
  }
  expected += kFooter;
  // Each set costs 23 bytes of tags plus its number and 117 for the free entry. The numbers 0 to 9
  // and 10 add 10 + 2 = 12 digits.
  ASSERT_EQ(expected.size(), 61u + 11 * (23 + 117) + 12);
  EXPECT_EQ(ReadFile(snapshot()), expected);
}

// The temporary file cannot be made in a directory that does not exist, so toXML returns early and
// must not create the directory itself.
TEST_F(SnapshotTest, MissingDirectoryWritesNothing) {
  const fs::path missing = dir_.root() / "missing";
  Make(1, 1)->toXML((missing / "CacheXML.xml").string());
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(Entries(dir_.root()), std::vector<std::string>{"ServerData"});
}

TEST_F(SnapshotTest, ReplacesThePreviousFileAndLeavesNoTemporaryFile) {
  // Longer than the new document of 202 bytes, so writing over the old file without replacing it
  // would leave a tail of x.
  ReplaceFile(snapshot(), std::string(4096, 'x'));
  Make(1, 1)->toXML(snapshot());
  EXPECT_EQ(ReadFile(snapshot()).value_or("").size(), 202u);
  EXPECT_EQ(Entries(dir_.data()), std::vector<std::string>{"CacheXML.xml"});
}

// Sets a file size limit for the process, and ignores the signal that a write past it would
// raise, until the end of the scope.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with an
    // error that toXML can handle.
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. An unprivileged process cannot raise a hard limit again, so
    // lowering that would make the restore fail.
    const rlimit limit{.rlim_cur = bytes, .rlim_max = saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    // Restored after the limit, so the low limit is never in force together with the default
    // action of the signal.
    std::signal(SIGXFSZ, saved_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*saved_handler_)(int) = nullptr;
};

TEST_F(SnapshotTest, FailedWriteKeepsThePreviousFile) {
  const std::unique_ptr<Cache> cache = Make(1, 1);
  // Stored before the limit is set, so the put's own file is written freely. The 20000-byte value
  // then makes the document exceed 8192 bytes.
  ASSERT_EQ(cache->putData("k", std::string(20000, 'v')), WriteResult::kOk);
  ReplaceFile(snapshot(), "previous");
  {
    const FileSizeLimit limit(8192);
    cache->toXML(snapshot());
  }
  EXPECT_EQ(ReadFile(snapshot()), "previous");
  EXPECT_EQ(Entries(dir_.data()),
            (std::vector<std::string>{"CacheXML.xml", "kvstore_setid_0.csv"}));
}

TEST_F(SnapshotTest, FailedRenameLeavesNoTemporaryFile) {
  // A regular file cannot be renamed onto a directory, so the document is written completely and
  // only the last step fails; toXML must then unlink its temporary file.
  fs::create_directory(snapshot());
  Make(1, 1)->toXML(snapshot());
  EXPECT_TRUE(fs::is_directory(snapshot()));
  EXPECT_EQ(Entries(dir_.data()), std::vector<std::string>{"CacheXML.xml"});
}

}  // namespace
}  // namespace kv
