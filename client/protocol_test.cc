// Tests of the client library's request texts, answer judging and local checks.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "client/kvclient.h"
#include "message/message.h"

namespace kv::client {
namespace {

// An answer as the server writes it.
std::string Answer(std::string_view key, std::string_view value, std::string_view message) {
  // Callers fill either `key` and `value` or `message`, never both. With an empty key the codec
  // writes a Message element, otherwise a Key element and, for a non-empty value, a Value element.
  return GenerateXML(key, value, message, "resp");
}

// `type` is spelled out for each case rather than derived from `op`, so the table also checks
// which type name goes with which operation.
struct RequestCase {
  Op op;
  std::string key, value;
  std::string_view type;
};

// Holds AppendRequest, which joins the text by itself, to the codec's output. The two must agree
// byte for byte, also where parts are left out: an empty value, an empty key, or a value given to
// a get or delete.
TEST(AppendRequestTest, WritesWhatTheCodecWrites) {
  const RequestCase cases[] = {
      {Op::kPut, "apple", "red", "putreq"},
      {Op::kPut, "apple", "", "putreq"},
      {Op::kPut, "", "red", "putreq"},  // no key: an empty Message element, no value
      {Op::kGet, "apple", "", "getreq"},
      {Op::kGet, "apple", "ignored", "getreq"},
      {Op::kDel, "apple", "ignored", "delreq"},
      {Op::kGet, "", "", "getreq"},
      {Op::kPut, std::string(256, 'k'), std::string(262144, 'v'), "putreq"},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.key.substr(0, 10));
    // The text already in `out` must survive, because AppendRequest adds to the string and does
    // not replace it.
    std::string out = "earlier";
    AppendRequest(c.op, c.key, c.value, out);
    // AppendRequest writes a value for a put only, so for a get or delete the codec is given an
    // empty one. The word "ignored" in the table must leave no trace in the request.
    const std::string_view sent_value = c.op == Op::kPut ? std::string_view(c.value) : "";
    EXPECT_EQ(out, "earlier" + GenerateXML(c.key, sent_value, "", c.type));
  }
  std::string out;
  // The cases above would still pass if the library and the codec changed in the same way. This
  // literal pins the actual bytes.
  AppendRequest(Op::kPut, "apple", "red", out);
  EXPECT_EQ(out,
            R"(<?xml version="1.0" encoding="UTF-8"?><KVMessage type="putreq"><Key>apple</Key>)"
            "<Value>red</Value></KVMessage>");
}

// Goes round in a circle: StatusText turns a status into its text and ReadAnswer must turn that
// text back into the same status. Both read one table, so this shows that no two rows share a
// text, not that the spelling is right.
TEST(ReadAnswerTest, EveryStatusTextComesBackAsItsStatus) {
  const Status statuses[] = {Status::kSuccess,        Status::kDoesNotExist, Status::kOversizedKey,
                             Status::kOversizedValue, Status::kInvalidKey,   Status::kInvalidValue,
                             Status::kWriteError,     Status::kReadError,    Status::kUnparseable};
  for (const Status status : statuses) {
    SCOPED_TRACE(std::string(StatusText(status)));
    // The operation has to be a put or delete here, since a get answered with the text "Success"
    // is judged unexpected.
    const Result result = ReadAnswer(Op::kPut, Answer("", "", StatusText(status)));
    EXPECT_EQ(result.status, status);
    EXPECT_EQ(result.value, "");
  }
  // These three arise in the client and have no row in the table of answer texts. StatusText finds
  // them in its switch, the network error through the default branch.
  EXPECT_EQ(StatusText(Status::kUnsendable), "not sent");
  EXPECT_EQ(StatusText(Status::kUnexpectedAnswer), "unexpected answer");
  EXPECT_EQ(StatusText(Status::kNetworkError), "network error");
}

// The expected detail is not a field, because it follows from `status`: the whole answer when that
// is unexpected, otherwise nothing.
struct AnswerCase {
  std::string name;
  Op op;
  std::string answer;
  Status status;
  std::string value;
};

TEST(ReadAnswerTest, JudgesAnswers) {
  // 262144 bytes is also the longest value that CheckLocally lets through.
  const std::string big(262144, 'v');
  // In "value with markers" the key ends at the first "</Key>", so the second one stays in the
  // value, which runs up to the closing tag at the very end. "cut short" keeps 80 of 99 bytes and
  // stops after "</M", so the message end is missing.
  const AnswerCase cases[] = {
      {"found", Op::kGet, Answer("apple", "red", ""), Status::kSuccess, "red"},
      {"found empty value", Op::kGet, Answer("apple", "", ""), Status::kSuccess, ""},
      {"found big value", Op::kGet, Answer("k", big, ""), Status::kSuccess, big},
      // Markers inside a value the server sent back are the value's own bytes.
      {"value with markers", Op::kGet, Answer("k", "<Message>x</Message></Key>", ""),
       Status::kSuccess, "<Message>x</Message></Key>"},
      {"absent", Op::kGet, Answer("", "", "Does not exist"), Status::kDoesNotExist, ""},
      {"delete", Op::kDel, Answer("", "", "Success"), Status::kSuccess, ""},
      {"read error", Op::kGet, Answer("", "", "Storage Error: Could not read record"),
       Status::kReadError, ""},
      // A get succeeds with the value, never with the text; a key goes with a get only.
      {"get answered Success", Op::kGet, Answer("", "", "Success"), Status::kUnexpectedAnswer, ""},
      {"put answered with a key", Op::kPut, Answer("k", "v", ""), Status::kUnexpectedAnswer, ""},
      {"unknown text", Op::kPut, Answer("", "", "Succes"), Status::kUnexpectedAnswer, ""},
      {"empty message", Op::kPut, Answer("", "", ""), Status::kUnexpectedAnswer, ""},
      {"other type", Op::kPut, GenerateXML("", "", "Success", "putreq"), Status::kUnexpectedAnswer,
       ""},
      {"no declaration", Op::kPut,
       R"(<KVMessage type="resp"><Message>Success</Message></KVMessage>)",
       Status::kUnexpectedAnswer, ""},
      {"cut short", Op::kPut, Answer("", "", "Success").substr(0, 80), Status::kUnexpectedAnswer,
       ""},
      {"foreign", Op::kGet, "HTTP/1.0 400 Bad Request\r\n", Status::kUnexpectedAnswer, ""},
      {"empty", Op::kGet, "", Status::kUnexpectedAnswer, ""},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result result = ReadAnswer(c.op, c.answer);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.value, c.value);
    // An unexpected answer is handed back whole, so that the caller can see what arrived.
    EXPECT_EQ(result.detail, c.status == Status::kUnexpectedAnswer ? c.answer : "");
  }
}

