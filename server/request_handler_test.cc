// Tests of the request handler: every rule of its table, byte for byte.
#include "server/request_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/file.h"
#include "store/test_data_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Builds the expected reply with GenerateXML, the function the handler itself uses; the rows
// GetGivesKeyAndValue and GetOfEmptyValueGivesKeyAlone spell out the XML by hand, so the layout is
// checked apart from it.
std::string Status(std::string_view text) { return GenerateXML("", "", text, "resp"); }
// The type comes first here, while GenerateXML takes it last, after the status. Some rows also
// pass the type "resp" to build an expected reply.
std::string Request(std::string_view type, std::string_view key, std::string_view value = "") {
  return GenerateXML(key, value, "", type);
}

// A cache of 4 sets of 8 entries over record files in a fresh directory.
class HandlerFixture {
 public:
  HandlerFixture() { cache_ = Cache::cacheInit(4, 8, data().string()); }
  fs::path data() const { return dir_.data(); }
  // The set is the key's length modulo 4, so "apple" (5 bytes) and "k" (1) share
  // kvstore_setid_1.csv, while "pear" (4) goes to kvstore_setid_0.csv. This must change together
  // with the set count given to cacheInit and with the cache's own choice of set.
  fs::path record(std::string_view key) const {
    return data() / ("kvstore_setid_" + std::to_string(key.size() % 4) + ".csv");
  }
  Cache& cache() { return *cache_; }
  // The handler goes by the oversized flag and does not measure the text against the text bound
  // itself, so the framed rows can do with about a thousand bytes.
  std::string Serve(std::string text, bool oversized = false) {
    return serveRequest(Frame{std::move(text), oversized}, *cache_);
  }
  // The same request as the server's connections serve it: started, and its write, if any,
  // made through the set's queue.
  std::string ServeThroughQueue(std::string text, bool oversized = false) {
    StartedRequest started = StartRequest(Frame{std::move(text), oversized}, *cache_);
    if (!started.write) return std::move(started.response);
    std::string response;
    // Copied out, so that the callback does not refer to started, whose key and value are moved
    // from in the same call.
    const RecordWrite::Kind kind = started.write->kind;
    // The callback fills a local variable that is returned right after, so this helper counts on
    // Write having run it before returning.
    cache_->Write(
        kind, std::move(started.write->key), std::move(started.write->value),
        [&response, kind](WriteResult result) { response = WriteResponse(kind, result); });
    return response;
  }

 private:
  // Declared before cache_ and so destroyed after it: the directory outlives the cache whose files
  // it holds.
  testing_support::DataDir dir_;
  std::unique_ptr<Cache> cache_;
};

// One length at each limit and one just past it: 256 bytes for a key, 262144 for a value.
const std::string kKey256(256, 'k');
const std::string kKey257(257, 'k');
const std::string kValueMax(262144, 'v');
const std::string kValueOver(262145, 'v');

// One row, run by both parameterized tests below. before prepares the cache or its files, the
// request is served once and its reply compared in full, and after looks at what was left behind.
struct HandlerCase {
  std::string name;
  std::function<void(HandlerFixture&)> before;  // may be empty
  std::string request;
  bool oversized = false;  // the request as the framer marks a message over the text bound
  std::string response;
  std::function<void(HandlerFixture&)> after;  // further checks; may be empty
};

// GoogleTest finds this by its name and argument type when it prints a parameter; the row's name
// takes the place of a dump of the object's bytes.
void PrintTo(const HandlerCase& c, std::ostream* os) { *os << c.name; }

// Puts a pair straight into the cache, past the handler's checks. A failed ASSERT_EQ leaves only
// this helper, not the test that called it, and is allowed here because the function returns void.
void Stored(HandlerFixture& f, const std::string& key, const std::string& value) {
  ASSERT_EQ(f.cache().putData(key, value), WriteResult::kOk);
}

// Checks that a refused put left nothing, neither an entry nor a file. The file check holds only
// while no other key of the same set was stored, which is so in the rows using it, as they start
// from an empty cache.
void ExpectAbsent(HandlerFixture& f, const std::string& key) {
  EXPECT_EQ(f.cache().getData(key).status, GetResult::Status::kNotFound);
  EXPECT_FALSE(fs::exists(f.record(key)));
}

