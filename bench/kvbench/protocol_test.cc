// Tests of how kvbench judges responses and cuts RESP replies from a stream.
#include "bench/kvbench/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::bench {
namespace {

// Checks the judging and cutting of responses with one fixed key and value. The first two tests
// are tables, one for CheckResponse and one for ScanRespReply, in which a row gives an input and
// the result it must have. The last test feeds whole streams through ResponseReader one byte at a
// time, which joins feeding, scanning and taking. RESP texts are written out byte for byte, so a
// change in how they are formed or read shows up here.
constexpr std::string_view kKey = "key:000000000000000007";
constexpr std::string_view kValue = "AbCd";

// Also serves as the right echo answer, because echo mode sends the same bytes as kv mode.
std::string KvRequest(Op op) {
  std::string request;
  AppendRequest(Protocol::kKv, op, kKey, kValue, request);
  return request;
}

TEST(CheckResponseTest, JudgesEachAnswerByProtocolAndOperation) {
  struct Case {
    const char* what;
    Protocol protocol;
    Op op;
    std::string response;
    Verdict expected;
  };
  // The wrong-value rows differ from the hit in one letter and keep its length, so comparing
  // lengths alone would not pass them. Other rows give an answer that is right for one operation
  // to another: "+OK\r\n" is right for a resp put and wrong for a delete.
  const std::vector<Case> cases = {
      {"kv put success", Protocol::kKv, Op::kPut, GenerateXML("", "", "Success", "resp"),
       Verdict::kOk},
      {"kv put other status", Protocol::kKv, Op::kPut,
       GenerateXML("", "", "Storage Error: Could not write record", "resp"), Verdict::kError},
      {"kv get hit", Protocol::kKv, Op::kGet, GenerateXML(kKey, kValue, "", "resp"), Verdict::kOk},
      {"kv get wrong value", Protocol::kKv, Op::kGet, GenerateXML(kKey, "AbCe", "", "resp"),
       Verdict::kError},
      {"kv get other key", Protocol::kKv, Op::kGet,
       GenerateXML("key:000000000000000008", kValue, "", "resp"), Verdict::kError},
      {"kv get miss", Protocol::kKv, Op::kGet, GenerateXML("", "", "Does not exist", "resp"),
       Verdict::kMiss},
      // The server writes one layout; the library reads no other, and neither does kvbench.
      {"kv get hit, other declaration", Protocol::kKv, Op::kGet,
       "<?xml version=\"1.0\"?><KVMessage type=\"resp\"><Key>key:000000000000000007</Key>"
       "<Value>AbCd</Value></KVMessage>",
       Verdict::kError},
      {"kv get answered as a put", Protocol::kKv, Op::kGet, GenerateXML("", "", "Success", "resp"),
       Verdict::kError},
      {"kv del success", Protocol::kKv, Op::kDel, GenerateXML("", "", "Success", "resp"),
       Verdict::kOk},
      {"kv del miss", Protocol::kKv, Op::kDel, GenerateXML("", "", "Does not exist", "resp"),
       Verdict::kMiss},
      {"kv del storage error", Protocol::kKv, Op::kDel,
       GenerateXML("", "", "Storage Error: Could not write record", "resp"), Verdict::kError},
      {"kv put miss is an error", Protocol::kKv, Op::kPut,
       GenerateXML("", "", "Does not exist", "resp"), Verdict::kError},
      {"resp set ok", Protocol::kResp, Op::kPut, "+OK\r\n", Verdict::kOk},
      {"resp del one", Protocol::kResp, Op::kDel, ":1\r\n", Verdict::kOk},
      {"resp del none", Protocol::kResp, Op::kDel, ":0\r\n", Verdict::kMiss},
      {"resp del ok is an error", Protocol::kResp, Op::kDel, "+OK\r\n", Verdict::kError},
      {"resp set error", Protocol::kResp, Op::kPut, "-ERR wrong\r\n", Verdict::kError},
      {"resp get hit", Protocol::kResp, Op::kGet, "$4\r\nAbCd\r\n", Verdict::kOk},
      {"resp get wrong value", Protocol::kResp, Op::kGet, "$4\r\nAbCe\r\n", Verdict::kError},
      {"resp get null", Protocol::kResp, Op::kGet, "$-1\r\n", Verdict::kMiss},
      {"echo of the request", Protocol::kEcho, Op::kPut, KvRequest(Op::kPut), Verdict::kOk},
      {"echo of another request", Protocol::kEcho, Op::kPut, KvRequest(Op::kGet), Verdict::kError},
      {"echo of a delete", Protocol::kEcho, Op::kDel, KvRequest(Op::kDel), Verdict::kOk},
  };
  // EXPECT_EQ does not stop the test, so one run shows all the rows that fail, told apart by what.
  for (const Case& c : cases) {
    EXPECT_EQ(CheckResponse(c.protocol, c.op, kKey, kValue, c.response), c.expected) << c.what;
  }
}

TEST(ScanRespReplyTest, FindsTheEndOfOneReply) {
  using Status = RespScan::Status;
  struct Case {
    std::string_view bytes;
    Status status;
    std::size_t length;  // when complete
  };
  // The first row holds two replies, and the scan must stop after the 5 bytes of the first. In
  // "$4\r\nAbCdE\r\n" the two bytes after the payload are "E\r" and not a line end, so more input
  // could not help. The array of 15 bytes is 4 for its header, 7 for "a" and 4 for ":7".
  const std::vector<Case> cases = {
      {"+OK\r\n+OK\r\n", Status::kComplete, 5},
      {"+OK\r", Status::kIncomplete, 0},
      {"-ERR no\r\n", Status::kComplete, 9},
      {"$4\r\nAbCd\r\n", Status::kComplete, 10},
      {"$4\r\nAb", Status::kIncomplete, 0},
      {"$4\r\nAbCdE\r\n", Status::kMalformed, 0},
      {"$-1\r\n", Status::kComplete, 5},
      {"$x\r\n", Status::kMalformed, 0},
      {"*2\r\n$1\r\na\r\n:7\r\n", Status::kComplete, 15},
      {"*2\r\n$1\r\na\r\n", Status::kIncomplete, 0},
      {"hello\r\n", Status::kMalformed, 0},
  };
  for (const Case& c : cases) {
    const RespScan scan = ScanRespReply(c.bytes);
    EXPECT_EQ(scan.status, c.status) << c.bytes;
    if (c.status == Status::kComplete) {
      EXPECT_EQ(scan.length, c.length) << c.bytes;
    }
  }
}

TEST(ResponseReaderTest, CutsPipelinedResponsesArrivingByteByByte) {
  const std::string kv =
      GenerateXML("", "", "Success", "resp") + GenerateXML(kKey, kValue, "", "resp");
  const std::string resp = "+OK\r\n$4\r\nAbCd\r\n";
  for (const auto& [protocol, stream] : {std::pair{Protocol::kKv, kv}, {Protocol::kResp, resp}}) {
    ResponseReader reader(protocol);
    std::vector<std::string> responses;
    for (const char byte : stream) {
      // One byte per call puts a cut at every place in the stream, also between '\r' and '\n' and
      // inside the payload.
      reader.Feed(std::string_view(&byte, 1));
      while (const std::optional<std::string_view> response = reader.Next()) {
        // The copy is needed, because the view is valid only until the next call of Next or Feed.
        responses.emplace_back(*response);
      }
    }
    ASSERT_EQ(responses.size(), 2u) << stream;
    // Joined, the two must give back the stream, so no byte was lost, added or taken twice.
    EXPECT_EQ(responses[0] + responses[1], stream);
    EXPECT_FALSE(reader.broken());
  }
}

}  // namespace
}  // namespace kv::bench