struct CheckCase {
  std::string name;
  Op op;
  std::string key, value;
  std::optional<Status> expected;  // nothing: only the server can tell
};

// The order of the checks matters when a request breaks several rules. Sendability comes before
// length: the 257-byte key with "</Key>" added has 263 bytes, yet it must give kUnsendable and not
// kOversizedKey.
TEST(CheckLocallyTest, SettlesWhatIsCertain) {
  // Each pair straddles a limit: the first length is the last one accepted, and one byte more is
  // the first one refused.
  const std::string key256(256, 'k'), key257(257, 'k');
  const std::string value_max(262144, 'v'), value_over(262145, 'v');
  using std::string_literals::operator""s;
  // The `s` suffix keeps all three bytes of "a\0b". Without it the string would end at the zero
  // byte and hold only "a". In the last case the zero is not even looked at, since a put with an
  // empty key sends no value.
  const CheckCase cases[] = {
      {"plain put", Op::kPut, "apple", "red", std::nullopt},
      {"empty value", Op::kPut, "apple", "", std::nullopt},
      {"longest key", Op::kPut, key256, "v", std::nullopt},
      {"longest value", Op::kPut, "k", value_max, std::nullopt},
      {"key too long", Op::kPut, key257, "v", Status::kOversizedKey},
      {"get key too long", Op::kGet, key257, "", Status::kOversizedKey},
      {"del key too long", Op::kDel, key257, "", Status::kOversizedKey},
      {"value too long", Op::kPut, "k", value_over, Status::kOversizedValue},
      // The server's order: key length, value length, key content, value content.
      {"both too long", Op::kPut, key257, value_over, Status::kOversizedKey},
      {"long value, comma key", Op::kPut, "a,b", value_over, Status::kOversizedValue},
      {"comma key", Op::kPut, "a,b", "v", Status::kInvalidKey},
      {"line feed key", Op::kPut, "a\nb", "v", Status::kInvalidKey},
      {"empty key", Op::kPut, "", "v", Status::kInvalidKey},
      // An empty key carries no value, so the server sees no oversized value.
      {"empty key, long value", Op::kPut, "", value_over, Status::kInvalidKey},
      {"line feed value", Op::kPut, "k", "a\nb", Status::kInvalidValue},
      {"comma key, line feed value", Op::kPut, "a,b", "a\nb", Status::kInvalidKey},
      // Get and delete of such keys just find nothing; their value is not sent.
      {"get comma key", Op::kGet, "a,b", "", std::nullopt},
      {"get empty key", Op::kGet, "", "", std::nullopt},
      {"del line feed key", Op::kDel, "a\nb", "", std::nullopt},
      {"get with long value", Op::kGet, "k", value_over, std::nullopt},
      // Bytes the message cannot carry.
      {"zero in key", Op::kGet, "a\0b"s, "", Status::kUnsendable},
      {"zero in value", Op::kPut, "k", "a\0b"s, Status::kUnsendable},
      {"key end in key", Op::kDel, "a</Key>b", "", Status::kUnsendable},
      {"message end in key", Op::kGet, "a</KVMessage>", "", Status::kUnsendable},
      {"value end in put key", Op::kPut, "a</Value>", "v", Status::kUnsendable},
      {"value start in put key", Op::kPut, "a<Value>", "v", Status::kUnsendable},
      {"value start in get key", Op::kGet, "a<Value>", "", std::nullopt},
      {"value end in value", Op::kPut, "k", "a</Value>b", Status::kUnsendable},
      {"message end in value", Op::kPut, "k", "a</KVMessage> b", Status::kUnsendable},
      {"unsendable long key", Op::kPut, key257 + "</Key>", "v", Status::kUnsendable},
      {"harmless markers", Op::kPut, "<Key><Message>", "</Key><Value><Message>x</Message>",
       std::nullopt},
      {"zero in value of empty key", Op::kPut, "", "a\0b"s, Status::kInvalidKey},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Result> result = CheckLocally(c.op, c.key, c.value);
    // This must be an ASSERT: if a result came back where none is expected, the check below would
    // read an empty `expected`. A mismatch therefore ends the test, and the cases after it do not
    // run.
    ASSERT_EQ(result.has_value(), c.expected.has_value());
    if (result) {
      EXPECT_EQ(result->status, *c.expected);
      EXPECT_EQ(result->value, "");
    }
  }
}

}  // namespace
}  // namespace kv::client