// Some rows break two rules at once to pin down their order: the key "a,b" with a line feed in the
// value has to give "Invalid key". Where a storage failure is wanted, a directory is created under
// the record file's name, so that it cannot be opened for writing or read as a file.
std::vector<HandlerCase> Cases() {
  return {
      {"PutStores",
       {},
       Request("putreq", "apple", "red"),
       false,
       Status("Success"),
       [](HandlerFixture& f) { EXPECT_EQ(f.cache().getData("apple").value, "red"); }},
      {"PutReplaces", [](HandlerFixture& f) { Stored(f, "apple", "red"); },
       Request("putreq", "apple", "green"), false, Status("Success"),
       [](HandlerFixture& f) { EXPECT_EQ(f.cache().getData("apple").value, "green"); }},
      {"GetGivesKeyAndValue",
       [](HandlerFixture& f) { Stored(f, "apple", "red"); },
       Request("getreq", "apple"),
       false,
       R"(<?xml version="1.0" encoding="UTF-8"?><KVMessage type="resp"><Key>apple</Key><Value>red</Value></KVMessage>)",
       {}},
      {"GetOfEmptyValueGivesKeyAlone",
       [](HandlerFixture& f) { Stored(f, "apple", ""); },
       Request("getreq", "apple"),
       false,
       R"(<?xml version="1.0" encoding="UTF-8"?><KVMessage type="resp"><Key>apple</Key></KVMessage>)",
       {}},
      {"GetIgnoresAValueWithinTheLimit",
       [](HandlerFixture& f) { Stored(f, "apple", "red"); },
       Request("getreq", "apple", "ignored"),
       false,
       Request("resp", "apple", "red"),
       {}},
      {"GetOfAbsentKey", {}, Request("getreq", "apple"), false, Status("Does not exist"), {}},
      {"DeleteOfPresentKey", [](HandlerFixture& f) { Stored(f, "apple", "red"); },
       Request("delreq", "apple"), false, Status("Success"),
       [](HandlerFixture& f) { EXPECT_EQ(f.cache().delData("apple"), WriteResult::kNotFound); }},
      {"DeleteOfAbsentKey", {}, Request("delreq", "apple"), false, Status("Does not exist"), {}},
      {"KeyOfTheLongestLengthIsServed",
       {},
       Request("putreq", kKey256, "v"),
       false,
       Status("Success"),
       {}},
      {"KeyOneByteTooLong",
       {},
       Request("putreq", kKey257, "v"),
       false,
       Status("Oversized key"),
       [](HandlerFixture& f) { ExpectAbsent(f, kKey257); }},
      {"ValueOfTheLongestLengthIsStored",
       {},
       Request("putreq", "k", kValueMax),
       false,
       Status("Success"),
       [](HandlerFixture& f) { EXPECT_EQ(f.cache().getData("k").value.size(), 262144u); }},
      {"ValueOneByteTooLong",
       {},
       Request("putreq", "k", kValueOver),
       false,
       Status("Oversized value"),
       [](HandlerFixture& f) { ExpectAbsent(f, "k"); }},
      {"OversizedKeyComesBeforeOversizedValue",
       {},
       Request("putreq", kKey257, kValueOver),
       false,
       Status("Oversized key"),
       {}},
      {"OversizedKeyComesBeforeTheType",
       {},
       Request("nonsense", kKey257),
       false,
       Status("Oversized key"),
       {}},
      {"OversizedValueOfAGet",
       {},
       Request("getreq", "k", kValueOver),
       false,
       Status("Oversized value"),
       {}},
      {"OversizedValueOfADelete",
       {},
       Request("delreq", "k", kValueOver),
       false,
       Status("Oversized value"),
       {}},
      {"NoType",
       {},
       Request("", "apple"),
       false,
       Status("XML Error: Received unparseable message"),
       {}},
      {"ResponseTypeIsNoRequest",
       {},
       Request("resp", "apple"),
       false,
       Status("XML Error: Received unparseable message"),
       {}},
      {"TypesAreCaseSensitive",
       {},
       Request("PUTREQ", "apple", "red"),
       false,
       Status("XML Error: Received unparseable message"),
       {}},
      {"ForeignBytes", {}, "hello\n", false, Status("XML Error: Received unparseable message"), {}},
      {"MessageElementIsIgnored",
       {},
       R"(<?xml version="1.0" encoding="UTF-8"?><KVMessage type="putreq"><Key>a</Key><Value>b</Value><Message>x</Message></KVMessage>)",
       false,
       Status("Success"),
       {}},
      {"EmptyKeyIsInvalid",
       {},
       Request("putreq", "", "red"),
       false,
       Status("Invalid key"),
       [](HandlerFixture& f) { ExpectAbsent(f, ""); }},
      {"KeyWithACommaIsInvalid",
       {},
       Request("putreq", "a,b", "c"),
       false,
       Status("Invalid key"),
       [](HandlerFixture& f) { ExpectAbsent(f, "a,b"); }},
      {"KeyWithALineFeedIsInvalid",
       {},
       Request("putreq", "a\nb", "c"),
       false,
       Status("Invalid key"),
       [](HandlerFixture& f) { ExpectAbsent(f, "a\nb"); }},
      {"ValueWithALineFeedIsInvalid",
       {},
       Request("putreq", "a", "b\nc,d"),
       false,
       Status("Invalid value"),
       [](HandlerFixture& f) { ExpectAbsent(f, "a"); }},
      {"KeyIsJudgedBeforeValue",
       {},
       Request("putreq", "a,b", "c\nd"),
       false,
       Status("Invalid key"),
       {}},
      {"ValueWithACommaIsValid",
       {},
       Request("putreq", "a", "b,c"),
       false,
       Status("Success"),
       [](HandlerFixture& f) { EXPECT_EQ(f.cache().getData("a").value, "b,c"); }},
      {"GetOfAKeyWithACommaFindsNothing",
       [](HandlerFixture& f) { Stored(f, "a", "b,c"); },
       Request("getreq", "a,b"),
       false,
       Status("Does not exist"),
       {}},
      {"PutWhoseRecordFileCannotBeWritten",
       [](HandlerFixture& f) { fs::create_directory(f.record("apple")); },
       Request("putreq", "apple", "red"), false, Status("Storage Error: Could not write record"),
       [](HandlerFixture& f) {
         // Only kFound is ruled out: with a directory in the file's place the read can give a
         // storage error rather than kNotFound.
         EXPECT_NE(f.cache().getData("apple").status, GetResult::Status::kFound);
       }},
      {"GetWhoseRecordFileCannotBeRead",
       [](HandlerFixture& f) { fs::create_directory(f.record("apple")); },
       Request("getreq", "apple"),
       false,
       Status("Storage Error: Could not read record"),
       {}},
      {"DeleteWhoseRecordFileCannotBeRewritten",
       [](HandlerFixture& f) { fs::create_directory(f.record("apple")); },
       Request("delreq", "apple"),
       false,
       Status("Storage Error: Could not write record"),
       {}},
      {"StoredValueTooLongToSend",
       [](HandlerFixture& f) { std::ofstream(f.record("k")) << "k," << kValueOver << "\n"; },
       Request("getreq", "k"),
       false,
       Status("Oversized value"),
       {}},
      {"FramedOversizedKey",
       {},
       R"(<?xml version="1.0" encoding="UTF-8"?><KVMessage type="putreq"><Key>)" +
           std::string(300, 'k') + "</Key><Value>" + std::string(1000, 'v'),
       true,
       Status("Oversized key"),
       {}},
      {"FramedOversizedKeyWithoutItsEnd",
       {},
       R"(<?xml version="1.0" encoding="UTF-8"?><KVMessage type="putreq"><Key>)" +
           std::string(1000, 'k'),
       true,
       Status("Oversized key"),
       {}},
      {"FramedOversizedValue",
       {},
       R"(<?xml version="1.0" encoding="UTF-8"?><KVMessage type="putreq"><Key>k</Key><Value>)" +
           std::string(1000, 'v'),
       true,
       Status("Oversized value"),
       [](HandlerFixture& f) { ExpectAbsent(f, "k"); }},
  };
}

