// Tests of the stream framer: how a connection's bytes are cut into messages, whatever pieces
// they arrive in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "message/message.h"

namespace kv {
namespace {

// It must stay above kHead, which is built from it during static initialization; within one file
// that runs in order of definition.
const std::string kDecl = R"(<?xml version="1.0" encoding="UTF-8"?>)";
// A put request broken off inside its value, so a case can go on with any value bytes and choose
// where the end markers fall.
const std::string kHead = kDecl + R"(<KVMessage type="putreq"><Key>k</Key><Value>)";

// An empty value yields a message without a value element, because GenerateXML leaves it out.
std::string Put(std::string_view key, std::string_view value) {
  return GenerateXML(key, value, "", "putreq");
}

// Pops every complete message.
std::vector<Frame> Drain(MessageFramer& framer) {
  std::vector<Frame> frames;
  while (std::optional<Frame> frame = framer.Next()) frames.push_back(std::move(*frame));
  // The count must agree with Next, which has just reported that nothing is left.
  EXPECT_EQ(framer.ready(), 0u);
  return frames;
}

std::vector<std::string> Texts(const std::vector<Frame>& frames) {
  std::vector<std::string> texts;
  for (const Frame& frame : frames) {
    // Checked here so that each test comparing texts also proves that none of them was cut at the
    // bound.
    EXPECT_FALSE(frame.oversized);
    texts.push_back(frame.text);
  }
  return texts;
}

// Ways of cutting a stream into feeds: each returns the sizes of the pieces.
enum class Split { kWhole, kByteByByte, kRandom };

// The sizes add up to `total`, which FeedSplit needs to deliver the whole stream. The seed matters
// only for random cuts.
std::vector<std::size_t> PieceSizes(Split split, std::size_t total, unsigned seed) {
  switch (split) {
    case Split::kWhole:
      return {total};
    case Split::kByteByByte:
      return std::vector<std::size_t>(total, 1);
    case Split::kRandom: {
      // A fixed seed repeats the same cuts from run to run with one standard library; the
      // distribution's mapping may differ in another.
      std::mt19937 random(seed);
      std::uniform_int_distribution<std::size_t> size(1, 40);
      std::vector<std::size_t> sizes;
      for (std::size_t fed = 0; fed < total;) {
        // The last piece is clipped to what is left: with 100 bytes in all and 90 fed, a draw of
        // 25 gives 10.
        sizes.push_back(std::min(size(random), total - fed));
        fed += sizes.back();
      }
      return sizes;
    }
  }
  // Reached only for a value outside the enumerators; it keeps the function from running off its
  // end.
  return {};
}

void FeedSplit(MessageFramer& framer, std::string_view stream, Split split, unsigned seed) {
  // The sizes are computed once, from the full length, before the loop starts to shorten the
  // stream.
  for (const std::size_t size : PieceSizes(split, stream.size(), seed)) {
    framer.Feed(stream.substr(0, size));
    stream.remove_prefix(size);
  }
}

// Streams whose messages come out the same however the stream is cut.
struct StreamCase {
  std::string name;
  std::string stream;
  std::vector<std::string> messages;
};

// Each message here holds its end marker once, at its end. An end marker inside a value would make
// the outcome depend on the cuts, since a feed that ends right after a marker ends the message;
// such inputs belong in FeedCases.
std::vector<StreamCase> StreamCases() {
  const std::string a = Put("apple", "red");
  const std::string b = GenerateXML("apple", "", "", "getreq");
  const std::string big = Put("k", std::string(5000, 'v'));
  std::string fifty_stream;
  std::vector<std::string> fifty;
  for (int i = 0; i < 50; ++i) {
    // For i = 0 the value is empty, so the first message has no value element. Lengths then grow
    // by one each, which moves the message borders against the cuts.
    fifty.push_back(Put("key" + std::to_string(i), std::string(i, 'x')));
    fifty_stream += fifty.back();
  }
  // Fed byte by byte, the first "<" begins a marker match and the second one breaks it. The second
  // must count as the start of a new match; dropping to zero there would miss the end marker.
  const std::string stray = kHead + "v</Value><</KVMessage>";  // a "<" just before the end
  return {
      {"OneMessage", a, {a}},
      {"LargeMessage", big, {big}},
      {"TwoMessages", a + b, {a, b}},
      {"FiftyMessages", fifty_stream, fifty},
      {"TrailingLineFeed", a + "\n", {a}},
      {"LessThanBeforeEndMarker", stray + b, {stray, b}},
      {"WhiteSpaceAround", " \r\n\t" + a + " \t\r\n" + b + "\r\n", {a, b}},
  };
}

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class FramerStreamTest : public testing::TestWithParam<StreamCase> {};

TEST_P(FramerStreamTest, SameMessagesHoweverSplit) {
  const StreamCase& c = GetParam();
  const struct {
    Split split;
    unsigned seed;
  } ways[] = {{Split::kWhole, 0},  {Split::kByteByByte, 0}, {Split::kRandom, 1},
              {Split::kRandom, 2}, {Split::kRandom, 3},     {Split::kRandom, 4}};
  for (const auto& way : ways) {
    SCOPED_TRACE(testing::Message()
                 << "split " << static_cast<int>(way.split) << " seed " << way.seed);
    // A new framer for each way of cutting, so no state passes from one to the next.
    MessageFramer framer;
    FeedSplit(framer, c.stream, way.split, way.seed);
    EXPECT_EQ(Texts(Drain(framer)), c.messages);
    // White space after the last message must not count as the start of another one.
    EXPECT_FALSE(framer.holds_partial());
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, FramerStreamTest, testing::ValuesIn(StreamCases()),
                         [](const testing::TestParamInfo<StreamCase>& info) {
                           return info.param.name;
                         });

// Feeds given one by one, where the cut points matter.
struct FeedCase {
  std::string name;
  std::vector<std::string> feeds;
  // Nothing is popped until the last feed, so these counts are running totals and never fall.
  std::vector<std::size_t> ready_after;  // messages waiting after each feed
  std::vector<std::string> messages;
  bool holds_partial = false;  // after the last feed
};

std::vector<FeedCase> FeedCases() {
  const std::string a = Put("apple", "red");
  const std::string b = GenerateXML("apple", "", "", "getreq");
  // End markers followed by bytes other than white space or a whole "<?xml" are not ends.
  const std::string inner = Put(
      "k", "a</KVMessage>b</KVMessage><x</KVMessage><? </KVMessage><?xm!</KVMessage></KVMessage>");
  // The counts follow from what stands after an end marker when a feed ends. In
  // "DeclarationPrefixAfterMarkerWaits" the first feed stops at "<?x", which could still turn out
  // to be value bytes, so 0 are ready; the rest of the declaration then completes the first
  // message and its own end marker the second, giving 2. If the feed stops right at the marker,
  // the message is out at once. Foreign input always runs to the end of its feed, so a message in
  // the next feed is read normally.
  return {
      {"EndMarkersInsideValueInOnePiece", {inner + b}, {2}, {inner, b}},
      {"EndMarkerEndingAFeedEndsTheMessage",
       {kHead + "a</KVMessage>", "b</Value></KVMessage>"},
       {1, 2},
       {kHead + "a</KVMessage>", "b</Value></KVMessage>"}},
      {"DeclarationPrefixAfterMarkerWaits", {a + "<?x", b.substr(3)}, {0, 2}, {a, b}},
      {"EachByteOfDeclarationStartWaits",
       {a, "<", "?", "x", "m", b.substr(4)},
       {1, 1, 1, 1, 1, 2},
       {a, b}},
      {"BrokenDeclarationAfterMarkerContinuesBody",
       {kHead + "a</KVMessage><?x", "q</Value></KVMessage>"},
       {0, 1},
       {kHead + "a</KVMessage><?xq</Value></KVMessage>"}},
      {"LessThanAfterMarkerBeginsAnotherMarker",
       {kHead + "a</KVMessage><", "/KVMessage>"},
       {0, 1},
       {kHead + "a</KVMessage></KVMessage>"}},
      {"IncompleteMessageIsHeld", {a.substr(0, 60), a.substr(60, 20)}, {0, 0}, {}, true},
      {"WhiteSpaceOnly", {" \r\n", "\t "}, {0, 0}, {}},
      {"ForeignBytes", {"hello world\n"}, {1}, {"hello world\n"}},
      {"ForeignAfterWhiteSpace", {" \n\tPUT k v"}, {1}, {"PUT k v"}},
      {"ForeignIncludesLaterMessages", {"junk" + a + b}, {1}, {"junk" + a + b}},
      {"ForeignAfterMessage", {a + "\nhello", b}, {2, 3}, {a, "hello", b}},
      {"ForeignTakesWholeFeedNotLater", {"x", "y"}, {1, 2}, {"x", "y"}},
      {"DeclarationPrefixThenForeign",
       {"<?xml ver", "sion=2 junk"},
       {0, 1},
       {"<?xml version=2 junk"}},
      {"DeclarationPrefixThenForeignInOnePiece", {"<?xml junk\n"}, {1}, {"<?xml junk\n"}},
      {"NothingMissingButTheEnd", {a.substr(0, a.size() - 1), a.substr(a.size() - 1)}, {0, 1}, {a}},
  };
}

void PrintTo(const FeedCase& c, std::ostream* os) { *os << c.name; }

class FramerFeedTest : public testing::TestWithParam<FeedCase> {};

TEST_P(FramerFeedTest, CutsMessages) {
  const FeedCase& c = GetParam();
  // The loop indexes both lists by feed, so a case with unequal lengths has to stop here.
  ASSERT_EQ(c.feeds.size(), c.ready_after.size());
  MessageFramer framer;
  for (std::size_t i = 0; i < c.feeds.size(); ++i) {
    framer.Feed(c.feeds[i]);
    EXPECT_EQ(framer.ready(), c.ready_after[i]) << "after feed " << i;
  }
  // Checked before draining, so this concerns only the unfinished message; the ready ones don't
  // count as partial.
  EXPECT_EQ(framer.holds_partial(), c.holds_partial);
  EXPECT_EQ(Texts(Drain(framer)), c.messages);
}

INSTANTIATE_TEST_SUITE_P(Feeds, FramerFeedTest, testing::ValuesIn(FeedCases()),
                         [](const testing::TestParamInfo<FeedCase>& info) {
                           return info.param.name;
                         });

// A message of the given total length, its end marker last.
std::string MessageOfLength(std::size_t length) {
  const std::string head = kHead;
  const std::string tail = "</Value></KVMessage>";
  // The length must be at least that of head and tail, 82 + 20 = 102 bytes, or the unsigned
  // subtraction wraps around. A length of 300000 gets 299898 value bytes.
  std::string text = head + std::string(length - head.size() - tail.size(), 'v') + tail;
  // Make the kept prefix distinguishable from any other prefix.
  for (std::size_t i = head.size(); i + tail.size() < text.size(); i += 997) text[i] = 'a' + i % 26;
  return text;
}

struct SizeCase {
  std::string name;
  std::size_t length;
  // Small pieces lead the framer through its byte-by-byte marker matching, while a whole stream is
  // searched at once.
  std::size_t piece;  // feed size; 0: the whole stream at once
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class FramerBoundTest : public testing::TestWithParam<SizeCase> {};

// The message over the bound is followed by a normal one, which must come out intact.
TEST_P(FramerBoundTest, KeepsFirstBytesOfLongMessage) {
  const SizeCase& c = GetParam();
  const std::string message = MessageOfLength(c.length);
  const std::string next = Put("apple", "red");
  const std::string stream = message + next;

  MessageFramer framer;
  std::string_view rest = stream;
  const std::size_t piece = c.piece == 0 ? rest.size() : c.piece;
  while (!rest.empty()) {
    framer.Feed(rest.substr(0, piece));
    // substr clamps a count beyond the end but remove_prefix does not, so the last, shorter piece
    // needs the minimum.
    rest.remove_prefix(std::min(piece, rest.size()));
  }

  const std::vector<Frame> frames = Drain(framer);
  // The checks below index both frames, so a wrong count must end the test here.
  ASSERT_EQ(frames.size(), 2u);
  // A message of exactly the bound is kept whole and is not oversized; one more byte makes it so.
  const bool over = c.length > kMessageTextBound;
  EXPECT_EQ(frames[0].oversized, over);
  EXPECT_EQ(frames[0].text.size(), std::min(c.length, kMessageTextBound));
  // Comparing inside EXPECT_TRUE means that a failure prints the expression and not two very long
  // texts.
  EXPECT_TRUE(frames[0].text == message.substr(0, kMessageTextBound));
  EXPECT_FALSE(frames[1].oversized);
  EXPECT_EQ(frames[1].text, next);
  EXPECT_FALSE(framer.holds_partial());
}

// With five bytes over the bound, the 12-byte end marker has 7 bytes in the kept text and 5 beyond
// it. The framer must still recognize it, so matching can't depend on what was stored. The
// byte-by-byte cases make the match run across separate feeds.
INSTANTIATE_TEST_SUITE_P(
    Lengths, FramerBoundTest,
    testing::Values(SizeCase{"AtBoundWhole", kMessageTextBound, 0},
                    SizeCase{"AtBoundByteByByte", kMessageTextBound, 1},
                    SizeCase{"OneOverWhole", kMessageTextBound + 1, 0},
                    SizeCase{"MarkerAcrossBoundByteByByte", kMessageTextBound + 5, 1},
                    SizeCase{"FarOverWhole", 300000, 0}, SizeCase{"FarOverInPieces", 300000, 4093},
                    SizeCase{"FarOverByteByByte", 300000, 1}),
    [](const testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

TEST(FramerTest, LongForeignChunkIsCutToBound) {
  MessageFramer framer;
  std::string chunk(300000, 'x');
  // The last byte that is kept differs from the rest, so a text cut one byte early or shifted
  // would not compare equal.
  chunk[kMessageTextBound - 1] = 'y';
  framer.Feed(chunk);
  const std::vector<Frame> frames = Drain(framer);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].oversized);
  EXPECT_TRUE(frames[0].text == chunk.substr(0, kMessageTextBound));
  EXPECT_FALSE(framer.holds_partial());
}

// Texts handed back for reuse still hold the bytes of earlier messages; none of them may show
// up in a later one, whether it arrives whole, in pieces or as foreign input.
TEST(FramerTest, RecycledTextsCarryNothingOver) {
  MessageFramer framer;
  const std::string first = Put("first-key", "first-value");
  framer.Feed(first + first);
  // The vector returned by Drain lives until the loop ends, so its texts can be moved out one by
  // one.
  for (Frame& frame : Drain(framer)) framer.Recycle(std::move(frame.text));
  // A text that never came from this framer, filled with a byte that occurs in none of the later
  // messages.
  framer.Recycle(std::string(300, 'z'));

  const std::string next = Put("k", "v");
  const std::string foreign = "GET k";
  // The space goes through the separate white-space path, while the last two messages touch. All
  // three must come out the same.
  FeedSplit(framer, next + " " + next + next, Split::kByteByByte, 0);
  EXPECT_EQ(Texts(Drain(framer)), (std::vector<std::string>{next, next, next}));
  // Fed in one piece on purpose: foreign input ends with its feed, so byte by byte each letter
  // would become a message of its own.
  framer.Feed(foreign);
  EXPECT_EQ(Texts(Drain(framer)), (std::vector<std::string>{foreign}));
  // The message has 103 bytes and a piece at most 40, so it arrives in at least three feeds, right
  // after foreign input.
  FeedSplit(framer, next, Split::kRandom, 7);
  EXPECT_EQ(Texts(Drain(framer)), (std::vector<std::string>{next}));
}

}  // namespace
}  // namespace kv