// Empty, since each test makes its own HandlerFixture: every row thus runs in a fresh directory
// with a new cache.
class RequestHandlerTest : public testing::TestWithParam<HandlerCase> {};

TEST_P(RequestHandlerTest, Answers) {
  const HandlerCase& c = GetParam();
  HandlerFixture fixture;
  // Calling an empty std::function would throw, so rows without a preparation are skipped here.
  if (c.before) c.before(fixture);
  EXPECT_EQ(fixture.Serve(c.request, c.oversized), c.response);
  if (c.after) c.after(fixture);
}

// The same rows with the same expected replies, so that a put or delete made through Write cannot
// drift from the putData and delData of serveRequest unnoticed.
TEST_P(RequestHandlerTest, AnswersWithTheWriteMadeThroughTheQueue) {
  const HandlerCase& c = GetParam();
  HandlerFixture fixture;
  if (c.before) c.before(fixture);
  EXPECT_EQ(fixture.ServeThroughQueue(c.request, c.oversized), c.response);
  if (c.after) c.after(fixture);
}

// GoogleTest needs names that are unique and made of letters, digits and underscores, so a row's
// name can hold no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Rows, RequestHandlerTest, testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// Takes every descriptor the process may still open, under a lowered soft limit, and gives
// them and the limit back when it goes.
class DescriptorsTaken {
 public:
  DescriptorsTaken() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // The copy keeps the hard limit as it is, so the soft limit can be raised again at the end
    // without privilege.
    rlimit lowered = saved_;
    // Keeps the loop below short: open fails once no descriptor number under 256 is free.
    lowered.rlim_cur = 256;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.emplace_back(fd);
  }
  ~DescriptorsTaken() {
    taken_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

 private:
  rlimit saved_{};
  std::vector<UniqueFd> taken_;
};

TEST(RequestHandlerOutOfDescriptorsTest, GetOfAStoredKeyIsAReadErrorNotAbsent) {
  HandlerFixture fixture;
  // The temporary stream is destroyed at the end of the statement, so the line is written and its
  // descriptor closed before DescriptorsTaken uses up the rest.
  std::ofstream(fixture.record("apple")) << "apple,red\n";  // in the file, not in the cache
  {
    const DescriptorsTaken taken;
    EXPECT_EQ(fixture.Serve(Request("getreq", "apple")),
              Status("Storage Error: Could not read record"));
    // A key whose record file does not exist is still absent.
    EXPECT_EQ(fixture.Serve(Request("getreq", "pear")), Status("Does not exist"));
  }
  // The block has ended and the descriptors are free again: the same key is now found, so the
  // failed read did not leave it marked as absent.
  EXPECT_EQ(fixture.Serve(Request("getreq", "apple")), Request("resp", "apple", "red"));
}

}  // namespace
}  // namespace kv
